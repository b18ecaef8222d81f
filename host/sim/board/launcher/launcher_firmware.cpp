#include "launcher_firmware.h"
#include "launcher_network.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_wire.h"
#include "board_io.h"
#include "mcu_board.h"

struct LauncherFirmware {
    LauncherOptions options;
    LauncherConsole* console = nullptr;
    std::mutex mutex;
    pid_t child = -1;
    int link_fd = -1; // our end of the control link to the firmware
    int boots = 0;
    int last_reason = McuResetReasonPowerOff;
    LauncherStop stop = LauncherStop::None; // the strongest request since the current start
    // "restart hold": the next start waits for "restart release" (tests use
    // it to act between a reset and the start that follows).
    bool hold_restart = false;
    bool restart_held = false; // a start waits now
    std::condition_variable restart_cv;
    std::mutex link_mutex;             // one firmware command at a time
    int cli_listener = -1;             // the firmware's TCP command line, kept across its runs
    int http_listener = -1;            // the device's HTTP port 80, kept across its runs
    int netns_fd = -1;                 // the device's network, -1 for the launcher's own
    std::atomic<bool> run_ended{true}; // the current run's process has been reaped
};

namespace {

constexpr uint16_t kCliDefaultPort = 2323;
constexpr uint16_t kHttpDefaultPort = 8080;

// Signal handlers reach the running firmware through these alone.
std::atomic<pid_t> running_child{-1};
std::atomic<int> terminating_signal{0};

int listen_tcp(const in_addr& addr, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return -1;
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

} // namespace

LauncherFirmware* launcher_firmware_alloc(const LauncherOptions& options,
                                          LauncherConsole* console) {
    LauncherFirmware* firmware = new LauncherFirmware();
    firmware->options = options;
    firmware->console = console;
    return firmware;
}

void launcher_firmware_free(LauncherFirmware* firmware) {
    if(firmware->cli_listener >= 0)
        ::close(firmware->cli_listener);
    if(firmware->http_listener >= 0)
        ::close(firmware->http_listener);
    delete firmware;
}

// The firmware's TCP command line (the device's port 23): on loopback unless
// asked otherwise, as its shell has no login. Without a port given, 2323 or,
// when that is taken, one the kernel picks.
bool launcher_firmware_open_cli(LauncherFirmware* firmware) {
    const LauncherOptions& options = firmware->options;
    in_addr addr{};
    ::inet_pton(AF_INET, options.cli_addr.empty() ? "127.0.0.1" : options.cli_addr.c_str(), &addr);
    int listener;
    if(!options.cli_port.empty()) {
        listener = listen_tcp(
            addr, static_cast<uint16_t>(std::strtol(options.cli_port.c_str(), nullptr, 10)));
    } else {
        listener = listen_tcp(addr, kCliDefaultPort);
        if(listener < 0)
            listener = listen_tcp(addr, 0);
    }
    if(listener < 0) {
        launcher_console_say(
            firmware->console,
            "cannot listen for the command line on " +
                (options.cli_addr.empty() ? std::string("127.0.0.1") : options.cli_addr) + ":" +
                (options.cli_port.empty() ? std::to_string(kCliDefaultPort) : options.cli_port));
        return false;
    }
    firmware->cli_listener = listener;
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
    launcher_console_say(firmware->console, "command line on tcp " + std::string(text) + ":" +
                                                std::to_string(ntohs(bound.sin_port)));
    return true;
}

void launcher_firmware_set_netns(LauncherFirmware* firmware, int netns_fd) {
    firmware->netns_fd = netns_fd;
}

// The device's HTTP port 80 on loopback (an unprivileged process cannot
// bind 80): 8080 unless asked otherwise, one the kernel picks when taken.
bool launcher_firmware_open_http(LauncherFirmware* firmware) {
    const LauncherOptions& options = firmware->options;
    in_addr addr{};
    ::inet_pton(AF_INET, "127.0.0.1", &addr);
    int listener;
    if(!options.http_port.empty()) {
        listener = listen_tcp(
            addr, static_cast<uint16_t>(std::strtol(options.http_port.c_str(), nullptr, 10)));
    } else {
        listener = listen_tcp(addr, kHttpDefaultPort);
        if(listener < 0)
            listener = listen_tcp(addr, 0);
    }
    if(listener < 0) {
        launcher_console_say(
            firmware->console,
            "cannot listen for the http api on 127.0.0.1:" +
                (options.http_port.empty() ? std::to_string(kHttpDefaultPort) : options.http_port));
        return false;
    }
    firmware->http_listener = listener;
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    launcher_console_say(firmware->console,
                         "http api at http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));
    return true;
}

LauncherStop launcher_firmware_before_start(LauncherFirmware* firmware, int reason) {
    std::unique_lock<std::mutex> guard(firmware->mutex);
    if(firmware->boots > 0 && firmware->hold_restart && firmware->stop <= LauncherStop::Reset) {
        firmware->restart_held = true;
        // A signal handler cannot wake the wait: it looks again now and then.
        while(!firmware->restart_cv.wait_for(guard, std::chrono::milliseconds(100), [firmware] {
            return !firmware->hold_restart || firmware->stop > LauncherStop::Reset ||
                   terminating_signal.load() != 0;
        })) {
        }
        firmware->restart_held = false;
    }
    const LauncherStop pending = firmware->stop;
    // A reset between two runs is the start that follows; a power off or
    // quit is kept until it is acted on.
    if(pending == LauncherStop::Reset)
        firmware->stop = LauncherStop::None;
    firmware->last_reason = reason;
    return pending;
}

LauncherStop launcher_firmware_after_run(LauncherFirmware* firmware) {
    std::lock_guard<std::mutex> guard(firmware->mutex);
    const LauncherStop stop = firmware->stop;
    if(stop == LauncherStop::Reset)
        firmware->stop = LauncherStop::None;
    return stop;
}

int launcher_firmware_boots(LauncherFirmware* firmware) {
    std::lock_guard<std::mutex> guard(firmware->mutex);
    return firmware->boots;
}

LauncherRunResult launcher_firmware_run(LauncherFirmware* firmware, int reason,
                                        const std::string& coprocessor_socket) {
    const LauncherOptions& options = firmware->options;
    // The firmware opens its command-line socket anew on every start.
    ::unlink(launcher_options_shell_socket(options).c_str());
    int output[2];
    int link[2];
    if(::pipe2(output, O_CLOEXEC) != 0 ||
       ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
        launcher_console_say(firmware->console, "cannot create the firmware's pipes");
        return {true, 1, 0};
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if(pid == 0) {
        // The chip loses its power with the board: a killed launcher leaves
        // no firmware running on the folder.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if(::getppid() != parent)
            ::_exit(0);
        ::dup2(output[1], STDOUT_FILENO);
        const int child_link = ::dup(link[1]); // without close-on-exec
        ::setenv("ORLUME_BOARD_DIR", options.board_dir.c_str(), 1);
        ::setenv("ORLUME_BOARD_LINK_FD", std::to_string(child_link).c_str(), 1);
        ::setenv("ORLUME_RESET_REASON", std::to_string(reason).c_str(), 1);
        if(!options.mqtt_host.empty())
            ::setenv("ORLUME_MQTT_HOST", options.mqtt_host.c_str(), 1);
        if(!options.update_host.empty())
            ::setenv("ORLUME_UPDATE_HOST", options.update_host.c_str(), 1);
        if(firmware->netns_fd >= 0) {
            // Its own network, its own ports 23 and 80; the host's ports
            // below are accepted on beside them, made in the host's network.
            if(!launcher_network_enter(firmware->netns_fd))
                ::_exit(126);
            ::setenv("ORLUME_NET_NAMESPACE", "1", 1);
        }
        // The listeners outlive firmware runs: no port is lost to a reset,
        // and a client that comes in between waits in its queue.
        if(firmware->cli_listener >= 0)
            ::setenv("ORLUME_CLI_FD", std::to_string(::dup(firmware->cli_listener)).c_str(), 1);
        if(firmware->http_listener >= 0)
            ::setenv("ORLUME_HTTP_FD", std::to_string(::dup(firmware->http_listener)).c_str(), 1);
        if(coprocessor_socket.empty()) {
            ::unsetenv(HOST_WIRE_SOCKET_ENV);
        } else {
            ::setenv(HOST_WIRE_SOCKET_ENV, coprocessor_socket.c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(options.firmware.c_str()));
        for(const auto& arg : options.firmware_args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(options.firmware.c_str(), argv.data());
        std::fprintf(stderr, "board: cannot start %s: %s\n", options.firmware.c_str(),
                     std::strerror(errno));
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(link[1]);
    if(pid < 0) {
        ::close(output[0]);
        ::close(link[0]);
        launcher_console_say(firmware->console, "cannot start the firmware");
        return {true, 1, 0};
    }
    {
        std::lock_guard<std::mutex> guard(firmware->mutex);
        firmware->child = pid;
        running_child = pid;
        firmware->link_fd = link[0];
        firmware->run_ended = false;
        firmware->boots++;
        // A request that came while the firmware was being started had no
        // process to stop.
        if(firmware->stop != LauncherStop::None || terminating_signal.load() != 0)
            ::kill(pid, SIGKILL);
    }
    std::thread pump(launcher_console_pump_debug, firmware->console, output[0]);
    int status = 0;
    while(::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        if(terminating_signal.load() != 0)
            launcher_firmware_stop(firmware, LauncherStop::Quit);
    }
    firmware->run_ended = true;
    pump.join(); // the rest of the debug output comes before our lines
    {
        std::lock_guard<std::mutex> guard(firmware->link_mutex);
        std::lock_guard<std::mutex> state(firmware->mutex);
        firmware->child = -1;
        running_child = -1;
        ::close(firmware->link_fd);
        firmware->link_fd = -1;
    }
    LauncherRunResult result;
    if(WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if(WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

void launcher_firmware_stop(LauncherFirmware* firmware, LauncherStop why) {
    std::lock_guard<std::mutex> guard(firmware->mutex);
    // Quit outranks power off, which outranks reset: a power off during a
    // reset still ends the run.
    if(static_cast<int>(why) > static_cast<int>(firmware->stop))
        firmware->stop = why;
    // The reset line stops the chip at once: nothing is shut down.
    if(firmware->child > 0)
        ::kill(firmware->child, SIGKILL);
    firmware->restart_cv.notify_all();
}

bool launcher_firmware_ending(LauncherFirmware* firmware) {
    std::lock_guard<std::mutex> guard(firmware->mutex);
    return firmware->stop > LauncherStop::Reset || terminating_signal.load() != 0;
}

void launcher_firmware_hold(LauncherFirmware* firmware, bool hold) {
    std::lock_guard<std::mutex> guard(firmware->mutex);
    firmware->hold_restart = hold;
    firmware->restart_cv.notify_all();
}

std::string launcher_firmware_status(LauncherFirmware* firmware) {
    std::lock_guard<std::mutex> guard(firmware->mutex);
    char text[160];
    std::snprintf(text, sizeof(text), "ok %s boots=%d last_reset=%d pid=%d",
                  firmware->child > 0 ? "running" : (firmware->restart_held ? "held" : "stopped"),
                  firmware->boots, firmware->last_reason, static_cast<int>(firmware->child));
    return text;
}

std::string launcher_firmware_command(LauncherFirmware* firmware, const std::string& line) {
    std::lock_guard<std::mutex> guard(firmware->link_mutex);
    int fd;
    {
        std::lock_guard<std::mutex> state(firmware->mutex);
        fd = firmware->link_fd;
    }
    if(fd < 0)
        return "error the firmware is not running";
    if(!board_io_write_all(fd, line + "\n"))
        return "error the firmware is not running";
    // No limit: a loaded machine can keep the firmware from answering for
    // long. The link closes when the firmware ends; the pause only notices
    // an end while something else still holds the link open.
    std::string reply;
    for(;;) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 1000);
        if(ready < 0 && errno == EINTR)
            continue;
        if(ready < 0)
            return "error the firmware did not answer";
        if(ready == 0) {
            if(firmware->run_ended)
                return "error the firmware stopped";
            continue;
        }
        // Whole chunks: a frame's rows come as lines of a few thousand bytes.
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_PEEK);
        if(got <= 0)
            return "error the firmware stopped";
        const char* end =
            static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(got)));
        const size_t take =
            end != nullptr ? static_cast<size_t>(end - chunk) + 1 : static_cast<size_t>(got);
        if(::recv(fd, chunk, take, 0) != static_cast<ssize_t>(take))
            return "error the firmware stopped";
        if(end != nullptr) {
            reply.append(chunk, take - 1);
            return reply;
        }
        reply.append(chunk, take);
    }
}

void launcher_firmware_on_signal(int signal) {
    terminating_signal.store(signal);
    const pid_t child = running_child.load();
    if(child > 0)
        ::kill(child, SIGKILL);
}

int launcher_firmware_terminating_signal(void) {
    return terminating_signal.load();
}
