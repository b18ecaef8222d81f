// The cable drives what each chip sees of it: VBUS on the charger's input,
// the bus on the device controller.
#include "chips_usb_cable.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chips_bq25798.h"
#include "mcu_board.h"
#include "mcu_usb.h"

namespace {

constexpr uint16_t kVbusMillivolts = 5000;
constexpr uint16_t kDefaultCurrentMa = 500;

// Plug, unplug, suspend and resume share the status line at the end as their reply, so the caller
// sees the resulting state; frames and descriptors return their own text.
bool command_usb(const char* args, char* reply, size_t size, void*) {
    char what[16] = {};
    unsigned current = kDefaultCurrentMa;
    const int n = std::sscanf(args, "%15s %u", what, &current);
    // The current is optional and stays at 500 mA when left out. The range check also keeps it
    // within 16 bits for the cast.
    if(n >= 1 && std::strcmp(what, "plug") == 0 && current >= 100 && current <= 3000) {
        chips_usb_cable_plug(static_cast<uint16_t>(current));
    } else if(n == 1 && std::strcmp(what, "unplug") == 0) {
        chips_usb_cable_unplug();
    } else if(n == 1 && (std::strcmp(what, "suspend") == 0 || std::strcmp(what, "resume") == 0)) {
        // The first letter tells suspend from resume.
        if(!mcu_usb_set_suspended(what[0] == 's')) {
            std::snprintf(reply, size, "%s", mcu_usb_cable() ? "no change" : "no cable");
            return false;
        }
    } else if(n == 1 && std::strcmp(what, "frames") == 0) {
        uint32_t in = 0;
        uint32_t out = 0;
        uint32_t dropped = 0;
        mcu_usb_frame_counts(&in, &out, &dropped);
        std::snprintf(reply, size, "to_device=%" PRIu32 " to_host=%" PRIu32 " dropped=%" PRIu32, in,
                      out, dropped);
        return true;
    } else if(n == 1 && std::strcmp(what, "descriptors") == 0) {
        // What the host read when it last enumerated the device.
        mcu_usb_host_report(reply, size);
        return true;
    } else if(n != 1 || std::strcmp(what, "state") != 0) {
        std::snprintf(
            reply, size,
            "usage: usb plug [mA] | unplug | suspend | resume | state | descriptors | frames");
        return false;
    }
    // VBUS is reported as the charger model's register shows it, separately from the cable flag.
    const bool vbus = (chips_bq25798_register(0x1B) & 0x01) != 0;
    std::snprintf(reply, size, "cable %s bus %s vbus %s", mcu_usb_cable() ? "in" : "out",
                  mcu_usb_suspended() ? "suspended" : "running", vbus ? "on" : "off");
    return true;
}

} // namespace

extern "C" {

void chips_usb_cable_attach(void) {
    // Repeated calls are harmless to the registry, which takes a name once.
    static std::once_flag once;
    std::call_once(once, [] { mcu_board_register_command("usb", command_usb, nullptr); });
}

void chips_usb_cable_plug(uint16_t current_ma) {
    // Power reaches the charger before the device controller sees the cable.
    chips_bq25798_set_usb(true, kVbusMillivolts, current_ma);
    mcu_usb_set_cable(true);
}

void chips_usb_cable_unplug(void) {
    chips_bq25798_set_usb(false, 0, 0);
    mcu_usb_set_cable(false);
}

} // extern "C"
