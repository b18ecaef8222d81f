// The launcher's relay into the device's network, here against a server in
// the test's own network: what it sets on its sockets and what it carries.
#include "launcher_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binds to port 0 on loopback, so the kernel picks a free port, which getsockname then reads back
// into *port. The caller owns the returned descriptor.
int listen_any(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // From here on the kernel completes connections by itself, so a client may connect before any
    // thread calls accept.
    EXPECT_EQ(::listen(fd, 128), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Returns once the kernel has queued the connection, which does not prove that the other side has
// accepted it. The caller closes the descriptor.
int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    return fd;
}

// Reads until the peer ends its sending side. An error ends the text in the same way, so callers
// must compare the content to notice a broken connection.
std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    for(;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if(got <= 0)
            return text;
        text.append(chunk, static_cast<size_t>(got));
    }
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer a
// failed assertion here instead of a SIGPIPE that would end the whole test process.
void send_all(int fd, const std::string& data) {
    size_t done = 0;
    while(done < data.size()) {
        const ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(w, 0);
        done += static_cast<size_t>(w);
    }
}

// Byte i is (131 * i + 7 * seed) mod 256; seed 2 starts 14, 145, 20. As 131 is odd, all 256 values
// pass before the run repeats, so lost or swapped bytes show up, and different small seeds start
// at different values.
std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for(size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return data;
}

// The device: every connection gets back what it sends as it comes, and is
// closed after the sender's half-close.
class EchoDevice {
  public:
    // The listener is opened before the thread starts, so port() is valid as soon as the
    // constructor returns.
    EchoDevice() {
        listener_ = listen_any(&port_);
        thread_ = std::thread([this] {
            for(;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if(fd < 0)
                    return;
                // Each connection has its own thread, so a slow one does not hold up the others.
                // It takes fd by value and touches no member, which lets it run on detached after
                // the device is gone.
                std::thread([fd] {
                    char chunk[16384];
                    ssize_t got = 0;
                    while((got = ::recv(fd, chunk, sizeof(chunk), 0)) > 0)
                        send_all(fd, std::string(chunk, static_cast<size_t>(got)));
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~EchoDevice() {
        ::shutdown(listener_, SHUT_RDWR);
        // The shutdown before this wakes the blocked accept4 with an error, which ends the loop.
        // The descriptor is closed only after the join, so its number cannot be reused while the
        // thread still accepts on it.
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const {
        return port_;
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Runs the relay in a thread of the test process, between clients made by the tests and an echoing
// device. Sharing the process is what lets accepted_sockets() find the relay's own descriptors.
class LauncherRelayTest : public testing::Test {
  protected:
    void SetUp() override {
        listener_ = listen_any(&relay_port_);
        relay_ = std::thread(
            [this] { launcher_relay_serve(listener_, -1, device_.port(), LAUNCHER_RELAY_LOOPS); });
    }
    void TearDown() override {
        ::shutdown(listener_, SHUT_RDWR);
        // Returns only if the relay stops serving once its listener is shut down, so a relay that
        // ignores this hangs here.
        relay_.join();
        ::close(listener_);
    }
    // The relay's accepted sockets: those of this process on the relay's
    // port that are not its listener.
    std::vector<int> accepted_sockets() const {
        std::vector<int> found;
        DIR* dir = ::opendir("/proc/self/fd");
        while(dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            sockaddr_in sa{};
            socklen_t len = sizeof(sa);
            int listening = 0;
            socklen_t optlen = sizeof(listening);
            // An accepted socket shares the listener's local port, while the client's end has a
            // port of its own and is passed over. SO_ACCEPTCONN then rules out the listener. Names
            // with a dot go first because atoi would turn them into descriptor 0, and the
            // directory's own descriptor is skipped.
            if(entry->d_name[0] == '.' || fd == ::dirfd(dir) ||
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
               sa.sin_family != AF_INET || ntohs(sa.sin_port) != relay_port_ ||
               ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening)
                continue;
            found.push_back(fd);
        }
        ::closedir(dir);
        return found;
    }

    // Built together with the fixture, so its port is known before SetUp starts the relay.
    EchoDevice device_;
    int listener_ = -1;
    uint16_t relay_port_ = 0;
    std::thread relay_;
};

TEST_F(LauncherRelayTest, TheClientsSocketSendsSmallWritesAtOnce) {
    const int client = connect_to(relay_port_);
    // The relay has accepted once a byte comes back through the device.
    send_all(client, "x");
    char byte = 0;
    ASSERT_EQ(::recv(client, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    const std::vector<int> accepted = accepted_sockets();
    // One client means one match; it has to be still open, or the relay may have closed its side
    // already.
    ASSERT_EQ(accepted.size(), 1U);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    // The option belongs to a single socket, so it is read on the relay's end; the client's own
    // socket would say nothing about it.
    ASSERT_EQ(::getsockopt(accepted[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    ::close(client);
}

// Many clients at once, each with more than a buffer's worth both ways and
// a half-close that the device answers: every byte comes back in order.
TEST_F(LauncherRelayTest, ManyClientsAtOnceEachGetTheirOwnBytesWhole) {
    constexpr int kClients = 24;
    std::vector<std::thread> threads;
    std::atomic<int> whole{0};
    for(int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // Both length and content depend on i, from 300000 to 323000 bytes, so streams mixed
            // up between clients cannot compare equal. i is captured by value because the loop
            // goes on changing it.
            const std::string data = pattern(300000 + static_cast<size_t>(i) * 1000, i);
            const int client = connect_to(relay_port_);
            // Writing needs its own thread: if the client sent everything before reading, the echo
            // could fill the buffers both ways and every side would wait.
            std::thread writer([&] {
                send_all(client, data);
                ::shutdown(client, SHUT_WR);
            });
            const std::string got = read_all(client);
            // The writer uses client and data by reference, so it has to end before either goes
            // away.
            writer.join();
            if(got == data)
                whole++;
            ::close(client);
        });
    }
    for(std::thread& t : threads)
        t.join();
    EXPECT_EQ(whole.load(), kClients);
}

// A client that comes before the device listens is carried once it does.
TEST(LauncherRelayRetry, AClientWaitsForTheDeviceToListen) {
    uint16_t device_port = 0;
    // Binding and closing again is a way to learn a port number that nobody is likely to use when
    // the device opens later.
    const int reserved = listen_any(&device_port);
    ::close(reserved); // the port is free, nobody listens
    uint16_t relay_port = 0;
    const int listener = listen_any(&relay_port);
    std::thread relay([&] { launcher_relay_serve(listener, -1, device_port, 1); });
    const int client = connect_to(relay_port);
    // Sent and half-closed while no device exists, so the relay has to hold on to both the bytes
    // and the end of the stream.
    send_all(client, "early");
    ::shutdown(client, SHUT_WR);

    const int device = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(device, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(device_port);
    ASSERT_EQ(::bind(device, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(device, 4), 0);
    // Blocks until the relay tries the device's port again; a relay that gave up after the first
    // refusal would leave the test waiting here.
    const int served = ::accept4(device, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(served, 0);
    // read_all returns only at the end of the stream, so this also shows that the client's
    // half-close was passed on.
    EXPECT_EQ(read_all(served), "early");
    send_all(served, "late");
    ::close(served);
    EXPECT_EQ(read_all(client), "late");
    ::close(client);
    ::close(device);
    ::shutdown(listener, SHUT_RDWR);
    relay.join();
    ::close(listener);
}

} // namespace
