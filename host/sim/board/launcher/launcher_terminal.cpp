#include "launcher_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kInterrupt = 0x03;

struct termios saved;
volatile sig_atomic_t taken = 0;

void on_fatal_signal(int signal) {
    launcher_terminal_restore();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

void launcher_terminal_take(void (*on_interrupt)(void* context), void* context) {
    // Only where the person watches the output too: a launcher whose output
    // goes to a pipe (a test, a script) leaves the terminal alone.
    if(!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO) ||
       ::tcgetpgrp(STDIN_FILENO) != ::getpgrp())
        return;
    if(::tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    struct termios keys = saved;
    // Ctrl+C arrives as a byte; output keeps its line ends.
    keys.c_lflag &= static_cast<tcflag_t>(~(ISIG | ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    for(int signal : {SIGHUP, SIGQUIT, SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
        ::sigaction(signal, &action, nullptr);
    taken = 1;
    if(::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
        taken = 0;
        return;
    }
    std::atexit(launcher_terminal_restore);
    std::thread([on_interrupt, context] {
        for(;;) {
            char c;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if(got < 0 && errno == EINTR)
                continue;
            if(got <= 0)
                return;
            if(c == kInterrupt)
                on_interrupt(context);
        }
    }).detach();
}

void launcher_terminal_restore(void) {
    if(!taken)
        return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    taken = 0;
}
