// The wire's start in the firmware process, as the launcher starts it: the
// program runs itself again with the co-processor's socket named, so that
// the wire's constructor sees it, and then plays the firmware's first steps
// against a listener of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host_wire.h"
#include "mcu_bus.h"
#include "mcu_gpio.h"
#include "mcu_uart.h"
#include "mivo_hal_host.h"
#include "wait_until.h"

namespace {

constexpr unsigned port_a = 0;
constexpr unsigned reset_pin = 4;
constexpr uint8_t reset_line_id = 1;
constexpr unsigned debug_port = 5;

int listen_at(const char* path) {
    ::unlink(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
}

// Levels the peer was told for a line, in order, read until `count` came
// or the case's limit is near.
std::vector<int> line_levels(int fd, uint8_t line, size_t count) {
    std::vector<int> levels;
    std::string in;
    mivo_test::wait_until([&] {
        pollfd p{fd, POLLIN, 0};
        if(::poll(&p, 1, 10) == 1) {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if(n > 0)
                in.append(buf, static_cast<size_t>(n));
        }
        while(in.size() >= 4) {
            const size_t size = static_cast<uint8_t>(in[2]) | (static_cast<uint8_t>(in[3]) << 8);
            if(in.size() < 4 + size)
                break;
            if(in[0] == 'P' && size == 2 && static_cast<uint8_t>(in[4]) == line)
                levels.push_back(in[5]);
            in.erase(0, 4 + size);
        }
        return levels.size() >= count;
    });
    return levels;
}

TEST(WireStartup, AResetPulseBeforeTheDebugPortIsUpReachesThePeer) {
    const char* path = std::getenv(HOST_WIRE_SOCKET_ENV);
    ASSERT_NE(path, nullptr);
    const int listener = listen_at(path);

    // The firmware's main(): the board's chips first, then its code, which
    // may pulse the co-processor's reset before it brings up a serial port.
    mivo_hal_host_board_attach();
    mcu_gpio_write(port_a, reset_pin, true);
    mcu_gpio_set_mode(port_a, reset_pin, McuGpioModeOutput);
    mcu_gpio_write(port_a, reset_pin, false);
    mcu_gpio_write(port_a, reset_pin, true);
    mcu_gpio_set_mode(port_a, reset_pin, McuGpioModeAnalog);
    mcu_bus_lock();
    mcu_uart(debug_port)->enabled = true;
    mcu_bus_unlock();

    const int fd = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // The pull-up's level, then the pulse.
    EXPECT_EQ(line_levels(fd, reset_line_id, 3), (std::vector<int>{1, 0, 1}));
    host_wire_stop();
    ::close(fd);
    ::close(listener);
    ::unlink(path);
}

} // namespace

int main(int argc, char** argv) {
    if(std::getenv(HOST_WIRE_SOCKET_ENV) == nullptr) {
        const std::string path = "/tmp/orlume-wire-startup-" + std::to_string(::getpid()) + ".sock";
        ::setenv(HOST_WIRE_SOCKET_ENV, path.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
