#include "launcher_console.h"

#include <cerrno>
#include <list>
#include <mutex>
#include <unistd.h>

#include "board_io.h"

struct LauncherConsole {
    std::mutex mutex; // our own lines and the debug port's bytes
    // Lines of our own and of the co-processor wait while the debug port is
    // in the middle of a line, so that neither is cut in two.
    bool debug_mid_line = false;
    std::string held_lines;
    std::list<int> log_clients; // control connections that follow the debug port
};

namespace {

// Called with the mutex held once the debug port is at a line start.
void flush_held_lines(LauncherConsole* console) {
    if(console->held_lines.empty())
        return;
    board_io_write_all(STDOUT_FILENO, console->held_lines);
    console->held_lines.clear();
}

} // namespace

LauncherConsole* launcher_console_alloc(void) {
    return new LauncherConsole();
}

void launcher_console_free(LauncherConsole* console) {
    delete console;
}

void launcher_console_put_line(LauncherConsole* console, const std::string& line) {
    std::lock_guard<std::mutex> guard(console->mutex);
    if(console->debug_mid_line) {
        console->held_lines += line;
    } else {
        board_io_write_all(STDOUT_FILENO, line);
    }
}

void launcher_console_say(LauncherConsole* console, const std::string& message) {
    launcher_console_put_line(console, "board: " + message + "\n");
}

void launcher_console_pump_debug(LauncherConsole* console, int fd) {
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0)
            break;
        std::lock_guard<std::mutex> guard(console->mutex);
        board_io_write_all(STDOUT_FILENO, chunk, static_cast<size_t>(got));
        console->debug_mid_line = chunk[got - 1] != '\n';
        if(!console->debug_mid_line)
            flush_held_lines(console);
        for(auto it = console->log_clients.begin(); it != console->log_clients.end();) {
            if(board_io_write_all(*it, chunk, static_cast<size_t>(got))) {
                ++it;
            } else {
                it = console->log_clients.erase(it);
            }
        }
    }
    ::close(fd);
    // A run that ended within a line ends that line.
    std::lock_guard<std::mutex> guard(console->mutex);
    if(console->debug_mid_line)
        board_io_write_all(STDOUT_FILENO, "\n", 1);
    console->debug_mid_line = false;
    flush_held_lines(console);
}

void launcher_console_pump_lines(LauncherConsole* console, int fd) {
    std::string pending;
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(got));
        const size_t end = pending.rfind('\n');
        if(end == std::string::npos)
            continue;
        launcher_console_put_line(console, pending.substr(0, end + 1));
        pending.erase(0, end + 1);
    }
    if(!pending.empty())
        launcher_console_put_line(console, pending + "\n");
    ::close(fd);
}

bool launcher_console_follow(LauncherConsole* console, int fd, const std::string& reply) {
    std::lock_guard<std::mutex> guard(console->mutex);
    if(!board_io_write_all(fd, reply))
        return false;
    console->log_clients.push_back(fd);
    return true;
}

void launcher_console_unfollow(LauncherConsole* console, int fd) {
    std::lock_guard<std::mutex> guard(console->mutex);
    console->log_clients.remove(fd);
}

bool launcher_console_reply(LauncherConsole* console, int fd, const std::string& text) {
    std::lock_guard<std::mutex> guard(console->mutex);
    return board_io_write_all(fd, text);
}
