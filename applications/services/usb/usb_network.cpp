/**
 * @file usb_network.cpp
 * The USB network's interface: added on the IP stack's worker with the
 * device's address; never the default interface. Its link follows the
 * USB library's bus state: up while a host has the device mounted and the
 * bus is not suspended. Its frames pass through usb_network_frames.cpp.
 */
#include "usb_network.h"
#include "usb_network_i.h"
#include "usb_network_settings.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "dhserver/dhserver.h"
#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/etharp.h"
#include "lwip/tcpip.h"
#include "mivo_hal_usb.h"
#include "mivo_hal_version.h"
#include "network.h"
#include "tusb.h"

#include <atomic>
#include <cstring>

namespace {

// Brings up the USB network interface and then runs the USB device loop. The service thread
// allocates the shared state and queues the setup onto the IP stack's worker, which adds the
// interface, DHCP server, mDNS and iperf server. Bus events arrive as library callbacks on the
// service thread and are posted to the same worker, which sets the link. The global pointer lets
// callbacks without a context find the state; it stays null until the setup has been queued.
constexpr uint16_t kUsbMtu = 1514;
constexpr uint32_t kLeaseSeconds = 86400;
constexpr uint16_t kDhcpPort = 67;
constexpr uint16_t kHttpPort = 80;
constexpr uint32_t kDhcpRetryMs = 1000;
constexpr uint8_t kRhport = 0;

// On the IP stack's worker: the link as the bus now is.
void usb_network_link_update(void* context) {
    auto* network = static_cast<UsbNetwork*>(context);
    if(network->netif == nullptr)
        return;
    if(tud_mounted() && !tud_suspended())
        netif_set_link_up(network->netif);
    else
        netif_set_link_down(network->netif);
}

void usb_network_bus_changed(void) {
    UsbNetwork* network = usb_network_current.load();
    if(network == nullptr)
        return;
    // Posting fails while the worker's queue is full. Giving up would leave the link at its old
    // state until another bus event, so this retries. The wait happens inside the library's task
    // call, where the service loop does not hold the stack's core lock that the worker needs.
    while(tcpip_callback(usb_network_link_update, network) != ERR_OK)
        mivo_delay_ms(10);
}

// Only hands the interrupt to the library; the resulting events are processed later by
// tud_task_ext in usb_srv.
void usb_network_isr(void* context) {
    MIVO_UNUSED(context);
    tud_int_handler(kRhport);
}

void usb_network_http_txt(struct mdns_service* service, void* userdata) {
    MIVO_UNUSED(userdata);
    static const char kPath[] = "path=/";
    // The length leaves out the terminator, which is not part of a TXT item.
    if(mdns_resp_add_service_txtitem(service, kPath, sizeof(kPath) - 1) != ERR_OK)
        MIVO_LOG_E("UsbNet", "mdns add service txt failed");
}

// Called from within netif_add, which has already stored the network pointer in state. The MAC
// therefore has to be set before the setup is queued.
err_t usb_network_netif_init(struct netif* netif) {
    auto* network = static_cast<UsbNetwork*>(netif->state);
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->mtu = kUsbMtu;
    netif->flags = NETIF_FLAG_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP |
                   NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = usb_network_link_output;
    netif->hwaddr_len = 6;
    std::memcpy(netif->hwaddr, network->mac, 6);
    return ERR_OK;
}

ip_addr_t to_ip(const UsbNetworkIp& ip) {
    ip_addr_t out;
    const uint8_t bytes[4] = {ip.a, ip.b, ip.c, ip.d};
    std::memcpy(&out.addr, bytes, 4);
    return out;
}

// Runs on the stack's worker because the interface and mDNS calls belong there. The interface
// comes first, since the DHCP and mDNS steps take it.
void usb_network_setup(void* context) {
    auto* network = static_cast<UsbNetwork*>(context);
    const ip_addr_t ip = to_ip(network->address.ip);
    const ip_addr_t mask = to_ip(network->address.netmask);
    const ip_addr_t gw = to_ip(network->address.gateway);
    network->netif = netif_add(&network->netif_data, &ip, &mask, &gw, network,
                               usb_network_netif_init, tcpip_input);
    mivo_check(network->netif != nullptr);
    const uint8_t server[4] = {network->address.ip.a, network->address.ip.b, network->address.ip.c,
                               network->address.ip.d};
    const uint8_t netmask[4] = {network->address.netmask.a, network->address.netmask.b,
                                network->address.netmask.c, network->address.netmask.d};
    const size_t pooled =
        dhserver_pool_fill(network->dhcp_entries, 3, server, netmask, kLeaseSeconds);
    // A subnet too small for the pool leaves hosts without an address.
    if(pooled < 3)
        MIVO_LOG_W("UsbNet", "DHCP pool holds %u of 3 addresses", static_cast<unsigned>(pooled));
    // Filled in completely before the first start attempt, because usb_srv retries with this same
    // structure.
    dhcp_config_t& config = network->dhcp_config;
    config.netif = network->netif;
    std::memcpy(config.server, server, 4);
    std::memcpy(config.netmask, netmask, 4);
    config.port = kDhcpPort;
    config.domain = "usb";
    config.num_entry = 3;
    config.entries = network->dhcp_entries;
    // Retried by the service thread until it starts; never waited for here,
    // on the stack's worker.
    network->dhcp_started = dhserv_init(&config) == ERR_OK;
    mdns_resp_init();
    mdns_resp_add_netif(network->netif, network->settings.hostname);
    mdns_resp_add_service(network->netif, "httpd", "_http", DNSSD_PROTO_TCP, kHttpPort,
                          usb_network_http_txt, nullptr);
    mdns_resp_announce(network->netif);
    lwiperf_start_tcp_server_default(nullptr, nullptr);
}

} // namespace

// Set by usb_network_init and read by the bus and vendor-request callbacks, which must cope with
// null.
std::atomic<UsbNetwork*> usb_network_current{nullptr};

extern "C" {

// Returns once the setup is queued, not once it has run, so netif may still be null afterwards.
// Settings, address and both MACs are filled in beforehand because the worker may start on them at
// once.
UsbNetwork* usb_network_init(void) {
    auto* network = new UsbNetwork{};
    usb_network_settings_init(&network->settings);
    network->address = network->settings.address;
    mivo_record_open(RECORD_NETWORK);
    // The host's end is the BLE MAC; the device's differs in bit 0 of the
    // last byte.
    std::memcpy(network->host_mac, mivo_hal_version_get_ble_mac(), 6);
    std::memcpy(network->mac, network->host_mac, 6);
    // The two ends of one Ethernet link need different addresses. Flipping the bit always gives a
    // different one: 3A becomes 3B, and 3B becomes 3A.
    network->mac[5] ^= 0x01;
    while(tcpip_callback(usb_network_setup, network) != ERR_OK)
        mivo_delay_ms(10);
    // Stored after the setup was queued, so a link update from a bus event lands behind it in the
    // worker's queue.
    usb_network_current.store(network);
    mivo_record_create(RECORD_USB_NETWORK, network);
    return network;
}

bool usb_network_is_dhcp_addr(UsbNetwork* network, const uint8_t address[4]) {
    for(const dhcp_entry_t& entry : network->dhcp_entries) {
        if(std::memcmp(entry.addr, address, 4) == 0 && address[0] != 0)
            return true;
    }
    return false;
}

bool usb_network_is_trusted_peer(const uint8_t address[4]) {
    static constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
    if(std::memcmp(address, kLoopback, 4) == 0)
        return true;
    // A build or test without the USB network has no host on the cable.
    if(!mivo_record_exists(RECORD_USB_NETWORK))
        return false;
    auto* network = mivo::record_open(records::usb_network);
    const bool in_pool = usb_network_is_dhcp_addr(network, address);
    mivo_record_close(RECORD_USB_NETWORK);
    return in_pool;
}

const char* usb_network_settings_get_hostname(UsbNetwork* network) {
    return network->settings.hostname;
}

const UsbNetworkAddress* usb_network_settings_get_address(UsbNetwork* network) {
    return &network->address;
}

// Gives the host's end, not the address the interface itself uses, which is network->mac.
const uint8_t* usb_network_settings_get_mac_address(UsbNetwork* network) {
    return network->host_mac;
}

// The library finds this and the next three callbacks by name and calls them from tud_task_ext, so
// they run on the service thread.
void tud_mount_cb(void) {
    MIVO_LOG_I("UsbNet", "USB mounted");
    usb_network_bus_changed();
}

void tud_umount_cb(void) {
    MIVO_LOG_I("UsbNet", "USB unmounted");
    usb_network_bus_changed();
}

void tud_suspend_cb(bool remote_wakeup_en) {
    MIVO_UNUSED(remote_wakeup_en);
    MIVO_LOG_I("UsbNet", "USB suspended");
    usb_network_bus_changed();
}

void tud_resume_cb(void) {
    MIVO_LOG_I("UsbNet", "USB resumed");
    usb_network_bus_changed();
}

// The order matters: the network must be published before bus events can arrive, or
// usb_network_bus_changed would drop them, and the interrupt handler must be in place before
// tud_init enables the interrupt.
int32_t usb_srv(void* context) {
    MIVO_UNUSED(context);
    UsbNetwork* network = usb_network_init();
    mivo_hal_usb_set_irq(usb_network_isr, nullptr);
    mivo_check(tud_init(kRhport));
    mivo_thread_set_current_priority(MivoThreadPriorityHigh);
    bool reported = false;
    bool started = false;
    for(;;) {
        // Waits for bus events; while the DHCP server has not started, at
        // most a retry period.
        tud_task_ext(started ? UINT32_MAX : kDhcpRetryMs, false);
        if(started)
            continue;
        // The worker holds this lock while it runs the setup, so dhcp_started and netif are read
        // either before or after it, never halfway. The DHCP start also calls into the stack from
        // outside its worker, which requires the lock.
        LOCK_TCPIP_CORE();
        // A null netif means the setup has not run and dhcp_config is still unfilled. If the setup
        // already started the server, it is not started twice.
        if(!network->dhcp_started && network->netif != nullptr)
            network->dhcp_started = dhserv_init(&network->dhcp_config) == ERR_OK;
        // The local copy lets later rounds skip the lock and wait for bus events without a
        // timeout.
        started = network->dhcp_started;
        UNLOCK_TCPIP_CORE();
        if(!started && !reported) {
            MIVO_LOG_W("UsbNet", "DHCP server not started yet, retrying");
            reported = true;
        }
    }
    return 0;
}

} // extern "C"
