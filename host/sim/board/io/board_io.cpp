#include "launcher_io.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

bool launcher_io_write_all(int fd, const char* data, size_t size) {
    while(size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if(put < 0 && errno == EINTR)
            continue;
        if(put <= 0) {
            // Not a socket (standard output): plain write.
            const ssize_t plain = ::write(fd, data, size);
            if(plain <= 0)
                return false;
            data += plain;
            size -= static_cast<size_t>(plain);
            continue;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool launcher_io_write_all(int fd, const std::string& text) {
    return launcher_io_write_all(fd, text.data(), text.size());
}

int launcher_io_connect_unix(const std::string& path) {
    sockaddr_un address{};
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

int launcher_io_listen_unix(const std::string& path, int backlog) {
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

bool launcher_io_is_socket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
