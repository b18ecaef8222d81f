// orlume_board_ctl: the small client of the launcher's control interface.
//
//   orlume_board_ctl [--board-dir DIR | --socket PATH] [command words...]
//
// With a command it prints the reply and exits 0 for "ok", 1 for "error".
// "log" prints the debug port until interrupted. Without a command it reads
// commands from standard input, one per line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connect_to(const std::string& path) {
    sockaddr_un address{};
    // The path needs room for its terminator in sun_path. A longer one is refused rather than cut,
    // as a cut path would name another socket.
    if(path.size() >= sizeof(address.sun_path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if(fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_line(int fd, const std::string& line) {
    const std::string data = line + "\n";
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from the first unsent byte and
    // repeats an interrupted call.
    while(done < data.size()) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if(put < 0 && errno == EINTR) continue;
        if(put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    for(;;) {
        // Reading one byte at a time leaves everything after the newline in the socket. This
        // matters for "log", where follow reads the debug bytes from the same descriptor.
        const ssize_t got = ::read(fd, &c, 1);
        if(got < 0 && errno == EINTR) continue;
        if(got <= 0) return false;
        if(c == '\n') return true;
        line.push_back(c);
    }
}

int follow(int fd) {
    char chunk[4096];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR) continue;
        // The end of the connection, or a read error, ends the following with exit code 0.
        if(got <= 0) return 0;
        std::fwrite(chunk, 1, static_cast<size_t>(got), stdout);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string socket_path = "board/control.sock";
    std::string command;
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if(arg == "--board-dir" && i + 1 < argc) {
            socket_path = std::string(argv[++i]) + "/control.sock";
        } else if(arg == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else {
            // Words are joined by single spaces, so the two arguments power and off are sent as
            // "power off".
            if(!command.empty()) command += " ";
            command += arg;
        }
    }
    const int fd = connect_to(socket_path);
    if(fd < 0) {
        std::fprintf(stderr, "orlume_board_ctl: cannot connect to %s\n", socket_path.c_str());
        // Exit code 2 means no connection or no reply, as distinct from the 1 of an "error" reply.
        return 2;
    }
    std::string reply;
    if(!command.empty()) {
        if(!send_line(fd, command) || !read_line(fd, reply)) {
            std::fprintf(stderr, "orlume_board_ctl: no reply\n");
            return 2;
        }
        std::puts(reply.c_str());
        if(command == "log" && reply.rfind("ok", 0) == 0) return follow(fd);
        return reply.rfind("ok", 0) == 0 ? 0 : 1;
    }
    std::string line;
    while(std::getline(std::cin, line)) {
        // The launcher sends no reply to an empty line, so waiting for one would block.
        if(line.empty()) continue;
        if(!send_line(fd, line) || !read_line(fd, reply)) return 2;
        std::puts(reply.c_str());
        // Flushed after each reply so that a program reading through a pipe gets it at once.
        std::fflush(stdout);
        if(line == "log" && reply.rfind("ok", 0) == 0) return follow(fd);
    }
    return 0;
}
