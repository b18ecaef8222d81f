// The USB cable's data path on a veth pair of the test's own network (as
// root): the controller model's end "EXcable" carries frames only while the
// host has the device configured and the bus runs, and its thread takes the
// error a link going down leaves on its socket and sleeps again, never
// spinning on it. The device is a small control handler of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mcu_usb.h"
#include "wait_until.h"

namespace {

bool own_network = false;
// Passes a thread makes to take a condition and go back to sleep; one that
// spins makes thousands before the wait for its sleep gives up.
constexpr uint32_t kFewPasses = 12;

using Bytes = std::vector<uint8_t>;

int run_ip(std::vector<const char*> args) {
    args.insert(args.begin(), "ip");
    args.push_back(nullptr);
    const pid_t pid = fork();
    if(pid == 0) {
        execvp("ip", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string cable_task() {
    std::string found;
    DIR* dir = opendir("/proc/self/task");
    if(dir == nullptr)
        return found;
    while(dirent* entry = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if(std::getline(comm, name) && name == "UsbCable") {
            found = task;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool asleep_in_poll(const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string line;
    if(!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return false;
    const char state = line[line.rfind(')') + 2];
    std::ifstream syscall_file(task + "/syscall");
    long number = -1;
    if(!(syscall_file >> number))
        return false;
#ifdef SYS_poll
    const bool in_poll = number == SYS_poll || number == SYS_ppoll;
#else
    const bool in_poll = number == SYS_ppoll;
#endif
    return state == 'S' && in_poll;
}

bool running(const char* name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
    close(fd);
    return up;
}

// The least a device answers: a device and a configuration descriptor,
// its address and configuration 1; every other request stalls.
int device_control(const uint8_t setup[8], uint8_t* data, uint16_t size, void*) {
    static const uint8_t device[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x09,
                                       0x12, 0x13, 0x62, 0x01, 0x01, 0, 0, 0,  1};
    static const uint8_t configuration[9] = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    const uint8_t type = setup[3];
    if(setup[0] == 0x80 && setup[1] == 6 && (type == 1 || type == 2)) {
        const uint8_t* d = type == 1 ? device : configuration;
        const size_t length = type == 1 ? sizeof(device) : sizeof(configuration);
        const size_t n = length < size ? length : size;
        std::memcpy(data, d, n);
        return static_cast<int>(n);
    }
    if(setup[0] == 0 && (setup[1] == 5 || setup[1] == 9))
        return 0;
    return -1;
}

int host_socket() {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("EXhost"));
    bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
    return fd;
}

Bytes frame_of(uint8_t mark) {
    Bytes frame(60, mark);
    std::memset(frame.data(), 0xFF, 6); // broadcast
    frame[12] = 0x88;                   // a local experimental type
    frame[13] = 0xB5;
    return frame;
}

// The device takes the host's frame marked `mark` (others the kernel sends
// are passed over).
bool device_gets(int host, uint8_t mark) {
    const Bytes frame = frame_of(mark);
    if(send(host, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
        return false;
    return mivo_test::wait_until([&] {
        uint8_t got[1600];
        const size_t size = mcu_usb_take_frame(got, sizeof(got));
        return size == frame.size() && std::memcmp(got, frame.data(), size) == 0;
    });
}

bool host_gets(int host, uint8_t mark) {
    const Bytes frame = frame_of(mark);
    if(!mcu_usb_send_frame(frame.data(), frame.size()))
        return false;
    for(;;) {
        uint8_t got[1600];
        const ssize_t size = recv(host, got, sizeof(got), 0);
        if(size < 0)
            return false;
        if(static_cast<size_t>(size) == frame.size() && std::memcmp(got, frame.data(), 60) == 0)
            return true;
    }
}

class UsbCableLink : public ::testing::Test {
  protected:
    void expect_sleeps(const char* when) {
        if(task_.empty())
            ASSERT_TRUE(mivo_test::wait_until([&] { return !(task_ = cable_task()).empty(); }));
        const uint32_t before = mcu_usb_link_passes();
        ASSERT_TRUE(mivo_test::wait_until([&] { return asleep_in_poll(task_); }))
            << when << ": the cable's thread never sleeps, " << mcu_usb_link_passes() - before
            << " passes";
        EXPECT_LE(mcu_usb_link_passes() - before, kFewPasses) << when;
    }
    std::string task_;
};

TEST_F(UsbCableLink, FramesCrossWhileConfiguredAndALinkDownIsTakenNotSpunOn) {
    if(!own_network)
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    ASSERT_EQ(run_ip({"link", "add", "EXcable", "type", "veth", "peer", "name", "EXhost"}), 0);
    ASSERT_EQ(run_ip({"link", "set", "EXhost", "up"}), 0);
    mcu_usb_reset_state();
    mcu_usb_link_start();
    // Not configured yet: the cable's end is down, its socket holds ENETDOWN.
    ASSERT_NO_FATAL_FAILURE(expect_sleeps("before the host configured the device"));
    EXPECT_FALSE(running("EXhost"));
    const int host = host_socket();
    ASSERT_GE(host, 0);
    timeval limit{static_cast<time_t>(mivo_test::case_limit_ms / 1000), 0};
    setsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    ASSERT_TRUE(mcu_usb_host_enumerate(device_control, nullptr));
    EXPECT_TRUE(mcu_usb_host_configured());
    ASSERT_TRUE(mivo_test::wait_until([] { return running("EXhost"); }));
    EXPECT_TRUE(device_gets(host, 1)) << "no frame of the host reached the device";
    EXPECT_TRUE(host_gets(host, 2)) << "no frame of the device reached the host";

    // Every suspension takes the link down, and its error with it.
    for(int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(mcu_usb_set_suspended(true));
        ASSERT_TRUE(mivo_test::wait_until([] { return !running("EXhost"); }));
        const Bytes frame = frame_of(3);
        EXPECT_FALSE(mcu_usb_send_frame(frame.data(), frame.size()));
        ASSERT_NO_FATAL_FAILURE(expect_sleeps("suspended"));
        ASSERT_TRUE(mcu_usb_set_suspended(false));
        ASSERT_TRUE(mivo_test::wait_until([] { return running("EXhost"); }));
        ASSERT_NO_FATAL_FAILURE(expect_sleeps("resumed"));
    }
    // The socket was kept: frames cross again.
    EXPECT_TRUE(device_gets(host, 4)) << "no frame after the bus came back";
    EXPECT_TRUE(host_gets(host, 5));

    // Unplugged, the host has lost the device until it enumerates it again.
    ASSERT_TRUE(mcu_usb_set_cable(false));
    EXPECT_FALSE(mcu_usb_host_configured());
    ASSERT_TRUE(mivo_test::wait_until([] { return !running("EXhost"); }));
    ASSERT_NO_FATAL_FAILURE(expect_sleeps("unplugged"));
    ASSERT_TRUE(mcu_usb_set_cable(true));
    ASSERT_NO_FATAL_FAILURE(expect_sleeps("plugged, not enumerated"));
    EXPECT_FALSE(running("EXhost"));
    close(host);
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread starts: every thread shares the namespace.
    own_network = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    if(own_network) {
        // No IPv6, whose solicitations would wake the cable's thread.
        std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
