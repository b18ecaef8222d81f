/*
 * Reports who the device is, from two sources: the version record linked into the firmware and the
 * chip's unique id words. The MAC address and the id string are computed from those words on
 * demand, so they stay the same across resets. The property dump gathers both sources into key and
 * value rows and sends them to a callback one at a time.
 */
#include "mivo_hal_version.h"

#include "core/check.h"
#include "mcu_core.h"

namespace {
// Shared by all callers of the MAC getter, which returns a pointer to it; don't free it.
uint8_t mac_address[6];
}

const Version* mivo_hal_version_get_firmware_version(void) {
    return version_get();
}

// Gives 0 when there is no version record, so 0 can't be told apart from a record whose target is
// 0.
uint8_t mivo_hal_version_get_hw_target(void) {
    const Version* version = version_get();
    return version != nullptr ? version_get_target(version) : 0;
}

const uint8_t* mivo_hal_version_get_ble_mac(void) {
    const uint8_t prefix[3] = {MIVO_HAL_MAC_PREFIX};
    const uint32_t w0 = mcu_uid_word(0);
    const uint32_t w1 = mcu_uid_word(1);
    mac_address[0] = prefix[0];
    mac_address[1] = prefix[1];
    mac_address[2] = prefix[2];
    // Takes the low byte of each half of word 0, then that of the upper half of word 1. With w0 =
    // 0x00120034 and w1 = 0x00560000 the address ends in 12:34:56.
    mac_address[3] = static_cast<uint8_t>(w0 >> 16);
    mac_address[4] = static_cast<uint8_t>(w0);
    mac_address[5] = static_cast<uint8_t>(w1 >> 16);
    return mac_address;
}

// The highest word comes first and each is padded to 8 digits: words 2, 1, 0 holding 1, 2, 3 print
// as 000000010000000200000003.
void mivo_hal_version_get_uid_str(MivoString* out) {
    mivo_check(out != nullptr);
    mivo_string_printf(out, "%08lx%08lx%08lx", static_cast<unsigned long>(mcu_uid_word(2)),
                       static_cast<unsigned long>(mcu_uid_word(1)),
                       static_cast<unsigned long>(mcu_uid_word(0)));
}

void mivo_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    mivo_check(major != nullptr && minor != nullptr);
    *major = 0;
    *minor = 0;
}

void mivo_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    mivo_check(out != nullptr);
    const Version* version = mivo_hal_version_get_firmware_version();
    if(version == nullptr)
        return;
    // The key and value strings are reused for every row and freed at the end. The return for a
    // missing record comes before this allocation, so it has nothing to release.
    PropertyValueContext property = {
        mivo_string_alloc(), mivo_string_alloc(), out, sep, false, context};
    // With dots the keys form a tree, and firmware.commit is already the parent of dirty, so the
    // hash needs a leaf of its own: u5.firmware.commit.hash. With '_' as separator the key is just
    // u5_firmware_commit.
    const bool dotted = sep == '.';
    if(dotted) {
        property_value_out(&property, nullptr, 4, "u5", "firmware", "commit", "hash",
                           version_get_githash(version));
    } else {
        property_value_out(&property, nullptr, 3, "u5", "firmware", "commit",
                           version_get_githash(version));
    }
    property_value_out(&property, nullptr, 4, "u5", "firmware", "commit", "dirty",
                       version_get_dirty_flag(version) ? "true" : "false");
    if(dotted) {
        property_value_out(&property, nullptr, 4, "u5", "firmware", "branch", "name",
                           version_get_gitbranch(version));
    } else {
        property_value_out(&property, nullptr, 3, "u5", "firmware", "branch",
                           version_get_gitbranch(version));
    }
    property_value_out(&property, nullptr, 3, "u5", "firmware", "version",
                       version_get_version(version));
    property_value_out(&property, nullptr, 3, "u5", "firmware", "builddate",
                       version_get_builddate(version));
    property_value_out(&property, "%d", 3, "u5", "firmware", "target",
                       static_cast<int>(version_get_target(version)));
    uint16_t major = 0, minor = 0;
    mivo_hal_info_get_api_version(&major, &minor);
    property_value_out(&property, "%d", 4, "u5", "firmware", "api", "major",
                       static_cast<int>(major));
    property_value_out(&property, "%d", 4, "u5", "firmware", "api", "minor",
                       static_cast<int>(minor));
    property_value_out(&property, nullptr, 4, "u5", "firmware", "origin", "fork",
                       version_get_firmware_origin(version));
    property_value_out(&property, nullptr, 4, "u5", "firmware", "origin", "git",
                       version_get_git_origin(version));
    const uint8_t* mac = mivo_hal_version_get_ble_mac();
    property_value_out(&property, "%02x:%02x:%02x:%02x:%02x:%02x", 3, "u5", "usb", "mac", mac[0],
                       mac[1], mac[2], mac[3], mac[4], mac[5]);
    // Marks the next row as the final one for the callback, so new rows belong above this line.
    property.last = true;
    property_value_out(&property, "%08lx%08lx%08lx", 3, "u5", "hardware", "uid",
                       static_cast<unsigned long>(mcu_uid_word(2)),
                       static_cast<unsigned long>(mcu_uid_word(1)),
                       static_cast<unsigned long>(mcu_uid_word(0)));
    mivo_string_free(property.key);
    mivo_string_free(property.value);
}
