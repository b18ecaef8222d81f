/**
 * @file wifi_service.cpp
 * The "WifiSrv" thread: requests to the co-processor on channel 1 and their
 * responses, link reports, the interface "WL" whose frames travel on
 * channel 2, and its DHCP or static set-up.
 */
#include "wifi_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/tcpip.h"
#include "network.h"

#include <cstring>

#define TAG "WifiSrv"
#define RECORD_USB_NETWORK "usb_network"

namespace {

// Filled by wifi_netif_create before it calls netif_add, because wifi_netif_init runs inside that
// call and copies the address from here into the interface.
uint8_t wifi_mac[6];

// Changes the state between acquire and release, so readers get a whole WifiInfo. Credentials and
// ip_config stay null for transitions that bring no new ones.
void wifi_transition(Wifi* wifi, WifiState to, const WifiCredentials* credentials = nullptr,
                     const WifiIpConfig* ip_config = nullptr) {
    auto* info = static_cast<WifiInfo*>(mivo_state_acquire(wifi->state));
    wifi_info_transition(info, to, credentials, ip_config);
    mivo_state_release(wifi->state);
}

WifiState wifi_current_state(Wifi* wifi) {
    WifiInfo info;
    mivo_state_get(wifi->state, &info);
    return info.state;
}

// Ends the request in progress. The message is copied out and the slot cleared before the
// semaphore is released, since the next requester may fill api_message from that moment on. The
// status is written before the unlock because the waiting caller reads it afterwards. References
// into api_message must not be used after this call.
void wifi_complete(Wifi* wifi, WifiStatus status) {
    WifiMessage message = wifi->api_message;
    wifi->api_message = WifiMessage{};
    wifi->in_progress = false;
    if(message.status != nullptr)
        *message.status = status;
    mivo_semaphore_release(wifi->api_semaphore);
    if(message.lock != nullptr)
        api_lock_unlock(message.lock);
}

// A request of the service's own: dropped while another is in progress.
void wifi_schedule_own(Wifi* wifi, const WifiMessage& message) {
    // No waiting here: the semaphore is given back by wifi_complete, which runs on this same event
    // loop, so a blocking acquire would wait for itself.
    if(mivo_semaphore_acquire(wifi->api_semaphore, 0) != MivoStatusOk) {
        MIVO_LOG_D(TAG, "Request type: %d dropped, another is in progress", message.request_type);
        return;
    }
    wifi->api_message = message;
    // Nobody waits for the service's own request, and wifi_complete skips both null pointers. The
    // semaphore stays taken on return and is released when the request completes.
    wifi->api_message.lock = nullptr;
    wifi->api_message.status = nullptr;
    mivo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
}

// Builds into the one shared buffer and sends it at full size whatever the type. Credentials may
// be null, as in the Disconnect sent after a DHCP timeout.
void wifi_send_request(Wifi* wifi, uint8_t request_type, const WifiCredentials* credentials) {
    wifi_request_build(wifi->request, request_type, credentials);
    intercom_tx(wifi->intercom, IntercomChannelWifi, wifi->request, sizeof(wifi->request),
                MivoWaitForever);
}

// Frames ------------------------------------------------------------------------

err_t wifi_link_output(struct netif* netif, struct pbuf* p) {
    Wifi* wifi = static_cast<Wifi*>(netif->state);
    uint8_t frame[WIFI_FRAME_MAX];
    // tot_len counts the padding in front of the frame. With a padding of 2, a chain of 62 bytes
    // carries a frame of 60, and a chain of 2 carries nothing and is refused. The upper bound
    // keeps the copy inside the local buffer.
    if(p->tot_len <= ETH_PAD_SIZE ||
       static_cast<uint32_t>(p->tot_len - ETH_PAD_SIZE) > WIFI_FRAME_MAX) {
        wifi->frames_dropped.fetch_add(1);
        return ERR_IF;
    }
    // The whole chain, without the link padding: one frame, one message.
    const uint16_t size = static_cast<uint16_t>(p->tot_len - ETH_PAD_SIZE);
    if(pbuf_copy_partial(p, frame, size, ETH_PAD_SIZE) != size) {
        wifi->frames_dropped.fetch_add(1);
        return ERR_IF;
    }
    // A stalled or failed link costs this frame, never the stack's worker.
    if(intercom_tx(wifi->intercom, IntercomChannelWifiData, frame, size,
                   WIFI_FRAME_SEND_TIMEOUT_MS) != size) {
        wifi->frames_dropped.fetch_add(1);
        return ERR_IF;
    }
    return ERR_OK;
}

// Turns one channel 2 message into one pbuf for the stack. Empty and oversized messages are
// dropped before anything is allocated.
void wifi_frame_rx(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(size == 0 || size > WIFI_FRAME_MAX)
        return;
    // A pool pbuf can be a chain of several buffers, so the data goes in through pbuf_take rather
    // than by writing to its payload directly.
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(size + ETH_PAD_SIZE), PBUF_POOL);
    if(p == nullptr) {
        MIVO_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    // The stack expects ETH_PAD_SIZE bytes ahead of the Ethernet header. They are zero here and
    // the frame starts right behind them, mirroring what wifi_link_output strips.
    uint8_t padded[WIFI_FRAME_MAX + ETH_PAD_SIZE] = {};
    std::memcpy(padded + ETH_PAD_SIZE, data, size);
    pbuf_take(p, padded, static_cast<uint16_t>(size + ETH_PAD_SIZE));
    // This is the tcpip_input given to netif_add, which may be called from outside the stack's
    // thread. On ERR_OK the stack owns the pbuf; on an error it is still ours and has to be freed.
    const err_t result = wifi->netif.input(p, &wifi->netif);
    if(result != ERR_OK) {
        MIVO_LOG_W(TAG, "netif->input failed with error: %d", result);
        pbuf_free(p);
    }
}

// Called by netif_add with the core lock held. The link is not marked up here; wifi_netif_up does
// that once the co-processor has joined a network.
err_t wifi_netif_init(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = WIFI_MTU;
    // The ETHARP flag makes tcpip_input treat what it gets as Ethernet frames; without it they
    // would be taken for bare IP packets.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = wifi_link_output;
    netif->hwaddr_len = 6;
    std::memcpy(netif->hwaddr, wifi_mac, 6);
    return ERR_OK;
}

// Adds the interface once, with no address and still down. A repeated call returns early, as lwIP
// must not get the same netif twice.
void wifi_netif_create(Wifi* wifi, const uint8_t mac[6]) {
    if(wifi->netif_added)
        return;
    // The USB interface goes first; it never claims the default.
    mivo_record_open(RECORD_USB_NETWORK);
    std::memcpy(wifi_mac, mac, 6);
    LOCK_TCPIP_CORE();
    mivo_check(netif_add(&wifi->netif, IP4_ADDR_ANY, IP4_ADDR_ANY, IP4_ADDR_ANY, wifi,
                         wifi_netif_init, tcpip_input) != nullptr);
    netif_set_default(&wifi->netif);
    UNLOCK_TCPIP_CORE();
    wifi->netif_added = true;
    // Registered last, because wifi_frame_rx calls netif.input, which is set by netif_add.
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifiData, wifi_frame_rx, wifi);
}

// Addresses -------------------------------------------------------------------

Wifi* dhcp_waiter = nullptr; // under the core lock

// The stack calls this under the core lock at each status change of the interface. Changes without
// a lease, such as the interface coming up, pass by. The first one with a lease removes the
// callback and wakes wifi_netif_up, so one attempt gives one token.
void wifi_dhcp_status(struct netif* netif) {
    if(!dhcp_supplied_address(netif) || dhcp_waiter == nullptr)
        return;
    netif_set_status_callback(netif, nullptr);
    mivo_semaphore_release(dhcp_waiter->dhcp_semaphore);
    dhcp_waiter = nullptr;
}

// Takes any token left by a lease that arrived after its waiter gave up; otherwise the next wait
// would end at once without an address.
void wifi_drain_dhcp(Wifi* wifi) {
    while(mivo_semaphore_acquire(wifi->dhcp_semaphore, 0) == MivoStatusOk) {
    }
}

// Also works for a static set-up, where there is no DHCP client to stop. DHCP is released while
// the interface is still up, so that the release message can leave. The semaphore is drained last:
// with dhcp_waiter null, no new token can appear.
void wifi_netif_down(Wifi* wifi) {
    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, nullptr);
    dhcp_waiter = nullptr;
    dhcp_release_and_stop(&wifi->netif);
    netif_set_down(&wifi->netif);
    netif_set_link_down(&wifi->netif);
    UNLOCK_TCPIP_CORE();
    wifi_drain_dhcp(wifi);
}

// Brings the interface up and reports the addresses in use. A static set-up returns without
// waiting; a dynamic one blocks the service thread for up to WIFI_DHCP_TIMEOUT_MS. On false, the
// interface is down again and configured has not been written.
bool wifi_netif_up(Wifi* wifi, const WifiIpConfig& requested, WifiIpConfig* configured) {
    const bool dynamic = requested.mgmt == WifiIpManagementDynamic;
    wifi_drain_dhcp(wifi);
    LOCK_TCPIP_CORE();
    if(!dynamic) {
        ip_addr_t address, mask, gateway;
        std::memcpy(&address.addr, requested.ip4.address, 4);
        std::memcpy(&mask.addr, requested.ip4.mask, 4);
        std::memcpy(&gateway.addr, requested.ip4.gateway, 4);
        netif_set_addr(&wifi->netif, &address, &mask, &gateway);
    }
    netif_set_link_up(&wifi->netif);
    netif_set_up(&wifi->netif);
    if(dynamic) {
        // The waiter and its callback are in place before the core lock is released, so no lease
        // can arrive unheard.
        dhcp_waiter = wifi;
        netif_set_status_callback(&wifi->netif, wifi_dhcp_status);
        if(dhcp_start(&wifi->netif) != ERR_OK)
            mivo_crash("Failed to start DHCP");
    }
    UNLOCK_TCPIP_CORE();
    if(dynamic) {
        MIVO_LOG_I(TAG, "Waiting for IP configuration");
        // The core lock is free meanwhile: the worker delivers the lease.
        if(mivo_semaphore_acquire(wifi->dhcp_semaphore, WIFI_DHCP_TIMEOUT_MS) != MivoStatusOk) {
            MIVO_LOG_E(TAG, "Failed to receive IP configuration");
            // Nothing of the attempt stays behind: no client, no callback, no
            // association, and no late lease for the next attempt.
            wifi_netif_down(wifi);
            // Sent directly, not through wifi_schedule_own: during a Connect the slot still holds
            // that request, which the caller completes with a timeout.
            wifi_send_request(wifi, WifiRequestTypeDisconnect, nullptr);
            return false;
        }
    }
    LOCK_TCPIP_CORE();
    *configured = WifiIpConfig{};
    // Read back from the interface rather than copied from the request, as a lease brings
    // addresses the request did not have.
    configured->type = WifiIpTypeV4;
    configured->mgmt =
        dhcp_supplied_address(&wifi->netif) ? WifiIpManagementDynamic : WifiIpManagementStatic;
    std::memcpy(configured->ip4.address, &wifi->netif.ip_addr.addr, 4);
    std::memcpy(configured->ip4.mask, &wifi->netif.netmask.addr, 4);
    std::memcpy(configured->ip4.gateway, &wifi->netif.gw.addr, 4);
    UNLOCK_TCPIP_CORE();
    return true;
}

void wifi_log_connected(const WifiInfo& info) {
    const uint8_t* a = info.ip_config.ip4.address;
    MIVO_LOG_I(TAG, "Connection success\r\n\tSSID:\t\t%s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu",
               info.ssid, a[0], a[1], a[2], a[3]);
}

// Overwrites the stored network, so the next start does not join it again. Used after a refused
// Connect and a completed Disconnect; a DHCP timeout during Connect leaves the file as it was.
void wifi_store_defaults() {
    const WifiSettings defaults{};
    wifi_settings_save(&defaults);
}

// Settings step ------------------------------------------------------------------

void wifi_settings_step(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiSettings settings;
    // The defaults are written back at once, so the next start finds a readable file.
    if(!wifi_settings_load(&settings)) {
        MIVO_LOG_W(TAG, "Failed to load settings, using defaults");
        settings = WifiSettings{};
        wifi_settings_save(&settings);
    }
    if(settings.credentials.ssid[0] == '\0') {
        MIVO_LOG_I(TAG, "No SSID specified");
        return;
    }
    // From here the stored network takes the same path as any other request: slot, admission,
    // Connecting, response.
    WifiMessage message{};
    message.request_type = WifiRequestTypeConnect;
    message.credentials = settings.credentials;
    message.ip_config = settings.ip_config;
    wifi_schedule_own(wifi, message);
}

// Requests and responses -------------------------------------------------------------

void wifi_process_request(Wifi* wifi) {
    WifiMessage& message = wifi->api_message;
    // Whether a request may run depends on its type and the current state. A refused one is
    // completed here with the reason and nothing is sent to the co-processor.
    const WifiStatus admission =
        wifi_request_admission(message.request_type, wifi_current_state(wifi));
    if(admission != WifiStatusOk) {
        MIVO_LOG_E(TAG, "Request type: %d failed with status: %d", message.request_type, admission);
        wifi_complete(wifi, admission);
        return;
    }
    if(message.request_type == WifiRequestTypeInit)
        mivo_delay_ms(WIFI_INIT_DELAY_MS);
    // The state moves before the request is sent, so readers see Connecting or Disconnecting while
    // the answer is pending. Init and Scan leave it alone.
    if(message.request_type == WifiRequestTypeConnect) {
        wifi_transition(wifi, WifiStateConnecting);
        MIVO_LOG_I(TAG, "Connecting to \"%s\"", message.credentials.ssid);
    } else if(message.request_type == WifiRequestTypeDisconnect) {
        wifi_transition(wifi, WifiStateDisconnecting);
    }
    // wifi_on_response accepts a response only while this is set. The slot stays taken until then,
    // as the response is matched against api_message.
    wifi->in_progress = true;
    wifi_send_request(wifi, message.request_type, &message.credentials);
}

// Compares the service's state with the co-processor's and acts on four pairs. A lost link goes
// from Connected to Reconnecting with the interface down, then back to Connected with new
// addresses. In other states, such as Connecting, the report only refreshes the radio values and
// the response decides.
void wifi_on_link_report(Wifi* wifi, const uint8_t* response) {
    const WifiBackendInfo report = wifi_backend_info_parse(response);
    WifiInfo info;
    mivo_state_get(wifi->state, &info);
    if(info.state == WifiStateConnected && report.state == WifiBackendStateReconnecting) {
        MIVO_LOG_W(TAG, "Disconnected from \"%s\", trying to reconnect", info.ssid);
        wifi_netif_down(wifi);
        wifi_transition(wifi, WifiStateReconnecting);
    } else if(info.state == WifiStateReconnecting && report.state == WifiBackendStateConnected) {
        MIVO_LOG_I(TAG, "Reconnected to \"%s\"", info.ssid);
        WifiIpConfig configured;
        // Runs with the configuration kept since the connection was made: static addresses are set
        // again, a dynamic set-up asks for a new lease and blocks meanwhile.
        if(wifi_netif_up(wifi, info.ip_config, &configured)) {
            // A lease renewed by DHCP keeps its management.
            if(info.ip_config.mgmt == WifiIpManagementDynamic)
                configured.mgmt = WifiIpManagementDynamic;
            wifi_transition(wifi, WifiStateConnected, nullptr, &configured);
            mivo_state_get(wifi->state, &info);
            wifi_log_connected(info);
        } else {
            // The interface is already down at this point. This request takes the state from
            // Reconnecting through Disconnecting to Disconnected, and on success also replaces the
            // stored settings with defaults.
            WifiMessage message{};
            message.request_type = WifiRequestTypeDisconnect;
            wifi_schedule_own(wifi, message);
        }
    } else if(info.state == WifiStateReconnecting && report.state == WifiBackendStateDisconnected) {
        // No wifi_netif_down is needed, since entering Reconnecting has already taken the
        // interface down.
        wifi_transition(wifi, WifiStateDisconnected);
    } else if(info.state == WifiStateConnected && report.state == WifiBackendStateDisconnected) {
        // The co-processor may drop a network that went away without
        // reporting the link lost first: left in Connected, the device
        // would keep an interface up on a network it no longer has. It
        // passes through Reconnecting, the one way out of Connected that
        // keeps the stored network.
        MIVO_LOG_W(TAG, "Disconnected from \"%s\", the network is gone", info.ssid);
        wifi_netif_down(wifi);
        wifi_transition(wifi, WifiStateReconnecting);
        wifi_transition(wifi, WifiStateDisconnected);
    }
    // Done for every report, and after the transitions, which acquire the state themselves.
    auto* current = static_cast<WifiInfo*>(mivo_state_acquire(wifi->state));
    std::memcpy(current->bssid, report.bssid, 6);
    current->channel = report.channel;
    current->rssi = report.rssi;
    mivo_state_release(wifi->state);
}

// Byte 0 is the type and byte 1 the status. Link reports arrive without a request, so they are
// sorted out before the match with the request in progress.
void wifi_on_response(Wifi* wifi, const uint8_t* response) {
    const uint8_t type = response[0];
    const WifiStatus status = response[1];
    if(type == WIFI_RESPONSE_LINK_REPORT) {
        wifi_on_link_report(wifi, response);
        return;
    }
    WifiMessage& message = wifi->api_message;
    // Drops an answer that nobody waits for, or one of another type than the pending request, so
    // it cannot complete the wrong caller.
    if(!wifi->in_progress || type != message.request_type) {
        MIVO_LOG_D(TAG, "Response type: %d dropped", type);
        return;
    }
    if(status != WifiStatusOk) {
        MIVO_LOG_E(TAG, "Request type: %d failed with status: %d", type, status);
        // A refused Connect also clears the stored network, while a failed Disconnect only changes
        // the state. Failed Init and Scan requests leave both as they are.
        if(type == WifiRequestTypeConnect) {
            wifi_transition(wifi, WifiStateDisconnected);
            wifi_store_defaults();
        } else if(type == WifiRequestTypeDisconnect) {
            wifi_transition(wifi, WifiStateDisconnected);
        }
        wifi_complete(wifi, status);
        return;
    }
    switch(type) {
        case WifiRequestTypeInit:
            wifi_netif_create(wifi, response + 4);
            wifi_transition(wifi, WifiStateDisconnected);
            // Pended, not called: Init holds the request slot until wifi_complete below, and a
            // Connect scheduled before that would be dropped.
            mivo_event_loop_pend_callback(wifi->event_loop, wifi_settings_step, wifi);
            break;
        case WifiRequestTypeScan: {
            // The results go straight into the requester's array, at most scan_max_count of them,
            // so that memory has to stay valid until the request completes.
            const uint8_t count =
                wifi_scan_copy(response, message.scan_results, message.scan_max_count);
            if(message.scan_count != nullptr)
                *message.scan_count = count;
            break;
        }
        case WifiRequestTypeConnect: {
            WifiIpConfig configured;
            // The co-processor has joined the network, but Connect succeeds only once there is an
            // address too. The early return skips the save below, so the file keeps its previous
            // network.
            if(!wifi_netif_up(wifi, message.ip_config, &configured)) {
                wifi_transition(wifi, WifiStateDisconnected);
                wifi_complete(wifi, WifiStatusTimeout);
                return;
            }
            wifi_transition(wifi, WifiStateConnected, &message.credentials, &configured);
            // Stores the configuration that was asked for, not the one obtained. A dynamic request
            // stays dynamic, and the next start asks for a lease instead of reusing the old
            // address.
            const WifiSettings settings{message.credentials, message.ip_config};
            wifi_settings_save(&settings);
            WifiInfo info;
            mivo_state_get(wifi->state, &info);
            wifi_log_connected(info);
            break;
        }
        case WifiRequestTypeDisconnect:
            wifi_netif_down(wifi);
            wifi_transition(wifi, WifiStateDisconnected);
            wifi_store_defaults();
            break;
        default:
            break;
    }
    // Comes last, because it clears the slot that message refers to.
    wifi_complete(wifi, WifiStatusOk);
}

// Only passes the response to the event loop, where all state changes happen. The queue copies
// items of exactly WIFI_RESPONSE_SIZE, so other sizes are refused. When the queue is full, for
// instance during a long DHCP wait, the sender is held up rather than the response lost.
void wifi_response_rx(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(size != WIFI_RESPONSE_SIZE)
        return;
    mivo_message_queue_put(wifi->response_queue, data, MivoWaitForever);
}

void wifi_response_queue_callback(void* object, void* context) {
    MIVO_UNUSED(object);
    Wifi* wifi = static_cast<Wifi*>(context);
    uint8_t response[WIFI_RESPONSE_SIZE];
    if(mivo_message_queue_get(wifi->response_queue, response, 0) != MivoStatusOk)
        return;
    wifi_on_response(wifi, response);
}

void wifi_custom_event_callback(uint32_t events, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if(events & WIFI_EVENT_REQUEST)
        wifi_process_request(wifi);
}

Wifi* wifi_alloc() {
    Wifi* wifi = new Wifi{};
    wifi->event_loop = mivo_event_loop_alloc();
    wifi->response_queue = mivo_message_queue_alloc(WIFI_RESPONSE_QUEUE_SIZE, WIFI_RESPONSE_SIZE);
    // Starts at 1, as the request slot is free; the DHCP semaphore starts at 0, as no lease has
    // arrived.
    wifi->api_semaphore = mivo_semaphore_alloc(1, 1);
    wifi->dhcp_semaphore = mivo_semaphore_alloc(1, 0);
    wifi->state = mivo_state_alloc(sizeof(WifiInfo));
    wifi->intercom = mivo::record_open(records::intercom);
    mivo_record_open(RECORD_NETWORK);
    mivo_event_loop_subscribe_message_queue(wifi->event_loop, wifi->response_queue,
                                            MivoEventLoopEventIn, wifi_response_queue_callback,
                                            wifi);
    mivo_event_loop_set_custom_event_callback(wifi->event_loop, wifi_custom_event_callback, wifi);
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifi, wifi_response_rx, wifi);
    WifiMessage init{};
    init.request_type = WifiRequestTypeInit;
    // Takes the request slot before the record is created, so it is already occupied by Init when
    // other threads can first reach the service.
    wifi_schedule_own(wifi, init);
    mivo_record_create(RECORD_WIFI, wifi);
    return wifi;
}

} // namespace

extern "C" {

int32_t wifi_srv(void* context) {
    MIVO_UNUSED(context);
    Wifi* wifi = wifi_alloc();
    mivo_event_loop_run(wifi->event_loop);
    return 0;
}

} // extern "C"
