// The stack's datagram sockets: what is sent arrives whole, what is not
// a UDP socket of this layer is refused without touching other files.
#include "lwip/sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// A kernel UDP receiver on loopback with a port of its own.
class UdpReceiver {
  public:
    UdpReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr_);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    }
    ~UdpReceiver() {
        ::close(fd_);
    }
    const sockaddr* addr() const {
        return reinterpret_cast<const sockaddr*>(&addr_);
    }
    // One datagram, waited for with a limit only a broken build reaches.
    std::vector<uint8_t> receive() {
        pollfd p{fd_, POLLIN, 0};
        if(::poll(&p, 1, 30000) != 1)
            return {};
        std::vector<uint8_t> data(4096);
        const ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }

  private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

TEST(LwipSockets, DatagramsArriveWholeAndInOrder) {
    UdpReceiver receiver;
    const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    for(size_t size : {size_t{1}, size_t{977}, size_t{1400}}) {
        std::vector<uint8_t> data(size);
        for(size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>((i + size) % 255);
        EXPECT_EQ(lwip_sendto(s, data.data(), size, 0, receiver.addr(), sizeof(sockaddr_in)),
                  static_cast<ssize_t>(size));
        EXPECT_EQ(receiver.receive(), data) << size;
    }
    EXPECT_EQ(lwip_close(s), 0);
}

TEST(LwipSockets, OnlyIpv4DatagramSocketsAreMade) {
    struct Case {
        int domain, type, protocol, error;
    };
    const Case cases[] = {
        {AF_INET6, SOCK_DGRAM, 0, EAFNOSUPPORT},
        {AF_UNIX, SOCK_DGRAM, 0, EAFNOSUPPORT},
        {AF_INET, SOCK_STREAM, 0, EPROTONOSUPPORT},
        {AF_INET, SOCK_DGRAM, IPPROTO_TCP, EPROTONOSUPPORT},
    };
    for(const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(lwip_socket(c.domain, c.type, c.protocol), -1) << c.domain << "/" << c.type;
        EXPECT_EQ(errno, c.error) << c.domain << "/" << c.type;
    }
    const int s = lwip_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(s, 0);
    EXPECT_EQ(lwip_close(s), 0);
}

TEST(LwipSockets, ForeignAndClosedDescriptorsAreRefused) {
    UdpReceiver receiver;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const uint8_t byte = 7;
    // A descriptor of the process that is no socket of this layer stays open.
    errno = 0;
    EXPECT_EQ(lwip_sendto(pipe_fds[1], &byte, 1, 0, receiver.addr(), sizeof(sockaddr_in)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(lwip_close(pipe_fds[1]), -1);
    EXPECT_EQ(::write(pipe_fds[1], &byte, 1), 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // No address, or one of the wrong family.
    errno = 0;
    EXPECT_EQ(lwip_sendto(s, &byte, 1, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    errno = 0;
    EXPECT_EQ(lwip_sendto(s, &byte, 1, 0, reinterpret_cast<sockaddr*>(&six), sizeof(six)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lwip_close(s), 0);
    // Once closed, the number is refused.
    errno = 0;
    EXPECT_EQ(lwip_sendto(s, &byte, 1, 0, receiver.addr(), sizeof(sockaddr_in)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(lwip_close(s), -1);
}

} // namespace
