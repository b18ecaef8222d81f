// The socket interface over kernel datagram sockets of the device's own
// network. Only descriptors handed out here are accepted, so a stray
// number never reaches one of the process's other files.
#include "lwip/sockets.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace {

std::mutex& sockets_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::set<int>& sockets() {
    static auto* set = new std::set<int>;
    return *set;
}

bool socket_known(int s) {
    std::lock_guard<std::mutex> lock(sockets_mutex());
    return sockets().count(s) != 0;
}

} // namespace

extern "C" {

int lwip_socket(int domain, int type, int protocol) {
    if(domain != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if(type != SOCK_DGRAM || (protocol != 0 && protocol != IPPROTO_UDP)) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if(fd < 0)
        return -1;
    // The device's stack never holds a sender long for buffer room: a
    // send that would wait past this fails, and the caller's join is bounded.
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::lock_guard<std::mutex> lock(sockets_mutex());
    sockets().insert(fd);
    return fd;
}

ssize_t lwip_sendto(int s, const void* data, size_t size, int flags, const struct sockaddr* to,
                    socklen_t tolen) {
    if(!socket_known(s)) {
        errno = EBADF;
        return -1;
    }
    if(to == nullptr || tolen < sizeof(sockaddr_in) || to->sa_family != AF_INET) {
        errno = EINVAL;
        return -1;
    }
    return ::sendto(s, data, size, flags | MSG_NOSIGNAL, to, tolen);
}

int lwip_close(int s) {
    {
        std::lock_guard<std::mutex> lock(sockets_mutex());
        if(sockets().erase(s) == 0) {
            errno = EBADF;
            return -1;
        }
    }
    return ::close(s);
}

} // extern "C"
