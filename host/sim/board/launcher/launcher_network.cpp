// The device's network. As root the firmware gets a network namespace with
// the interfaces WL (Wi-Fi, whose frames the firmware carries over the
// co-processor) and EX (USB, whose frames the firmware carries over the
// cable EXcable, whose peer is an interface of the host), and
// the access point gets one of its own with dnsmasq; each namespace is held
// by a small child that lives as long as the launcher. Without root the
// same namespaces live in a user namespace of their own, where the launcher
// is root, with the cable's host end in a third one (the USB host); ports on loopback
// lead in. Otherwise the firmware stays on the host's loopback.
#include "launcher_network.h"
#include "launcher_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct LauncherNetwork {
    LauncherConsole* console = nullptr;
    char mode = 'c';
    pid_t user_holder = -1; // mode b
    pid_t device_holder = -1;
    pid_t access_point_holder = -1;
    pid_t usb_host_holder = -1; // mode b
    pid_t dnsmasq = -1;
    int device_fd = -1;
    int access_point_fd = -1;
    int usb_host_fd = -1;
    std::string usb_host_interface;
    std::vector<pid_t> relays; // mode b: one process per forwarded port
    std::vector<int> listeners;
};

namespace {

constexpr const char* kAirInterface = "air";
constexpr const char* kAccessPointInterface = "ap";
constexpr const char* kAccessPointAddress = "192.168.77.1/24";
constexpr const char* kDhcpRange = "192.168.77.100,192.168.77.199,255.255.255.0,12h";
constexpr const char* kUsbHostInterface = "usbhost";
// The device's end of the USB cable, read and written by the board's USB
// controller model; the host's end is its veth peer.
constexpr const char* kCableInterface = "EXcable";
constexpr uint16_t kIperfPort = 5001;

// Mode b: the user namespace every other one belongs to. A forked child
// enters it before any of them, and is then root there.
int user_namespace_fd = -1;

bool enter(int netns_fd) {
    if(user_namespace_fd >= 0 && ::setns(user_namespace_fd, CLONE_NEWUSER) != 0)
        return false;
    return netns_fd < 0 || ::setns(netns_fd, CLONE_NEWNET) == 0;
}

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if(fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A child that makes a namespace with `make` and holds it until the
// launcher ends; -1 when it could not.
pid_t hold_child(const std::function<bool()>& make) {
    int ready[2];
    if(::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if(pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if(::getppid() != parent)
            ::_exit(0);
        const char answer = make() ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        for(;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    if(pid < 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1') {
        ::close(ready[0]);
        if(pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    ::close(ready[0]);
    return pid;
}

// A new user namespace, mapping this user to its root.
pid_t hold_user_namespace() {
    const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
    return hold_child([&] {
        return ::unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
               write_file("/proc/self/uid_map", uid_map) &&
               write_file("/proc/self/gid_map", gid_map);
    });
}

// A new network namespace (inside the user namespace in mode b).
pid_t hold_namespace() {
    return hold_child([] { return enter(-1) && ::unshare(CLONE_NEWNET) == 0; });
}

int run(const std::vector<std::string>& args, int netns_fd = -1) {
    std::vector<char*> argv;
    for(const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if(pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if(!enter(netns_fd))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if(pid < 0)
        return -1;
    int status = 0;
    while(::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whole frames on the access point's side too: the co-processor reads them
// from a packet socket, which sees what the offloads would leave undone.
// (A child of its own: a thread of this process cannot enter a user
// namespace.)
void offloads_off_in(int netns_fd, const std::vector<std::string>& names) {
    const pid_t pid = ::fork();
    if(pid < 0)
        return;
    if(pid > 0) {
        while(::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return;
    }
    {
        if(!enter(netns_fd))
            ::_exit(126);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for(const auto& name : names) {
            for(uint32_t command :
                {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO, ETHTOOL_SSG, ETHTOOL_STXCSUM}) {
                ifreq ifr{};
                std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
                ethtool_value value{};
                value.cmd = command;
                ifr.ifr_data = reinterpret_cast<char*>(&value);
                ::ioctl(fd, SIOCETHTOOL, &ifr);
            }
        }
        ::_exit(0);
    }
}

pid_t start_dnsmasq(const LauncherOptions& options, int netns_fd) {
    const std::string leases = "--dhcp-leasefile=" + options.board_dir + "/access-point.leases";
    const std::string log = "--log-facility=" + options.board_dir + "/access-point.log";
    // "--group=" keeps the group it has: in a user namespace none can be set,
    // and as root a change of group would clear the parent-death signal, so a
    // killed launcher would leave it running.
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=0",
                                     "--interface=" + std::string(kAccessPointInterface),
                                     "--bind-interfaces",
                                     "--dhcp-range=" + std::string(kDhcpRange),
                                     "--no-ping",
                                     "--log-dhcp",
                                     leases,
                                     log,
                                     "--pid-file=",
                                     "--user=root",
                                     "--group="};
    std::vector<char*> argv;
    for(auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if(pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if(::getppid() != parent)
            ::_exit(0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if(!enter(netns_fd))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

std::string ns_path(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/ns/net";
}

bool start_root_mode(LauncherNetwork* network, const LauncherOptions& options) {
    network->device_holder = hold_namespace();
    network->access_point_holder = hold_namespace();
    if(network->device_holder < 0 || network->access_point_holder < 0)
        return false;
    network->device_fd = ::open(ns_path(network->device_holder).c_str(), O_RDONLY | O_CLOEXEC);
    network->access_point_fd =
        ::open(ns_path(network->access_point_holder).c_str(), O_RDONLY | O_CLOEXEC);
    if(network->device_fd < 0 || network->access_point_fd < 0)
        return false;
    const std::string device = std::to_string(network->device_holder);
    const std::string access_point = std::to_string(network->access_point_holder);
    network->usb_host_interface = "orlume" + std::to_string(::getpid() % 10000000);
    const bool ok =
        run({"ip", "link", "add", "WL", "netns", device, "type", "veth", "peer", "name", "WLlink",
             "netns", device}) == 0 &&
        run({"ip", "link", "add", "EX", "netns", device, "type", "veth", "peer", "name", "EXlink",
             "netns", device}) == 0 &&
        run({"ip", "link", "add", kCableInterface, "netns", device, "type", "veth", "peer", "name",
             network->usb_host_interface}) == 0 &&
        run({"ip", "link", "add", kAirInterface, "netns", access_point, "type", "veth", "peer",
             "name", kAccessPointInterface, "netns", access_point}) == 0 &&
        run({"ip", "link", "set", network->usb_host_interface, "up"}) == 0 &&
        run({"ip", "link", "set", "lo", "up"}, network->device_fd) == 0 &&
        run({"ip", "link", "set", "lo", "up"}, network->access_point_fd) == 0 &&
        run({"ip", "addr", "add", kAccessPointAddress, "dev", kAccessPointInterface},
            network->access_point_fd) == 0 &&
        run({"ip", "link", "set", kAccessPointInterface, "up"}, network->access_point_fd) == 0 &&
        run({"ip", "link", "set", kAirInterface, "up"}, network->access_point_fd) == 0;
    if(!ok)
        return false;
    offloads_off_in(network->access_point_fd, {kAirInterface, kAccessPointInterface});
    offloads_off_in(-1, {network->usb_host_interface});
    offloads_off_in(network->device_fd, {kCableInterface});
    network->dnsmasq = start_dnsmasq(options, network->access_point_fd);
    return true;
}

// Mode b: the same namespaces inside a user namespace; the cable's host end lives in
// a namespace of its own, as the host computer cannot reach any of them.
bool start_user_mode(LauncherNetwork* network, const LauncherOptions& options) {
    network->user_holder = hold_user_namespace();
    if(network->user_holder < 0)
        return false;
    user_namespace_fd =
        ::open(("/proc/" + std::to_string(network->user_holder) + "/ns/user").c_str(),
               O_RDONLY | O_CLOEXEC);
    if(user_namespace_fd < 0)
        return false;
    network->device_holder = hold_namespace();
    network->access_point_holder = hold_namespace();
    network->usb_host_holder = hold_namespace();
    if(network->device_holder < 0 || network->access_point_holder < 0 ||
       network->usb_host_holder < 0)
        return false;
    network->device_fd = ::open(ns_path(network->device_holder).c_str(), O_RDONLY | O_CLOEXEC);
    network->access_point_fd =
        ::open(ns_path(network->access_point_holder).c_str(), O_RDONLY | O_CLOEXEC);
    network->usb_host_fd = ::open(ns_path(network->usb_host_holder).c_str(), O_RDONLY | O_CLOEXEC);
    if(network->device_fd < 0 || network->access_point_fd < 0 || network->usb_host_fd < 0)
        return false;
    // Without the host's namespace every link is made inside one of ours.
    const int device = network->device_fd;
    const int access_point = network->access_point_fd;
    const int usb_host = network->usb_host_fd;
    const std::string usb_host_pid = std::to_string(network->usb_host_holder);
    network->usb_host_interface = kUsbHostInterface;
    const bool ok =
        run({"ip", "link", "add", "WL", "type", "veth", "peer", "name", "WLlink"}, device) == 0 &&
        run({"ip", "link", "add", "EX", "type", "veth", "peer", "name", "EXlink"}, device) == 0 &&
        run({"ip", "link", "add", kCableInterface, "type", "veth", "peer", "name",
             kUsbHostInterface, "netns", usb_host_pid},
            device) == 0 &&
        run({"ip", "link", "add", kAirInterface, "type", "veth", "peer", "name",
             kAccessPointInterface},
            access_point) == 0 &&
        run({"ip", "link", "set", "lo", "up"}, device) == 0 &&
        run({"ip", "link", "set", "lo", "up"}, access_point) == 0 &&
        run({"ip", "link", "set", "lo", "up"}, usb_host) == 0 &&
        run({"ip", "link", "set", kUsbHostInterface, "up"}, usb_host) == 0 &&
        run({"ip", "addr", "add", kAccessPointAddress, "dev", kAccessPointInterface},
            access_point) == 0 &&
        run({"ip", "link", "set", kAccessPointInterface, "up"}, access_point) == 0 &&
        run({"ip", "link", "set", kAirInterface, "up"}, access_point) == 0;
    if(!ok)
        return false;
    offloads_off_in(access_point, {kAirInterface, kAccessPointInterface});
    offloads_off_in(usb_host, {kUsbHostInterface});
    offloads_off_in(device, {kCableInterface});
    network->dnsmasq = start_dnsmasq(options, access_point);
    return true;
}

void end_child(pid_t& pid) {
    if(pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    while(::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

void close_fd(int& fd) {
    if(fd >= 0)
        ::close(fd);
    fd = -1;
}

void tear_down(LauncherNetwork* network) {
    for(pid_t& relay : network->relays)
        end_child(relay);
    network->relays.clear();
    for(int& listener : network->listeners)
        close_fd(listener);
    network->listeners.clear();
    end_child(network->dnsmasq);
    close_fd(network->device_fd);
    close_fd(network->access_point_fd);
    close_fd(network->usb_host_fd);
    end_child(network->device_holder);
    end_child(network->access_point_holder);
    end_child(network->usb_host_holder);
    close_fd(user_namespace_fd);
    end_child(network->user_holder);
    if(network->mode == 'b' || network->usb_host_interface == kUsbHostInterface)
        return; // gone with its namespace
    // The host's end of the cable goes with the device's namespace.
    if(!network->usb_host_interface.empty() &&
       ::if_nametoindex(network->usb_host_interface.c_str()) != 0)
        run({"ip", "link", "del", network->usb_host_interface});
}

// Mode b: a process already inside the device's network, since no thread
// of the launcher can enter it. It uses nothing of the launcher's but the
// listener.
pid_t start_relay_process(int listener, int netns_fd, int port) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if(pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if(::getppid() != parent || !enter(netns_fd))
        ::_exit(126);
    ::signal(SIGPIPE, SIG_IGN);
    // A child forked from the launcher's threads starts none of its own.
    launcher_relay_serve(listener, -1, port, 1);
    ::_exit(0);
}

int listen_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 32) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The device's iperf port on loopback: its own number, or one the kernel
// picks when that is taken.
void forward_iperf(LauncherNetwork* network) {
    int listener = listen_loopback(kIperfPort);
    if(listener < 0)
        listener = listen_loopback(0);
    if(listener < 0) {
        launcher_console_say(network->console, "cannot listen for iperf on 127.0.0.1");
        return;
    }
    network->listeners.push_back(listener);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    launcher_network_relay(network, listener, kIperfPort);
    launcher_console_say(network->console,
                         "iperf on tcp 127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));
}

} // namespace

bool launcher_network_enter(int netns_fd) {
    return enter(netns_fd);
}

LauncherNetwork* launcher_network_start(const LauncherOptions& options, LauncherConsole* console) {
    auto* network = new LauncherNetwork();
    network->console = console;
    if(::geteuid() == 0 && options.network_mode != 'c') {
        if(start_root_mode(network, options)) {
            network->mode = 'a';
            launcher_console_say(
                console, "network mode a (root): device netns " + ns_path(network->device_holder) +
                             ", access point netns " + ns_path(network->access_point_holder) +
                             ", USB host interface " + network->usb_host_interface);
            return network;
        }
        tear_down(network);
    } else if(options.network_mode != 'c' && start_user_mode(network, options)) {
        network->mode = 'b';
        launcher_console_say(console,
                             "network mode b (user namespace): device netns " +
                                 ns_path(network->device_holder) + ", access point netns " +
                                 ns_path(network->access_point_holder) + ", USB host netns " +
                                 ns_path(network->usb_host_holder) + ", user namespace /proc/" +
                                 std::to_string(network->user_holder) + "/ns/user");
        forward_iperf(network);
        return network;
    } else {
        tear_down(network);
    }
    network->mode = 'c';
    launcher_console_say(console, "network mode c (loopback): no frame path, a Wi-Fi connect "
                                  "times out in DHCP");
    return network;
}

void launcher_network_stop(LauncherNetwork* network) {
    if(network == nullptr)
        return;
    tear_down(network);
    delete network;
}

int launcher_network_device_fd(const LauncherNetwork* network) {
    return network != nullptr ? network->device_fd : -1;
}

int launcher_network_access_point_fd(const LauncherNetwork* network) {
    return network != nullptr ? network->access_point_fd : -1;
}

const char* launcher_network_air_interface(void) {
    return kAirInterface;
}

void launcher_network_relay(LauncherNetwork* network, int listener, int port) {
    if(network == nullptr || network->device_fd < 0 || listener < 0)
        return;
    const int netns_fd = network->device_fd;
    if(network->mode == 'b') {
        const pid_t relay = start_relay_process(listener, netns_fd, port);
        if(relay > 0)
            network->relays.push_back(relay);
        return;
    }
    std::thread(launcher_relay_serve, listener, netns_fd, port, LAUNCHER_RELAY_LOOPS).detach();
}
