// orlume_board: the simulated board. It keeps the board folder, runs the
// firmware process on it, starts the firmware again after every reset,
// shows the debug serial port on standard output and offers the control
// interface (a local socket with a line protocol).
//
//   orlume_board [--firmware PATH] [--board-dir DIR] [--control PATH]
//                [--fresh] [--restart-on-halt] [--max-boots N]
//                [--uid W0,W1,W2] [--coprocessor PROGRAM | --no-coprocessor]
//                [--cli-addr IPV4] [--cli-port N]
//                [-- firmware arguments...]
//
// The radio co-processor is a program of its own beside the firmware: it
// starts before the first firmware run, outlives firmware resets and ends
// with the launcher.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_fatfs.h"
#include "host_wire.h"
#include "mcu_board.h"
#include "mcu_sdmmc.h"

namespace fs = std::filesystem;

namespace {

constexpr int halt_exit_code = 70; // the firmware's crash path

// Settings from the command line. An empty control path is replaced by parse with control.sock in
// the board folder, and max_boots 0 means no limit.
struct Options {
    std::string firmware;
    std::string board_dir = "board";
    std::string control;
    bool fresh = false;
    bool restart_on_halt = false;
    int max_boots = 0;
    uint32_t uid[3] = {mcu_board_default_uid[0], mcu_board_default_uid[1], mcu_board_default_uid[2]};
    std::string coprocessor; // another program in place of the co-processor script
    bool no_coprocessor = false;
    std::string cli_addr; // where the firmware's TCP command line listens (empty: its default)
    std::string cli_port;
    std::vector<std::string> firmware_args;
};

// The order of the values is their rank: kill_child keeps the higher of two requests and main
// compares against Reset, so a new value must be placed by its strength.
enum class Stop { None, Reset, PowerOff, Quit };

// Stays -1 until open_cli_listener succeeds. The descriptor is close-on-exec, so run_firmware
// hands each firmware process a duplicate without that flag.
int launcher_cli_listener = -1; // the firmware's TCP command line, kept across its runs

// State shared by the main thread, the signal handler, the output pumps and one thread per control
// client. Where link_mutex and mutex are both needed, link_mutex is taken first; the opposite
// order in new code could deadlock with firmware_command or run_firmware.
struct Launcher {
    Options options;
    std::mutex mutex;
    // The firmware's process id, or -1 while none runs; kill_child sends its signal only to a
    // positive id.
    pid_t child = -1;
    int link_fd = -1; // our end of the control link to the firmware
    int boots = 0;
    int last_reason = McuResetReasonPowerOff;
    Stop stop = Stop::None; // the strongest request since the current start
    // "restart hold": the next start waits for "restart release" (tests use
    // it to act between a reset and the start that follows).
    bool hold_restart = false;
    bool restart_held = false; // a start waits now
    std::condition_variable restart_cv;
    std::mutex link_mutex; // one firmware command at a time
    std::mutex output_mutex; // our own lines and the debug port's bytes
    // Lines of our own and of the co-processor wait while the debug port is
    // in the middle of a line, so that neither is cut in two.
    bool debug_mid_line = false;
    // Guarded by output_mutex together with debug_mid_line, and emptied by flush_held_lines at the
    // next line start.
    std::string held_lines;
    std::list<int> log_clients; // control connections that follow the debug port
    std::string coprocessor_socket; // the wire's socket, empty without a co-processor
    std::string coprocessor_control; // set under coprocessor_mutex: control clients read it
    std::mutex coprocessor_mutex; // one co-processor command at a time
};

// Never destroyed: control clients' threads may still run at exit.
Launcher& launcher = *new Launcher;
// Zero until SIGINT or SIGTERM arrives, then the signal's number. main turns it into the exit code
// 128 plus that number, for example 130 for SIGINT, which is 2.
std::atomic<int> terminating_signal{0};

// Sends the whole buffer, going on after partial writes, and returns false once nothing more can
// be written. A size of zero succeeds at once.
bool write_all(int fd, const char* data, size_t size) {
    while(size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. On a
        // descriptor that is no socket, send fails and the plain write below takes over.
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if(put < 0 && errno == EINTR) continue;
        if(put <= 0) {
            // Not a socket (standard output): plain write.
            const ssize_t plain = ::write(fd, data, size);
            if(plain <= 0) return false;
            data += plain;
            size -= static_cast<size_t>(plain);
            continue;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// A whole line on standard output, between the debug port's lines.
void put_line(const std::string& line) {
    // The mutex is not recursive, so code that already holds output_mutex must not call put_line
    // or say. pump_output uses flush_held_lines for this reason.
    std::lock_guard<std::mutex> guard(launcher.output_mutex);
    if(launcher.debug_mid_line) {
        launcher.held_lines += line;
    } else {
        write_all(STDOUT_FILENO, line.data(), line.size());
    }
}

void say(const std::string& message) {
    put_line("board: " + message + "\n");
}

// Called with output_mutex held once the debug port is at a line start.
void flush_held_lines() {
    if(launcher.held_lines.empty()) return;
    write_all(STDOUT_FILENO, launcher.held_lines.data(), launcher.held_lines.size());
    launcher.held_lines.clear();
}

// The debug serial port: what the firmware writes to its standard output.
void pump_output(int fd) {
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR) continue;
        // The read ends once no process holds the write end of the pipe any more, and only then
        // can run_firmware join this thread.
        if(got <= 0) break;
        std::lock_guard<std::mutex> guard(launcher.output_mutex);
        write_all(STDOUT_FILENO, chunk, static_cast<size_t>(got));
        // Only the chunk's last byte counts: after "abc\nde" the port is within a line, so
        // messages wait until a later chunk ends with a newline.
        launcher.debug_mid_line = chunk[got - 1] != '\n';
        if(!launcher.debug_mid_line) flush_held_lines();
        for(auto it = launcher.log_clients.begin(); it != launcher.log_clients.end();) {
            if(write_all(*it, chunk, static_cast<size_t>(got))) {
                ++it;
            } else {
                // A follower that can no longer be written to is only taken off the list. Its
                // descriptor belongs to serve_client, which closes it.
                it = launcher.log_clients.erase(it);
            }
        }
    }
    ::close(fd);
    // A run that ended within a line ends that line.
    std::lock_guard<std::mutex> guard(launcher.output_mutex);
    // Without this newline the launcher's next message would be glued to the firmware's unfinished
    // last line.
    if(launcher.debug_mid_line) write_all(STDOUT_FILENO, "\n", 1);
    launcher.debug_mid_line = false;
    flush_held_lines();
}

// The co-processor program's own output (its event log), line by line.
void pump_coprocessor_output(int fd) {
    std::string pending;
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        // Everything up to the last newline goes out in one piece and the rest waits: from
        // "one\ntwo\nthr" the first eight bytes are written and "thr" stays pending.
        const size_t end = pending.rfind('\n');
        if(end == std::string::npos) continue;
        put_line(pending.substr(0, end + 1));
        pending.erase(0, end + 1);
    }
    // An unfinished last line is still shown when the program's output ends, with the newline it
    // lacks.
    if(!pending.empty()) put_line(pending + "\n");
    ::close(fd);
}

// Sends one line to the running firmware over the control link and waits up to ten seconds for a
// one-line reply. Failures come back as texts that begin with "error", so the result can go to a
// control client as it is.
std::string firmware_command(const std::string& line) {
    // Held for the whole exchange, so that replies cannot be mixed up between clients. It also
    // keeps the descriptor open: run_firmware closes the link only after taking this mutex.
    std::lock_guard<std::mutex> guard(launcher.link_mutex);
    int fd;
    {
        std::lock_guard<std::mutex> state(launcher.mutex);
        // The state mutex is held just long enough to copy the descriptor. Keeping it during the
        // wait would block a reset or a status request for up to ten seconds.
        fd = launcher.link_fd;
    }
    if(fd < 0) return "error the firmware is not running";
    const std::string request = line + "\n";
    if(!write_all(fd, request.data(), request.size())) return "error the firmware is not running";
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for(;;) {
        // The remaining time is worked out again on each pass, so one deadline covers the whole
        // reply and bytes that trickle in cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if(left <= 0) return "error the firmware did not answer";
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if(ready < 0 && errno == EINTR) continue;
        if(ready <= 0) return "error the firmware did not answer";
        char c;
        const ssize_t got = ::read(fd, &c, 1);
        if(got <= 0) return "error the firmware stopped";
        if(c == '\n') return reply;
        reply.push_back(c);
    }
}

// A line for the co-processor program's control socket; its one-line reply.
std::string coprocessor_command(const std::string& line) {
    std::lock_guard<std::mutex> guard(launcher.coprocessor_mutex);
    // The path stays empty until start_coprocessor has succeeded, so this also answers clients
    // that ask too early.
    if(launcher.coprocessor_control.empty()) return "error no co-processor program on this board";
    if(line.empty()) return "error usage: cop <command> (cop help lists them)";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy includes the terminator. start_coprocessor checked the length of this path against
    // sun_path before storing it.
    std::memcpy(address.sun_path, launcher.coprocessor_control.c_str(), launcher.coprocessor_control.size() + 1);
    int fd = -1;
    // One deadline covers both the attempts to connect and the wait for the reply.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for(;;) {
        // Each attempt takes a new socket, because the state of a socket after a failed connect is
        // unspecified.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(fd < 0) return "error cannot reach the co-processor program";
        if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
        ::close(fd);
        // Right after its start the socket may not listen yet.
        if(std::chrono::steady_clock::now() >= deadline) return "error cannot reach the co-processor program";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string request = line + "\n";
    std::string reply;
    if(!write_all(fd, request.data(), request.size())) {
        ::close(fd);
        return "error cannot reach the co-processor program";
    }
    for(;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd wait{fd, POLLIN, 0};
        // With no time left, poll is skipped and the zero leads to the same branch as a timeout.
        const int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(left)) : 0;
        if(ready < 0 && errno == EINTR) continue;
        if(ready <= 0) {
            reply = "error the co-processor program did not answer";
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0) {
            reply = "error the co-processor program closed the connection";
            break;
        }
        reply.append(chunk, static_cast<size_t>(got));
        // The reply ends at the first newline; whatever follows it in the chunk is dropped, since
        // the connection serves one command only.
        const size_t end = reply.find('\n');
        if(end != std::string::npos) {
            reply.erase(end);
            break;
        }
    }
    ::close(fd);
    if(!reply.empty() && reply.back() == '\r') reply.pop_back();
    // Our clients tell success from the reply's first word.
    if(reply.rfind("ok", 0) != 0 && reply.rfind("error", 0) != 0) {
        return "error the co-processor program replied: " + reply;
    }
    return reply;
}

// The co-processor's process and the thread that waits for it. A pid of -1 means there is nothing
// to stop.
struct Coprocessor {
    pid_t pid = -1;
    std::thread reaper;
    // Set before the program is sent its signal, so that the reaper does not report an expected
    // end as a failure.
    std::atomic<bool> stopping{false};
    // Set by the reaper once waitpid has collected the process. Both start_coprocessor and
    // stop_coprocessor poll it instead of calling waitpid themselves.
    std::atomic<bool> ended{false};
};

Coprocessor coprocessor;

// False for a missing path as well as for a file of another kind, so the wait in start_coprocessor
// goes on in both cases.
bool is_socket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Starts the co-processor program and waits until its wire socket is there.
bool start_coprocessor(const Options& options) {
    // A false result does not mean that no process is left: the program may run without having
    // opened its socket. The caller has to call stop_coprocessor in that case, as main does.
    const fs::path board = options.board_dir;
    const std::string socket_path = (board / "coprocessor.sock").string();
    const std::string control_path = (board / "coprocessor.ctl").string();
    if(control_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        say("the board folder's path is too long for the co-processor's sockets");
        return false;
    }
    std::vector<std::string> args;
    if(options.coprocessor.empty()) {
        args = {"/usr/bin/python3", ORLUME_COPROCESSOR_SCRIPT};
    } else {
        args = {options.coprocessor};
    }
    // Taken before the options are appended, while the last element is still the script or the
    // given program. For the script, args[0] would name only the interpreter.
    const std::string program = args.back();
    args.insert(args.end(), {"--socket", socket_path, "--control", control_path});
    // Whatever is there belongs to an earlier run: the wait below must see
    // the new program's socket.
    ::unlink(socket_path.c_str());
    ::unlink(control_path.c_str());

    int output[2];
    // The descriptors are close-on-exec, but the copies made by dup2 in the child are not, so the
    // program keeps the pipe only as its standard output and error.
    if(::pipe2(output, O_CLOEXEC) != 0) {
        say("cannot create the co-processor program's pipe");
        return false;
    }
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not be changed between here and
    // execv.
    for(auto& arg : args) argv.push_back(arg.data());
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
        // The death signal is sent only for a parent that ends after prctl. If the launcher was
        // gone before that, the parent id has changed and the child leaves by itself.
        if(::getppid() != parent) ::_exit(0);
        ::execv(argv[0], argv.data());
        (void)!::write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
        ::_exit(127);
    }
    ::close(output[1]);
    if(pid < 0) {
        ::close(output[0]);
        say("cannot start the co-processor program");
        return false;
    }
    // Detached: a grandchild of the program could keep the pipe open.
    std::thread(pump_coprocessor_output, output[0]).detach();
    coprocessor.pid = pid;
    // Waiting in its own thread lets the end of the program be noticed and reported at any time,
    // while the main thread is busy with firmware runs.
    coprocessor.reaper = std::thread([pid] {
        int status = 0;
        while(::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        coprocessor.ended = true;
        if(coprocessor.stopping) return;
        if(WIFEXITED(status)) {
            say("the co-processor program ended with exit code " + std::to_string(WEXITSTATUS(status)));
        } else {
            say("the co-processor program died from signal " + std::to_string(WTERMSIG(status)));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(!is_socket(socket_path)) {
        // A program that ends early is reported at once instead of after the full ten seconds.
        if(coprocessor.ended || std::chrono::steady_clock::now() >= deadline) {
            say("the co-processor program did not open " + socket_path);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set before the first firmware run, since run_firmware passes this path to each firmware
    // process through the environment.
    launcher.coprocessor_socket = socket_path;
    {
        std::lock_guard<std::mutex> guard(launcher.coprocessor_mutex);
        launcher.coprocessor_control = control_path;
    }
    say("co-processor " + program + " on " + socket_path);
    return true;
}

void stop_coprocessor() {
    // Nothing was started, or it was stopped before, so a repeated call does no harm.
    if(coprocessor.pid <= 0) return;
    coprocessor.stopping = true;
    ::kill(coprocessor.pid, SIGTERM);
    // The program gets two seconds to end by itself after SIGTERM; SIGKILL follows only when the
    // reaper has not seen it end by then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while(!coprocessor.ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if(!coprocessor.ended) ::kill(coprocessor.pid, SIGKILL);
    // A std::thread that is still joinable when it is destroyed terminates the process, so the
    // global reaper has to be joined before main returns.
    if(coprocessor.reaper.joinable()) coprocessor.reaper.join();
    coprocessor.pid = -1;
    // The path is set only by a successful start, so after a failed one this step is skipped.
    if(!launcher.coprocessor_socket.empty()) {
        ::unlink(launcher.coprocessor_socket.c_str());
        ::unlink(launcher.coprocessor_control.c_str());
    }
}

void kill_child(Stop why) {
    // The request is recorded and the process is looked up under one lock. If no firmware runs,
    // the request stays in launcher.stop for the main loop or run_firmware to act on.
    std::lock_guard<std::mutex> guard(launcher.mutex);
    // Quit outranks power off, which outranks reset: a power off during a
    // reset still ends the run.
    if(static_cast<int>(why) > static_cast<int>(launcher.stop)) launcher.stop = why;
    // The reset line stops the chip at once: nothing is shut down.
    if(launcher.child > 0) ::kill(launcher.child, SIGKILL);
    // The main thread may be waiting in a restart hold. A power off or quit ends that wait, while
    // after a reset it finds its condition still false and goes on waiting.
    launcher.restart_cv.notify_all();
}

// The text begins with "ok" because clients tell success from the first word of the reply, and it
// must stay on one line because a newline ends the reply.
const char* help_text =
    "ok commands: status, boots, reset, power off, quit, log (follow the debug port), "
    "restart hold|release (the next start waits for release), "
    "cop <command> (the co-processor program; cop help lists them), "
    "shell (the connection becomes a session of the firmware's command line), help; every other line goes to the firmware's board models";

// Carries out one control command and returns the reply without its newline, which serve_client
// adds. A line that is not one of the launcher's own commands goes to the firmware unchanged.
std::string handle(const std::string& line, int fd, bool& follow_log) {
    if(line == "help") return help_text;
    if(line == "status") {
        std::lock_guard<std::mutex> guard(launcher.mutex);
        char text[160];
        // "held" is a start that waits for "restart release", while "stopped" covers the other
        // moments without a firmware process.
        std::snprintf(text, sizeof(text), "ok %s boots=%d last_reset=%d pid=%d",
                      launcher.child > 0 ? "running" : (launcher.restart_held ? "held" : "stopped"),
                      launcher.boots, launcher.last_reason,
                      static_cast<int>(launcher.child));
        return text;
    }
    if(line == "boots") {
        std::lock_guard<std::mutex> guard(launcher.mutex);
        return "ok " + std::to_string(launcher.boots);
    }
    if(line == "reset") {
        // The "ok" says that the request has been recorded and the signal sent; the main loop
        // starts the firmware again afterwards.
        kill_child(Stop::Reset);
        return "ok";
    }
    if(line == "power off" || line == "poweroff") {
        kill_child(Stop::PowerOff);
        return "ok";
    }
    if(line == "quit") {
        kill_child(Stop::Quit);
        return "ok";
    }
    if(line == "restart hold" || line == "restart release") {
        std::lock_guard<std::mutex> guard(launcher.mutex);
        // Both commands share this branch: "restart hold" stores true and "restart release" false.
        // The notification then lets a waiting start check its condition again.
        launcher.hold_restart = line == "restart hold";
        launcher.restart_cv.notify_all();
        return "ok";
    }
    if(line == "cop" || line.rfind("cop ", 0) == 0) {
        // Skips all blanks after the word: in "cop   help" the search from position 3 stops at 6
        // and passes on "help". A bare "cop" finds nothing and sends an empty line, which is
        // answered with the usage text.
        const size_t start = line.find_first_not_of(' ', 3);
        return coprocessor_command(start == std::string::npos ? std::string() : line.substr(start));
    }
    if(line == "log") {
        // Tells serve_client that from now on the connection only carries debug output, so that
        // later commands on it are refused.
        follow_log = true;
        std::lock_guard<std::mutex> guard(launcher.output_mutex);
        launcher.log_clients.push_back(fd);
        return "ok following the debug port";
    }
    return firmware_command(line);
}

std::string shell_socket_path() {
    return (fs::path(launcher.options.board_dir) / "shell.sock").string();
}

// A connection to the firmware's command-line socket, or -1.
int connect_shell() {
    const std::string path = shell_socket_path();
    sockaddr_un address{};
    if(path.size() >= sizeof(address.sun_path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Bytes both ways, unchanged, until the firmware's side ends (the user left
// the shell, or the firmware was reset). A client that stops sending passes
// that on and still gets the rest of the output. One thread per direction,
// so that a direction that waits never holds up the other.
void splice_shell(int client, int shell, const std::string& early) {
    // early holds what the client sent in the same read after the "shell" line. It is passed on
    // first, since those bytes are already gone from the socket.
    std::thread upstream([client, shell, early] {
        if(!early.empty() && !write_all(shell, early.data(), early.size())) return;
        char chunk[4096];
        for(;;) {
            const ssize_t got = ::read(client, chunk, sizeof(chunk));
            if(got < 0 && errno == EINTR) continue;
            if(got <= 0) break;
            if(!write_all(shell, chunk, static_cast<size_t>(got))) return;
        }
        ::shutdown(shell, SHUT_WR);
    });
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(shell, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0 || !write_all(client, chunk, static_cast<size_t>(got))) break;
    }
    // Wakes the other direction wherever it waits.
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(shell, SHUT_RDWR);
    // The caller closes both descriptors after this returns. A thread still using them could then
    // reach an unrelated connection that was given the same number.
    upstream.join();
}

// Serves one control connection in a thread of its own and owns the descriptor until it is closed.
void serve_client(int fd) {
    std::string pending;
    char chunk[1024];
    bool follow_log = false;
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0) break;
        // A read may bring part of a line or several lines. After "status\r\nbo" the first command
        // is handled without its '\r', and "bo" waits for the rest.
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if(!line.empty() && line.back() == '\r') line.pop_back();
            if(line.empty()) continue;
            // Handled here rather than in handle, because this command takes over the whole
            // connection instead of giving one reply.
            if(line == "shell" && !follow_log) {
                const int shell = connect_shell();
                if(shell < 0) {
                    const std::string error =
                        "error the firmware's command line is not there (not running, or not ready yet)\n";
                    if(!write_all(fd, error.data(), error.size())) break;
                    continue;
                }
                const std::string ok = "ok shell\n";
                if(write_all(fd, ok.data(), ok.size())) splice_shell(fd, shell, pending);
                ::close(shell);
                ::close(fd);
                // Leaving early skips the removal from log_clients below, which is fine because a
                // connection that follows the log never gets into this branch.
                return;
            }
            std::string reply;
            if(follow_log) {
                reply = "error this connection follows the debug port";
            } else {
                // Called without output_mutex, because the "log" command locks it inside handle
                // and the mutex cannot be taken twice by one thread.
                reply = handle(line, fd, follow_log);
            }
            reply += "\n";
            // pump_output writes to followers under the same mutex, so a reply cannot land in the
            // middle of a debug chunk on this connection.
            std::lock_guard<std::mutex> guard(launcher.output_mutex);
            if(!write_all(fd, reply.data(), reply.size())) break;
        }
    }
    {
        // Taken off the list before the descriptor is closed. Otherwise pump_output could write
        // debug output to a later connection that got the same number.
        std::lock_guard<std::mutex> guard(launcher.output_mutex);
        launcher.log_clients.remove(fd);
    }
    ::close(fd);
}

int open_control(const std::string& path) {
    sockaddr_un address{};
    if(path.size() >= sizeof(address.sun_path)) {
        say("the control socket path " + std::string(path) + " is too long");
        return -1;
    }
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind fails when the path exists, even if no process listens there any more, so a socket file
    // left by an earlier run is unlinked above.
    if(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void accept_clients(int listener) {
    for(;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) {
            if(errno == EINTR) continue;
            return;
        }
        // One thread per connection: a firmware command may wait ten seconds for its answer, and a
        // reset sent over another connection must still get through meanwhile.
        std::thread(serve_client, fd).detach();
    }
}

bool prepare_board(const Options& options) {
    std::error_code error;
    // A folder that already exists is no error here, so the same call serves new and existing
    // boards.
    fs::create_directories(options.board_dir, error);
    if(error) {
        say("cannot create the board folder " + std::string(options.board_dir));
        return false;
    }
    const fs::path board = options.board_dir;
    const fs::path chip = board / "chip.bin";
    const fs::path backup = board / "backup.bin";
    const fs::path emmc = board / "emmc"; // the volumes' folders
    const fs::path card_image = board / "emmc.img";
    // Removing a file that is not there is no error, so a fresh start also works in an empty
    // folder. With the chip files gone, the check below then builds the board anew.
    if(options.fresh) {
        fs::remove(chip, error);
        fs::remove(backup, error);
        fs::remove_all(emmc, error);
        fs::remove(card_image, error);
    }
    // Either file missing makes this a new board, as both are needed to continue an earlier one.
    if(!fs::exists(chip) || !fs::exists(backup)) {
        if(!mcu_board_create_fresh(options.board_dir.c_str(), options.uid)) {
            say("cannot write the board files in " + std::string(options.board_dir));
            return false;
        }
        // A new board leaves the factory with its eMMC partitioned and
        // formatted; a card that already has a partition table is kept.
        if(!host_fatfs_factory_format(emmc.c_str(), MCU_SD_CARD_DEFAULT_BLOCKS)) {
            say("cannot format the eMMC in " + emmc.string());
            return false;
        }
        say("fresh board in " + std::string(options.board_dir));
    }
    return true;
}

// code is meaningful only when exited is set, and signal only when the process was killed.
struct RunResult {
    bool exited = false;
    int code = 0;
    int signal = 0;
};

// Starts one firmware process and blocks until it has ended and its output has been passed on. The
// reason is handed over in the environment, so the firmware can tell what caused this start.
RunResult run_firmware(const Options& options, int reason) {
    // The firmware opens its command-line socket anew on every start.
    ::unlink(shell_socket_path().c_str());
    // output is a one-way pipe for the debug port. link is a socket pair, since commands and
    // replies travel both ways.
    int output[2];
    int link[2];
    if(::pipe2(output, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        say("cannot create the firmware's pipes");
        return {true, 1, 0};
    }
    const pid_t pid = ::fork();
    if(pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        const int child_link = ::dup(link[1]); // without close-on-exec
        ::setenv("ORLUME_BOARD_DIR", options.board_dir.c_str(), 1);
        ::setenv("ORLUME_BOARD_LINK_FD", std::to_string(child_link).c_str(), 1);
        ::setenv("ORLUME_RESET_REASON", std::to_string(reason).c_str(), 1);
        if(launcher_cli_listener >= 0) {
            // The listener outlives firmware runs: no port is lost to a reset.
            ::setenv("ORLUME_CLI_FD", std::to_string(::dup(launcher_cli_listener)).c_str(), 1);
        }
        // A variable inherited from the launcher's own environment would otherwise still point the
        // firmware at a co-processor.
        if(launcher.coprocessor_socket.empty()) {
            ::unsetenv(HOST_WIRE_SOCKET_ENV);
        } else {
            ::setenv(HOST_WIRE_SOCKET_ENV, launcher.coprocessor_socket.c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(options.firmware.c_str()));
        for(const auto& arg : options.firmware_args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(options.firmware.c_str(), argv.data());
        std::fprintf(stderr, "board: cannot start %s: %s\n", options.firmware.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(link[1]);
    if(pid < 0) {
        ::close(output[0]);
        ::close(link[0]);
        say("cannot start the firmware");
        return {true, 1, 0};
    }
    {
        std::lock_guard<std::mutex> guard(launcher.mutex);
        // The process and its link are published under one lock, so from here on a reset finds its
        // target and firmware commands find a descriptor.
        launcher.child = pid;
        launcher.link_fd = link[0];
        launcher.boots++;
        // A request that came while the firmware was being started had no
        // process to stop.
        if(launcher.stop != Stop::None) ::kill(pid, SIGKILL);
    }
    std::thread pump(pump_output, output[0]);
    int status = 0;
    // The handlers are installed without SA_RESTART, so a signal makes waitpid return EINTR. The
    // quit is then recorded, and the loop waits again to collect the killed process.
    while(::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        const int signal = terminating_signal.load();
        if(signal != 0) kill_child(Stop::Quit);
    }
    pump.join(); // the rest of the debug output comes before our lines
    {
        // Waits for a firmware command in progress to finish before the link is closed. Such a
        // command ends soon, because reading from the dead firmware's link reports the end of the
        // connection.
        std::lock_guard<std::mutex> guard(launcher.link_mutex);
        std::lock_guard<std::mutex> state(launcher.mutex);
        launcher.child = -1;
        ::close(launcher.link_fd);
        launcher.link_fd = -1;
    }
    RunResult result;
    if(WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if(WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

bool is_reset_code(int code) {
    // Relies on the reasons from software to pin having consecutive values. main tests for the
    // power off code before it asks here.
    return code >= McuResetReasonSoftware && code <= McuResetReasonPin;
}

void on_signal(int signal) {
    // The number is stored first, so that the main loop, once the killed firmware is collected,
    // takes this as a stop and not as a crash.
    terminating_signal.store(signal);
    const pid_t child = launcher.child;
    if(child > 0) ::kill(child, SIGKILL);
}

std::string default_firmware(const char* argv0) {
    // build/host/board/orlume_board -> build/targets/tarvo/src/orlume_firmware
    std::error_code error;
    // The link in /proc gives the program's real place even when it was found through the search
    // path, where argv[0] may be a bare name.
    fs::path self = fs::canonical("/proc/self/exe", error);
    if(error) self = fs::path(argv0);
    // From build/host/board the two steps up lead to build. lexically_normal removes them as text
    // only, without looking at the disk.
    return (self.parent_path() / ".." / ".." / "targets" / "tarvo" / "src" / "orlume_firmware")
        .lexically_normal()
        .string();
}

void usage() {
    std::fputs("usage: orlume_board [--firmware PATH] [--board-dir DIR] [--control PATH] [--fresh]\n"
               "                    [--restart-on-halt] [--max-boots N] [--uid W0,W1,W2]\n"
               "                    [--coprocessor PROGRAM | --no-coprocessor] [--cli-addr IPV4] [--cli-port N]\n"
               "                    [-- firmware arguments]\n",
               stderr);
}

constexpr uint16_t kCliDefaultPort = 2323;

// Returns a listening socket, or -1 when the address cannot be bound. With port 0 the kernel picks
// a free one.
int listen_tcp(const in_addr& addr, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    // SO_REUSEADDR lets a new launcher take the port while connections of the previous one are
    // still in their closing wait.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    if(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 32) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The firmware's TCP command line (the device's port 23): on loopback unless
// asked otherwise, as its shell has no login. Without a port given, 2323 or,
// when that is taken, one the kernel picks.
bool open_cli_listener(const Options& options) {
    in_addr addr{};
    ::inet_pton(AF_INET, options.cli_addr.empty() ? "127.0.0.1" : options.cli_addr.c_str(), &addr);
    // A port that was asked for is used or the start fails. Only the default may be replaced by
    // another one.
    if(!options.cli_port.empty()) {
        launcher_cli_listener = listen_tcp(addr, static_cast<uint16_t>(std::strtol(options.cli_port.c_str(), nullptr, 10)));
    } else {
        launcher_cli_listener = listen_tcp(addr, kCliDefaultPort);
        if(launcher_cli_listener < 0) launcher_cli_listener = listen_tcp(addr, 0);
    }
    if(launcher_cli_listener < 0) return false;
    // The socket is asked for its address because after a bind to port 0 only the kernel knows the
    // number that has to be shown.
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(launcher_cli_listener, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
    say("command line on tcp " + std::string(text) + ":" + std::to_string(ntohs(bound.sin_port)));
    return true;
}

// Fills in the options and returns false for anything unknown, incomplete or out of range, upon
// which main prints the usage.
bool parse(int argc, char** argv, Options& options) {
    options.firmware = default_firmware(argv[0]);
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the following argument as the option's value and moves i past it; false when the
        // option was the last argument.
        auto value = [&](std::string& out) {
            if(i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if(arg == "--firmware") {
            if(!value(options.firmware)) return false;
        } else if(arg == "--board-dir") {
            if(!value(options.board_dir)) return false;
        } else if(arg == "--control") {
            if(!value(options.control)) return false;
        } else if(arg == "--coprocessor") {
            if(!value(options.coprocessor) || options.coprocessor.empty()) return false;
        } else if(arg == "--no-coprocessor") {
            options.no_coprocessor = true;
        } else if(arg == "--fresh") {
            options.fresh = true;
        } else if(arg == "--restart-on-halt") {
            options.restart_on_halt = true;
        } else if(arg == "--max-boots") {
            if(!value(text)) return false;
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            // The whole text must be a number: "3x" stops at 'x' and is refused, and an empty text
            // gives 0, which is below 1.
            if(*end != '\0' || n < 1 || n > INT_MAX) return false;
            options.max_boots = static_cast<int>(n);
        } else if(arg == "--uid") {
            if(!value(text)) return false;
            unsigned long w[3];
            char tail = 0;
            // The extra %c catches trailing text: "1,2,3" converts three items and is accepted,
            // "1,2,3x" converts four and is refused. The words are read as hexadecimal.
            if(std::sscanf(text.c_str(), "%lx,%lx,%lx%c", &w[0], &w[1], &w[2], &tail) != 3) return false;
            for(int k = 0; k < 3; k++) options.uid[k] = static_cast<uint32_t>(w[k]);
        } else if(arg == "--cli-addr") {
            in_addr parsed{};
            // Checked here so that open_cli_listener can convert the address again without testing
            // the result. An empty text fails the conversion too.
            if(!value(options.cli_addr) || ::inet_pton(AF_INET, options.cli_addr.c_str(), &parsed) != 1) return false;
        } else if(arg == "--cli-port") {
            if(!value(options.cli_port)) return false;
            char* end = nullptr;
            const long n = std::strtol(options.cli_port.c_str(), &end, 10);
            // Port 0 is allowed and lets the kernel choose. The empty text needs its own test,
            // since strtol reads it as 0 with nothing left over.
            if(options.cli_port.empty() || *end != '\0' || n < 0 || n > 65535) return false;
        } else if(arg == "--") {
            // Everything after "--" goes to the firmware untouched, even words that look like the
            // launcher's own options.
            for(i++; i < argc; i++) options.firmware_args.push_back(argv[i]);
        } else {
            return false;
        }
    }
    if(options.no_coprocessor && !options.coprocessor.empty()) return false;
    // Done after the loop, because --board-dir may come after other options and the default path
    // depends on its final value.
    if(options.control.empty()) options.control = (fs::path(options.board_dir) / "control.sock").string();
    return true;
}

} // namespace

// Prepares the board, the sockets and the co-processor, then runs the firmware again and again
// until something ends the loop. Exit codes are 0 after a power off or quit, 1 for an unexpected
// end, 2 for a failed setup, 3 at the boot limit, 70 for a halt, and 128 plus the number after a
// signal.
int main(int argc, char** argv) {
    Options& options = launcher.options;
    if(!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    if(::access(options.firmware.c_str(), X_OK) != 0) {
        say("no firmware at " + std::string(options.firmware));
        return 2;
    }
    // Must come before the control socket is opened, whose default place is inside the board
    // folder.
    if(!prepare_board(options)) return 2;

    // The flags stay zero, so a signal interrupts a blocked waitpid instead of restarting it.
    // SIGPIPE is ignored so that writing to a client that has left gives an error rather than
    // ending the launcher.
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = open_control(options.control);
    if(listener < 0) {
        say("cannot open the control socket " + std::string(options.control));
        return 2;
    }
    // Clients are served from here on, before any firmware runs. Until then, commands for the
    // firmware are answered with an error.
    std::thread(accept_clients, listener).detach();
    say("control socket " + std::string(options.control));
    if(!open_cli_listener(options)) {
        say("cannot listen for the command line on " + (options.cli_addr.empty() ? std::string("127.0.0.1") : options.cli_addr) +
            ":" + (options.cli_port.empty() ? std::to_string(kCliDefaultPort) : options.cli_port));
        ::unlink(options.control.c_str());
        return 2;
    }

    // Comes before the first firmware run, as each run is told the co-processor's socket path at
    // its start.
    if(!options.no_coprocessor && !start_coprocessor(options)) {
        stop_coprocessor();
        ::unlink(options.control.c_str());
        return 2;
    }

    // The first start counts as power being applied; later passes set the reason from the way the
    // previous run ended.
    int reason = McuResetReasonPowerOff;
    int exit_code = 0;
    for(;;) {
        // Catches a signal that arrived while no firmware was running.
        if(terminating_signal.load() != 0) {
            say("stopped");
            exit_code = 128 + terminating_signal.load();
            break;
        }
        // Counts started processes: with a limit of 2 the loop runs the firmware at 0 and 1 boots
        // and stops here at 2.
        if(options.max_boots > 0 && launcher.boots >= options.max_boots) {
            say("boot limit reached, stopping");
            exit_code = 3;
            break;
        }
        Stop pending;
        {
            std::unique_lock<std::mutex> guard(launcher.mutex);
            // The first start is never held, since a hold is meant for the time between a reset
            // and the start that follows. A pending power off or quit skips the wait as well.
            if(launcher.boots > 0 && launcher.hold_restart && launcher.stop <= Stop::Reset) {
                launcher.restart_held = true;
                // wait releases the mutex while it sleeps, so control clients can still ask for
                // the status or send the release.
                launcher.restart_cv.wait(guard, [] { return !launcher.hold_restart || launcher.stop > Stop::Reset; });
                launcher.restart_held = false;
            }
            pending = launcher.stop;
            // A reset between two runs is the start that follows; a power off
            // or quit is kept until it is acted on.
            if(pending == Stop::Reset) launcher.stop = Stop::None;
            launcher.last_reason = reason;
        }
        if(pending == Stop::Quit) {
            say("stopped");
            break;
        }
        if(pending == Stop::PowerOff) {
            say("power off");
            break;
        }
        const RunResult result = run_firmware(options, reason);
        Stop stop;
        {
            std::lock_guard<std::mutex> guard(launcher.mutex);
            stop = launcher.stop;
            // The reset is consumed here. If it stayed, run_firmware would take it for a new
            // request and kill the next process right after its start.
            if(stop == Stop::Reset) launcher.stop = Stop::None;
        }
        // Requests made to the launcher are looked at before the exit status, because the SIGKILL
        // they cause would otherwise be reported as a firmware crash.
        if(terminating_signal.load() != 0 || stop == Stop::Quit) {
            say("stopped");
            exit_code = terminating_signal.load() != 0 ? 128 + terminating_signal.load() : 0;
            break;
        }
        if(stop == Stop::PowerOff) {
            say("power off");
            break;
        }
        if(stop == Stop::Reset) {
            reason = McuResetReasonPin;
            say("reset pin, starting again");
            continue;
        }
        // The firmware asks for a power off or a reset by ending with the matching reason as its
        // exit code.
        if(result.exited && result.code == McuResetReasonPowerOff) {
            say("power off");
            break;
        }
        if(result.exited && is_reset_code(result.code)) {
            reason = result.code;
            say("reset (" + std::string(mcu_reset_reason_name(result.code)) + "), starting again");
            continue;
        }
        // A halt is not restarted unless asked for, and the exit code is passed on so that a
        // calling script can tell it from other ends.
        if(result.exited && result.code == halt_exit_code) {
            if(options.restart_on_halt) {
                reason = McuResetReasonPin;
                say("firmware halted; restarting as asked");
                continue;
            }
            say("firmware halted; the device stays stopped until it is reset");
            exit_code = halt_exit_code;
            break;
        }
        if(result.exited) {
            say("firmware ended with exit code " + std::string(std::to_string(result.code)));
        } else {
            say("firmware died from signal " + std::string(std::to_string(result.signal)));
        }
        // The same option also covers crashes and unknown exit codes, and the next start then sees
        // a pin reset as its reason.
        if(options.restart_on_halt) {
            reason = McuResetReasonPin;
            continue;
        }
        exit_code = 1;
        break;
    }
    // Every way out of the loop leads here with no firmware running, so the co-processor is
    // stopped after the firmware and never under it.
    stop_coprocessor();
    ::unlink(options.control.c_str());
    ::unlink(shell_socket_path().c_str());
    std::fflush(stdout);
    return exit_code;
}
