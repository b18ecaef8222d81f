/*
 * Runs the control socket: one thread accepts, and a detached thread per connection cuts the
 * incoming bytes into lines and answers them in order. Ordinary lines go through one dispatcher to
 * the firmware, the co-processor or the snapshot code, and the reply returns through the console.
 * Two lines change the connection itself: "log" adds it to the console's followers, and "shell"
 * turns it into a raw byte pipe to the firmware's shell socket. The threads share the control
 * structure without a lock, so it must be filled before opening and outlive them.
 */
#include "launcher_control.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "board_io.h"
#include "launcher_snapshot.h"

// Serving threads only read this. The options are a copy, while the three pointers are borrowed:
// freeing the structure leaves their targets alone.
struct LauncherControl {
    LauncherOptions options;
    LauncherConsole* console = nullptr;
    LauncherFirmware* firmware = nullptr;
    LauncherCoprocessor* coprocessor = nullptr;
    int listener = -1;
};

namespace {

const char* help_text =
    "ok commands: status, boots, reset, power off, quit, log (follow the debug port), "
    "restart hold|release (the next start waits for release), "
    "cop <command> (the co-processor program; cop help lists them), "
    "shell (the connection becomes a session of the firmware's command line), "
    "front png|oled png <path> [scale] (a snapshot as seen), help; every other line goes to the "
    "firmware's board models";

// Returns the reply without its line end, which serve_client adds. Fixed commands match the whole
// line exactly, so "reset" followed by a blank is not taken as a reset.
std::string handle(LauncherControl* control, const std::string& line) {
    if(line == "help")
        return help_text;
    if(line == "status")
        return launcher_firmware_status(control->firmware);
    if(line == "boots")
        return "ok " + std::to_string(launcher_firmware_boots(control->firmware));
    if(line == "reset") {
        launcher_firmware_stop(control->firmware, LauncherStop::Reset);
        return "ok";
    }
    if(line == "power off" || line == "poweroff") {
        launcher_firmware_stop(control->firmware, LauncherStop::PowerOff);
        return "ok";
    }
    if(line == "quit") {
        launcher_firmware_stop(control->firmware, LauncherStop::Quit);
        return "ok";
    }
    if(line == "restart hold" || line == "restart release") {
        launcher_firmware_hold(control->firmware, line == "restart hold");
        return "ok";
    }
    // Searching backwards from position 0 tests the prefix alone, and the blank in it keeps a word
    // such as "copy" out.
    if(line == "cop" || line.rfind("cop ", 0) == 0) {
        // Skips any run of blanks after the word: "cop   help" passes on "help", while "cop" alone
        // finds nothing and passes an empty command.
        const size_t start = line.find_first_not_of(' ', 3);
        return launcher_coprocessor_command(
            control->coprocessor, start == std::string::npos ? std::string() : line.substr(start));
    }
    if(launcher_snapshot_is_command(line)) {
        LauncherFirmware* firmware = control->firmware;
        // A snapshot asks the firmware through the same call as an ordinary line, by way of this
        // callback.
        return launcher_snapshot_command(line, control->options.board_dir,
                                         [firmware](const std::string& ask) {
                                             return launcher_firmware_command(firmware, ask);
                                         });
    }
    return launcher_firmware_command(control->firmware, line);
}

// Bytes both ways, unchanged, until the firmware's side ends (the user left
// the shell, or the firmware was reset). A client that stops sending passes
// that on and still gets the rest of the output. One thread per direction,
// so that a direction that waits never holds up the other.
void splice_shell(int client, int shell, const std::string& early) {
    // The thread takes its own copy of the early bytes, which the client sent right behind the
    // "shell" line, and writes them before it reads more, so the input keeps its order.
    std::thread upstream([client, shell, early] {
        if(!early.empty() && !board_io_write_all(shell, early))
            return;
        char chunk[4096];
        for(;;) {
            const ssize_t got = ::read(client, chunk, sizeof(chunk));
            if(got < 0 && errno == EINTR)
                continue;
            if(got <= 0)
                break;
            if(!board_io_write_all(shell, chunk, static_cast<size_t>(got)))
                return;
        }
        ::shutdown(shell, SHUT_WR);
    });
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(shell, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0 || !board_io_write_all(client, chunk, static_cast<size_t>(got)))
            break;
    }
    // Wakes the other direction wherever it waits.
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(shell, SHUT_RDWR);
    // The caller closes both descriptors next, so the thread must be done with them: their numbers
    // could soon belong to another connection.
    upstream.join();
}

// Owns the descriptor and closes it on both ways out. Unfinished lines wait in `pending` across
// reads: "sta" followed by "tus\nboots\n" gives "status" and then "boots". Text still without a
// line end when the client leaves is dropped.
void serve_client(LauncherControl* control, int fd) {
    std::string pending;
    char chunk[1024];
    bool follow_log = false;
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if(!line.empty() && line.back() == '\r')
                line.pop_back();
            if(line.empty())
                continue;
            // A follower cannot become a shell, as the console would go on writing debug bytes
            // into the session; it gets the error reply below instead.
            if(line == "shell" && !follow_log) {
                const int shell =
                    board_io_connect_unix(launcher_options_shell_socket(control->options));
                // The connection is tried before anything is promised, so after this error the
                // client is still in command mode and can ask again.
                if(shell < 0) {
                    const std::string error = "error the firmware's command line is not there (not "
                                              "running, or not ready yet)\n";
                    if(!board_io_write_all(fd, error))
                        break;
                    continue;
                }
                // Written without the console's lock, which is fine for a connection that gets no
                // debug bytes. What is left in `pending` already belongs to the shell.
                if(board_io_write_all(fd, "ok shell\n"))
                    splice_shell(fd, shell, pending);
                ::close(shell);
                ::close(fd);
                // Skips the unfollow at the end, since a connection that gets here was never a
                // follower.
                return;
            }
            if(line == "log" && !follow_log) {
                if(!launcher_console_follow(control->console, fd, "ok following the debug port\n"))
                    break;
                // From here each further line gets the error reply, a second "log" included, so
                // the descriptor is listed once.
                follow_log = true;
                continue;
            }
            const std::string reply =
                follow_log ? "error this connection follows the debug port" : handle(control, line);
            if(!launcher_console_reply(control->console, fd, reply + "\n"))
                break;
        }
    }
    // Must come before the close: a descriptor still listed would get debug bytes even after its
    // number had passed to a new connection. For one that never followed, this does nothing.
    launcher_console_unfollow(control->console, fd);
    ::close(fd);
}

void accept_clients(LauncherControl* control, int listener) {
    for(;;) {
        // The flag is set as part of the accept, so a program started by another thread at that
        // moment cannot inherit the connection and keep it open.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) {
            if(errno == EINTR)
                continue;
            return;
        }
        std::thread(serve_client, control, fd).detach();
    }
}

} // namespace

LauncherControl* launcher_control_alloc(const LauncherOptions& options, LauncherConsole* console,
                                        LauncherFirmware* firmware,
                                        LauncherCoprocessor* coprocessor) {
    LauncherControl* control = new LauncherControl();
    control->options = options;
    control->console = console;
    control->firmware = firmware;
    control->coprocessor = coprocessor;
    return control;
}

void launcher_control_free(LauncherControl* control) {
    delete control;
}

// Removes the path only if this launcher opened it, so after a failed open whatever lies there
// stays. The listener is not closed, and connections already made go on.
void launcher_control_close(LauncherControl* control) {
    if(control->listener >= 0)
        ::unlink(control->options.control.c_str());
}

bool launcher_control_open(LauncherControl* control) {
    const std::string& path = control->options.control;
    // The listen call refuses such a path as well, but only with -1; testing here gives the user
    // the real reason.
    if(path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        launcher_console_say(control->console, "the control socket path " + path + " is too long");
        return false;
    }
    const int listener = board_io_listen_unix(path, 8);
    if(listener < 0) {
        launcher_console_say(control->console, "cannot open the control socket " + path);
        return false;
    }
    // Set before the thread starts. The thread gets the number by value and does not read this
    // field, which tells the close function that there is a path to remove.
    control->listener = listener;
    std::thread(accept_clients, control, listener).detach();
    launcher_console_say(control->console, "control socket " + path);
    return true;
}
