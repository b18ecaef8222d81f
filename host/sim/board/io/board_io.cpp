/*
 * Writes whole buffers to any descriptor and opens UNIX stream sockets by path. Both socket
 * openers refuse a path that does not fit the address, then hand the caller a descriptor it must
 * close, or -1 with nothing left open. The string and line writers both end in the one loop that
 * deals with short writes.
 */
#include "board_io.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

bool board_io_write_all(int fd, const char* data, size_t size) {
    // Learned from the first send and kept for the call, so later rounds on a pipe go straight to
    // write.
    bool socket = true;
    while(size > 0) {
        ssize_t put = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if(put < 0 && socket && errno == ENOTSOCK) {
            // Standard output or a pipe. Only then: a plain write to a
            // socket whose peer left would raise SIGPIPE.
            socket = false;
            continue;
        }
        if(put < 0 && errno == EINTR)
            continue;
        if(put <= 0)
            return false;
        // A short write moves on by what was taken: of 10 bytes with 6 taken, the next round sends
        // the last 4.
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool board_io_write_all(int fd, const std::string& text) {
    return board_io_write_all(fd, text.data(), text.size());
}

bool board_io_send_line(int fd, const std::string& line) {
    return board_io_write_all(fd, line + "\n");
}

int board_io_connect_unix(const std::string& path) {
    sockaddr_un address{};
    // The terminator needs room too: with a 108-byte field, 107 characters pass and 108 are
    // refused.
    if(path.size() >= sizeof(address.sun_path))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int board_io_listen_unix(const std::string& path, int backlog) {
    sockaddr_un address{};
    if(path.size() >= sizeof(address.sun_path))
        return -1;
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool board_io_is_socket(const std::string& path) {
    struct stat info {};
    // A missing path gives false, and a symbolic link is judged by its target.
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
