#include "launcher_coprocessor.h"
#include "launcher_network.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "board_io.h"

namespace fs = std::filesystem;

namespace {

// After this long without its socket the wait says so, once.
constexpr auto kStillWaitingNotice = std::chrono::seconds(5);

} // namespace

struct LauncherCoprocessor {
    LauncherConsole* console = nullptr;
    pid_t pid = -1;
    std::thread reaper;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::string socket_path; // the wire's socket, empty without a co-processor
    std::string control_path;
    std::mutex command_mutex; // one co-processor command at a time
    int netns_fd = -1;        // the access point's network
    std::string air_interface;
};

LauncherCoprocessor* launcher_coprocessor_alloc(LauncherConsole* console) {
    LauncherCoprocessor* coprocessor = new LauncherCoprocessor();
    coprocessor->console = console;
    return coprocessor;
}

void launcher_coprocessor_free(LauncherCoprocessor* coprocessor) {
    launcher_coprocessor_stop(coprocessor);
    delete coprocessor;
}

std::string launcher_coprocessor_socket(LauncherCoprocessor* coprocessor) {
    return coprocessor->socket_path;
}

void launcher_coprocessor_set_network(LauncherCoprocessor* coprocessor, int netns_fd,
                                      const std::string& air_interface) {
    coprocessor->netns_fd = netns_fd;
    coprocessor->air_interface = air_interface;
}

bool launcher_coprocessor_start(LauncherCoprocessor* coprocessor, const LauncherOptions& options,
                                const std::function<bool()>& cancelled) {
    LauncherConsole* console = coprocessor->console;
    const fs::path board = options.board_dir;
    const std::string socket_path = (board / "coprocessor.sock").string();
    const std::string control_path = (board / "coprocessor.ctl").string();
    if(control_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        launcher_console_say(console,
                             "the board folder's path is too long for the co-processor's sockets");
        return false;
    }
    std::vector<std::string> args;
    if(options.coprocessor.empty()) {
        args = {"/usr/bin/python3", ORLUME_COPROCESSOR_SCRIPT};
    } else {
        args = {options.coprocessor};
    }
    const std::string program = args.back();
    args.insert(args.end(), {"--socket", socket_path, "--control", control_path});
    if(coprocessor->netns_fd >= 0 && options.coprocessor.empty())
        args.insert(args.end(), {"--wifi-interface", coprocessor->air_interface});
    // Whatever is there belongs to an earlier run: the wait below must see
    // the new program's socket.
    ::unlink(socket_path.c_str());
    ::unlink(control_path.c_str());

    int output[2];
    if(::pipe2(output, O_CLOEXEC) != 0) {
        launcher_console_say(console, "cannot create the co-processor program's pipe");
        return false;
    }
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> argv;
    for(auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string exec_failed = "board: cannot start " + program + "\n";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if(pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // Its own process group: a terminal's Ctrl+C reaches the launcher,
        // which stops it after the firmware. It also ends with the launcher.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if(::getppid() != parent)
            ::_exit(0);
        if(coprocessor->netns_fd >= 0 && !launcher_network_enter(coprocessor->netns_fd))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        (void)!::write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
        ::_exit(127);
    }
    ::close(output[1]);
    if(pid < 0) {
        ::close(output[0]);
        launcher_console_say(console, "cannot start the co-processor program");
        return false;
    }
    // Detached: a grandchild of the program could keep the pipe open.
    std::thread(launcher_console_pump_lines, console, output[0]).detach();
    coprocessor->pid = pid;
    coprocessor->reaper = std::thread([coprocessor, pid] {
        int status = 0;
        while(::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        coprocessor->ended = true;
        if(coprocessor->stopping)
            return;
        if(WIFEXITED(status)) {
            launcher_console_say(coprocessor->console,
                                 "the co-processor program ended with exit code " +
                                     std::to_string(WEXITSTATUS(status)));
        } else {
            launcher_console_say(coprocessor->console,
                                 "the co-processor program died from signal " +
                                     std::to_string(WTERMSIG(status)));
        }
    });
    // No limit: on a loaded machine the interpreter can take long to get
    // there, and a program that ends or a stop request ends the wait.
    const auto notice_at = std::chrono::steady_clock::now() + kStillWaitingNotice;
    bool noticed = false;
    while(!board_io_is_socket(socket_path)) {
        if(coprocessor->ended) {
            launcher_console_say(console, "the co-processor program did not open " + socket_path);
            return false;
        }
        if(cancelled())
            return false;
        if(!noticed && std::chrono::steady_clock::now() >= notice_at) {
            noticed = true;
            launcher_console_say(console, "still waiting for the co-processor program to open " +
                                              socket_path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // Control connections may be asking already.
        std::lock_guard<std::mutex> guard(coprocessor->command_mutex);
        coprocessor->socket_path = socket_path;
        coprocessor->control_path = control_path;
    }
    launcher_console_say(console, "co-processor " + program + " on " + socket_path);
    return true;
}

void launcher_coprocessor_stop(LauncherCoprocessor* coprocessor) {
    if(coprocessor->pid <= 0)
        return;
    coprocessor->stopping = true;
    ::kill(coprocessor->pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while(!coprocessor->ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if(!coprocessor->ended)
        ::kill(coprocessor->pid, SIGKILL);
    if(coprocessor->reaper.joinable())
        coprocessor->reaper.join();
    coprocessor->pid = -1;
    if(!coprocessor->socket_path.empty()) {
        ::unlink(coprocessor->socket_path.c_str());
        ::unlink(coprocessor->control_path.c_str());
    }
}

std::string launcher_coprocessor_command(LauncherCoprocessor* coprocessor,
                                         const std::string& line) {
    if(line.empty())
        return "error usage: cop <command> (cop help lists them)";
    std::lock_guard<std::mutex> guard(coprocessor->command_mutex);
    if(coprocessor->control_path.empty())
        return "error no co-processor program on this board";
    // Waits as long as the program lives: on a loaded machine it can take
    // long to listen or to answer, and its end ends the wait.
    int fd = -1;
    for(;;) {
        fd = board_io_connect_unix(coprocessor->control_path);
        if(fd >= 0)
            break;
        // Right after its start the socket may not listen yet.
        if(coprocessor->ended)
            return "error cannot reach the co-processor program";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string reply;
    if(!board_io_write_all(fd, line + "\n")) {
        ::close(fd);
        return "error cannot reach the co-processor program";
    }
    for(;;) {
        // The connection closes with the program; the pause only lets a
        // program that still holds it open be noticed as ended.
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 1000);
        if(ready < 0 && errno == EINTR)
            continue;
        if(ready < 0 || (ready == 0 && coprocessor->ended)) {
            reply = "error the co-processor program did not answer";
            break;
        }
        if(ready == 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0) {
            reply = "error the co-processor program closed the connection";
            break;
        }
        reply.append(chunk, static_cast<size_t>(got));
        const size_t end = reply.find('\n');
        if(end != std::string::npos) {
            reply.erase(end);
            break;
        }
    }
    ::close(fd);
    if(!reply.empty() && reply.back() == '\r')
        reply.pop_back();
    // Our clients tell success from the reply's first word.
    if(reply.rfind("ok", 0) != 0 && reply.rfind("error", 0) != 0) {
        return "error the co-processor program replied: " + reply;
    }
    return reply;
}
