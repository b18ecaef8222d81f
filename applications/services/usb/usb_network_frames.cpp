/**
 * @file usb_network_frames.cpp
 * Frames between the USB library's network class and the interface: the
 * IP stack keeps ETH_PAD_SIZE bytes of link padding in front of every
 * frame, the cable carries the frame alone.
 */
#include "usb_network_i.h"

#include "core/base.h"
#include "core/log.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "tusb.h"

extern "C" {

bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    UsbNetwork* network = usb_network_current.load();
    struct netif* netif = nullptr;
    if(network != nullptr) {
        // Set on the stack's worker, read here on the USB thread.
        LOCK_TCPIP_CORE();
        netif = network->netif;
        UNLOCK_TCPIP_CORE();
    }
    if(size != 0) {
        const uint32_t total = uint32_t{size} + ETH_PAD_SIZE;
        pbuf* p = total <= 0xFFFF ? pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(total), PBUF_POOL)
                                  : nullptr;
        if(netif == nullptr) {
            MIVO_LOG_E("UsbNet", "usb_network->netif is NULL in recv_cb");
            if(p != nullptr)
                pbuf_free(p);
        } else if(p == nullptr) {
            MIVO_LOG_T("UsbNet", "cannot receive frame, pbuf_alloc failed");
        } else {
            static const uint8_t kPadding[ETH_PAD_SIZE] = {};
            pbuf_take(p, kPadding, ETH_PAD_SIZE);
            pbuf_remove_header(p, ETH_PAD_SIZE);
            pbuf_take(p, src, size);
            pbuf_add_header(p, ETH_PAD_SIZE);
            const err_t result = netif->input(p, netif);
            if(result != ERR_OK) {
                MIVO_LOG_W("UsbNet", "netif->input failed with error: %d", result);
                pbuf_free(p);
            }
        }
    }
    tud_network_recv_renew();
    return true;
}

uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg) {
    MIVO_UNUSED(arg);
    const auto* p = static_cast<const pbuf*>(ref);
    if(p->tot_len > CFG_TUD_NCM_FRAME_MAX)
        return 0;
    return pbuf_copy_partial(p, dst, p->tot_len, 0);
}

} // extern "C"

err_t usb_network_link_output(struct netif* netif, struct pbuf* p) {
    MIVO_UNUSED(netif);
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_USE;
    if(tud_mounted() && !tud_suspended() && tud_network_can_xmit(p->tot_len)) {
        tud_network_xmit(p, 0);
        result = ERR_OK;
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}
