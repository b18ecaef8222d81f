// OTG_HS model: the bus as the device controller sees it. A fresh board has
// its USB host attached, so the USB network is there from the start.
#include "mcu_usb.h"

#include <deque>
#include <mutex>

#include "mcu_nvic.h"

namespace {

struct Usb {
    bool attached = true;
    bool suspended = false;
    std::deque<McuUsbEvent> events;
};

std::mutex& usb_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

Usb& usb() {
    static auto* u = new Usb;
    return *u;
}

using Lock = std::lock_guard<std::mutex>;

// Under the lock.
void queue(Usb& u, McuUsbEvent event) {
    u.events.push_back(event);
}

} // namespace

extern "C" {

bool mcu_usb_set_cable(bool attached) {
    {
        Lock lock(usb_mutex());
        Usb& u = usb();
        if(u.attached == attached)
            return false;
        u.attached = attached;
        u.suspended = false;
        queue(u, attached ? McuUsbEventConnect : McuUsbEventDisconnect);
    }
    mcu_nvic_set_pending(MCU_IRQ_OTG_HS);
    return true;
}

bool mcu_usb_cable(void) {
    Lock lock(usb_mutex());
    return usb().attached;
}

bool mcu_usb_set_suspended(bool suspended) {
    {
        Lock lock(usb_mutex());
        Usb& u = usb();
        if(!u.attached || u.suspended == suspended)
            return false;
        u.suspended = suspended;
        queue(u, suspended ? McuUsbEventSuspend : McuUsbEventResume);
    }
    mcu_nvic_set_pending(MCU_IRQ_OTG_HS);
    return true;
}

bool mcu_usb_suspended(void) {
    Lock lock(usb_mutex());
    return usb().suspended;
}

bool mcu_usb_take_event(McuUsbEvent* event) {
    Lock lock(usb_mutex());
    Usb& u = usb();
    if(u.events.empty())
        return false;
    *event = u.events.front();
    u.events.pop_front();
    return true;
}

void mcu_usb_reset_state(void) {
    Lock lock(usb_mutex());
    usb() = Usb{};
}

} // extern "C"
