// orlume_board_ctl: the small client of the launcher's control interface.
//
//   orlume_board_ctl [--board-dir DIR | --socket PATH] [command words...]
//
// With a command it prints the reply; without one it reads commands from
// standard input, one per line. Exit code 0 when every reply was "ok", 1 when
// one was "error", 2 when it cannot connect (or the connection is lost).
// "log" prints the debug port until interrupted. "shell" (or --shell) joins
// the firmware's command line: the terminal goes into raw mode (when standard
// input is one) and keys and output pass through until the session ends
// ("exit" or Ctrl+D); piped input goes with one CR a line end, as the shell
// runs a line on CR. "panel" shows the board live (board_panel.h).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "board_io.h"
#include "board_panel.h"

namespace {

bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    for(;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0)
            return false;
        if(c == '\n')
            return true;
        line.push_back(c);
    }
}

int follow(int fd) {
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0)
            return 0;
        std::fwrite(chunk, 1, static_cast<size_t>(got), stdout);
        std::fflush(stdout);
    }
}

// The terminal's settings before raw mode, put back on every way out.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;

void restore_terminal() {
    if(terminal_saved) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        terminal_saved = 0;
    }
}

void on_fatal_signal(int signal) {
    restore_terminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class RawTerminal {
  public:
    RawTerminal() {
        if(!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        for(int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
            ::sigaction(signal, &action, nullptr);
        terminal_saved = 1;
        struct termios raw = saved_terminal;
        ::cfmakeraw(&raw);
        if(::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
            restore_terminal();
    }
    ~RawTerminal() {
        restore_terminal();
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
};

// Piped input: each line end (LF, CR LF or CR) becomes one CR. `after_cr`
// carries a CR at the end of one chunk over to the next.
std::string to_cr_line_ends(const char* data, size_t size, bool& after_cr) {
    std::string out;
    out.reserve(size);
    for(size_t i = 0; i < size; i++) {
        const char c = data[i];
        if(c == '\n') {
            if(!after_cr)
                out.push_back('\r');
            after_cr = false;
            continue;
        }
        after_cr = c == '\r';
        out.push_back(c);
    }
    return out;
}

// Standard input to the session and the session to standard output until
// the session ends.
int shell_session(int fd) {
    RawTerminal terminal;
    const bool piped = !::isatty(STDIN_FILENO);
    bool after_cr = false;
    bool input_open = true;
    char chunk[4096];
    for(;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if(ready < 0 && errno == EINTR)
            continue;
        if(ready < 0)
            return 2;
        if(waits[0].revents != 0) {
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            if(got < 0 && errno == EINTR)
                continue;
            if(got <= 0)
                return 0;
            if(!board_io_write_all(STDOUT_FILENO, chunk, static_cast<size_t>(got)))
                return 2;
        }
        if(input_open && waits[1].revents != 0) {
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if(got < 0 && errno == EINTR)
                continue;
            if(got <= 0) {
                // The firmware ends a session whose peer has gone, output
                // and all: keep listening until the shell closes it ("exit").
                input_open = false;
            } else if(piped) {
                const std::string data = to_cr_line_ends(chunk, static_cast<size_t>(got), after_cr);
                if(!board_io_write_all(fd, data.data(), data.size()))
                    return 0;
            } else if(!board_io_write_all(fd, chunk, static_cast<size_t>(got))) {
                return 0;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string socket_path = "board/control.sock";
    std::string command;
    std::vector<std::string> words;
    bool shell = false;
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if(!words.empty()) {
            words.push_back(arg);
        } else if(arg == "--board-dir" && i + 1 < argc) {
            socket_path = std::string(argv[++i]) + "/control.sock";
        } else if(arg == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if(arg == "--shell") {
            shell = true;
        } else {
            words.push_back(arg);
        }
    }
    for(const std::string& word : words)
        command += (command.empty() ? "" : " ") + word;
    const int fd = board_io_connect_unix(socket_path);
    if(fd < 0) {
        std::fprintf(stderr, "orlume_board_ctl: cannot connect to %s\n", socket_path.c_str());
        return 2;
    }
    if(!words.empty() && words[0] == "panel") {
        ::signal(SIGPIPE, SIG_IGN);
        return board_panel_run(fd, std::vector<std::string>(words.begin() + 1, words.end()));
    }
    if(command == "shell")
        shell = true;
    if(shell && !command.empty() && command != "shell") {
        std::fprintf(stderr, "orlume_board_ctl: --shell takes no command\n");
        return 2;
    }
    if(shell)
        command = "shell";
    std::string reply;
    if(!command.empty()) {
        if(!board_io_send_line(fd, command) || !read_line(fd, reply)) {
            std::fprintf(stderr, "orlume_board_ctl: no reply\n");
            return 2;
        }
        if(shell && reply == "ok shell") {
            // The connection now carries the session's bytes as they are.
            ::signal(SIGPIPE, SIG_IGN);
            return shell_session(fd);
        }
        std::puts(reply.c_str());
        if(command == "log" && reply.rfind("ok", 0) == 0)
            return follow(fd);
        return reply.rfind("ok", 0) == 0 ? 0 : 1;
    }
    std::string line;
    int code = 0;
    while(std::getline(std::cin, line)) {
        if(!line.empty() && line.back() == '\r')
            line.pop_back();
        if(line.empty())
            continue;
        if(!board_io_send_line(fd, line) || !read_line(fd, reply)) {
            std::fprintf(stderr, "orlume_board_ctl: no reply\n");
            return 2;
        }
        std::puts(reply.c_str());
        std::fflush(stdout);
        if(line == "log" && reply.rfind("ok", 0) == 0)
            return follow(fd);
        if(reply.rfind("ok", 0) != 0)
            code = 1;
    }
    return code;
}
