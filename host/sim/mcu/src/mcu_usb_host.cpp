// The USB host at the cable's other end, enumerating the device as a
// desktop host does on plug: device descriptor, address, device descriptor
// again, qualifier and configurations (head, then whole), strings of the
// language the device lists, the BOS and the vendor requests its platform
// capabilities name, then configuration 1. It reads only what it needs to
// go on; what it read is kept whole for the board's "usb descriptors".
#include "mcu_usb.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mcu_usb_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kDeviceToHost = 0x80;
constexpr uint8_t kVendorDeviceToHost = 0xC0;
constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeConfiguration = 2;
constexpr uint8_t kTypeString = 3;
constexpr uint8_t kTypeQualifier = 6;
constexpr uint8_t kTypeOtherSpeed = 7;
constexpr uint8_t kTypeBos = 15;
constexpr uint16_t kWebUsbGetUrl = 2;
constexpr uint16_t kMsOs20DescriptorIndex = 7;

constexpr uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                     0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
// Both UUIDs are kept in the byte order they have inside a capability, so read_bos can compare
// them with memcmp and no swapping.
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

// Named descriptors in the order they were read. Each enumeration replaces the whole list, under
// report_mutex.
struct Report {
    std::vector<std::pair<std::string, Bytes>> items;
};

std::mutex& report_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

Report& report() {
    static auto* r = new Report;
    return *r;
}

// Little-endian: bytes 00 02 give 0x0200. There is no range check, so the caller must know that at
// + 1 lies inside b.
uint16_t word(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Holds one enumeration. items_ grows as reads succeed and survives a later failure, so a
// broken-off run can still be reported.
class Host {
  public:
    Host(McuUsbControl control, void* context) : control_(control), context_(context) {}

    // The data stage of one request; false for a stall.
    bool request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                 Bytes& out) {
        // The 16-bit fields go low byte first: a value of 0x0302 is sent as 02 03.
        const uint8_t setup[8] = {type,
                                  request,
                                  static_cast<uint8_t>(value),
                                  static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(index),
                                  static_cast<uint8_t>(index >> 8),
                                  static_cast<uint8_t>(length),
                                  static_cast<uint8_t>(length >> 8)};
        // Sized to the full request before the call, so the callback has length bytes to write to,
        // then cut to what it says it returned.
        out.assign(length, 0);
        const int got = control_(setup, out.data(), length, context_);
        // A count above length is refused like a stall; resizing to it would add zero bytes the
        // device never sent.
        if(got < 0 || got > length)
            return false;
        out.resize(static_cast<size_t>(got));
        return true;
    }

    // The type goes in the high byte of the value, the index in the low one: string 2 is asked for
    // as 0x0302. An answer shorter than length still passes, so callers that need an exact size
    // check it themselves.
    bool descriptor(uint8_t type, uint8_t index, uint16_t language, uint16_t length, Bytes& out) {
        return request(kDeviceToHost, kGetDescriptor, static_cast<uint16_t>(type << 8 | index),
                       language, length, out) &&
               out.size() >= 2 && out[1] == type;
    }

    // A descriptor with a total length in bytes 2-3: head first, then whole.
    bool whole(uint8_t type, uint8_t head, Bytes& out) {
        if(!descriptor(type, 0, 0, head, out) || out.size() < 4)
            return false;
        // The total is passed by value, so it is read from the head before the request overwrites
        // out. With bytes 2-3 of 20 00 the second request asks for 32 bytes, and exactly 32 must
        // come back with the same total in them.
        return descriptor(type, 0, 0, word(out, 2), out) && out.size() == word(out, 2);
    }

    void keep(const std::string& name, const Bytes& bytes) {
        items_.emplace_back(name, bytes);
    }

    bool enumerate() {
        Bytes device;
        // The first read: as much as the host's default packet allows.
        if(!descriptor(kTypeDevice, 0, 0, 64, device) || device.size() < 8)
            return false;
        Bytes none;
        if(!request(0x00, kSetAddress, 1, 0, 0, none))
            return false;
        if(!descriptor(kTypeDevice, 0, 0, 18, device) || device.size() != 18)
            return false;
        keep("device", device);
        const uint16_t bcd_usb = word(device, 2);
        Bytes qualifier;
        // Optional: a stall here leaves the item out and enumeration goes on.
        if(bcd_usb >= 0x0200 && descriptor(kTypeQualifier, 0, 0, 10, qualifier))
            keep("qualifier", qualifier);
        Bytes configuration;
        if(!whole(kTypeConfiguration, 9, configuration))
            return false;
        keep("configuration", configuration);
        Bytes other;
        if(!qualifier.empty() && whole(kTypeOtherSpeed, 9, other))
            keep("other_speed", other);
        read_strings(device, configuration);
        if(bcd_usb >= 0x0201)
            read_bos();
        // The value comes from byte 5 of the descriptor just read. Missing strings or BOS do not
        // prevent this step, but a stall here fails the enumeration.
        if(!request(0x00, kSetConfiguration, configuration[5], 0, 0, none))
            return false;
        return true;
    }

    std::vector<std::pair<std::string, Bytes>> take_items() {
        return std::move(items_);
    }

  private:
    void read_strings(const Bytes& device, const Bytes& configuration) {
        Bytes languages;
        if(!descriptor(kTypeString, 0, 0, 255, languages) || languages.size() < 4)
            return;
        keep("string0", languages);
        const uint16_t language = word(languages, 2);
        // A set, so a string shared by several descriptors is read once. The fixed offsets into
        // device rely on enumerate having checked for 18 bytes.
        std::set<uint8_t> indexes = {device[14], device[15], device[16], configuration[6]};
        // Interfaces' strings and the Ethernet function's MAC address.
        for(size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2;
            at += configuration[at]) {
            const uint8_t length = configuration[at];
            const uint8_t type = configuration[at + 1];
            // A length running past the end stops the walk; indexes found so far are still read.
            // The loop condition stops at lengths below 2, since a zero would never advance.
            if(at + length > configuration.size())
                break;
            if(type == 4 && length >= 9)
                indexes.insert(configuration[at + 8]);
            if(type == 0x24 && length >= 4 && configuration[at + 2] == 0x0F)
                indexes.insert(configuration[at + 3]);
        }
        // Index 0 means no string. A stall on one string skips only that one.
        for(const uint8_t index : indexes) {
            Bytes text;
            if(index != 0 && descriptor(kTypeString, index, language, 255, text))
                keep("string" + std::to_string(index), text);
        }
    }

    void read_bos() {
        Bytes bos;
        if(!whole(kTypeBos, 5, bos))
            return;
        keep("bos", bos);
        // Capabilities start after the 5-byte head, and each one's first byte leads to the next.
        // The continue below still takes that step, so unrelated capabilities are passed over and
        // one that overruns the end finishes the loop.
        for(size_t at = 5; at + 3 <= bos.size() && bos[at] >= 3; at += bos[at]) {
            const uint8_t length = bos[at];
            if(at + length > bos.size() || bos[at + 1] != 0x10 || bos[at + 2] != 0x05 ||
               length < 20)
                continue;
            // The UUID fills bytes 4 to 19 of the capability, hence the minimum length of 20
            // above.
            const uint8_t* uuid = bos.data() + at + 4;
            if(std::memcmp(uuid, kMsOs20Uuid, 16) == 0 && length >= 28) {
                // The device states both the size of its descriptor set and, in byte 26, the
                // request code that fetches it. A shorter answer is kept as it came.
                const uint16_t set_length = word(bos, at + 24);
                Bytes set;
                if(request(kVendorDeviceToHost, bos[at + 26], 0, kMsOs20DescriptorIndex, set_length,
                           set))
                    keep("msos20", set);
            } else if(std::memcmp(uuid, kWebUsbUuid, 16) == 0 && length >= 24 &&
                      bos[at + 23] != 0) {
                Bytes url;
                if(request(kVendorDeviceToHost, bos[at + 22], bos[at + 23], kWebUsbGetUrl, 255,
                           url))
                    keep("url", url);
            }
        }
    }

    McuUsbControl control_;
    void* context_;
    std::vector<std::pair<std::string, Bytes>> items_;
};

} // namespace

extern "C" {

// Clearing the configured state first takes the cable's link down and discards frames queued for
// the device while the requests run. No lock is held during the control calls. The final call
// leaves the state unconfigured if the cable has been detached by then, whatever this returns.
bool mcu_usb_host_enumerate(McuUsbControl control, void* context) {
    mcu_usb_set_configured(false);
    Host host(control, context);
    const bool configured = host.enumerate();
    {
        std::lock_guard<std::mutex> lock(report_mutex());
        // Stored on failure too, so the report shows how far the last attempt got.
        report().items = host.take_items();
    }
    mcu_usb_set_configured(configured);
    return configured;
}

// Writes items as name=hex separated by spaces, such as "device=1201...", cut to fit and always
// terminated when size is not 0. Returns the characters written, without the terminator.
size_t mcu_usb_host_report(char* out, size_t size) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(report_mutex());
        for(const auto& [name, bytes] : report().items) {
            if(!text.empty())
                text += ' ';
            text += name + '=';
            for(const uint8_t byte : bytes) {
                char hex[3];
                std::snprintf(hex, sizeof(hex), "%02x", byte);
                text += hex;
            }
        }
    }
    if(text.empty())
        text = "none";
    // Must come before the subtraction below, which would wrap for 0; out is not touched.
    if(size == 0)
        return 0;
    // One byte is reserved for the terminator: "none" into a size of 4 becomes "non" and returns
    // 3.
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return length;
}

} // extern "C"
