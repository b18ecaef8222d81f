/**
 * @file usb_descriptors.cpp
 * The USB network's descriptors as bytes (little-endian words), and the
 * USB library's descriptor and vendor callbacks that serve them.
 */
#include "usb_descriptors.h"
#include "usb_network_i.h"

#include "core/base.h"
#include "core/mivo_string.h"
#include "mivo_hal_version.h"
#include "tusb.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds the byte tables a USB host reads while enumerating the device, and answers the vendor
// requests those tables advertise. A small cursor appends fields to a caller's buffer, and the
// builder functions chain it to lay out their descriptors. The library's callbacks run the
// builders into static buffers and return pointers to them, adding the live inputs: bus speed,
// unique id, MAC address and hostname. The fixed layouts carry their lengths as constants, so
// adding or dropping a field means changing the descriptor's own length byte, any enclosing total
// and the size macro together.
constexpr size_t kStringMaxChars = 32;
constexpr uint16_t kMaxSegment = 1514;
constexpr uint32_t kWindowsVersion = 0x06030000;

// Appends at a moving offset and returns itself, so a chain reads in wire order. It has no bound
// of its own: the caller's buffer must hold everything the chain writes. Wider values go low byte
// first whatever the CPU's order, so u16(0x0210) stores 10 02.
class Writer {
  public:
    explicit Writer(uint8_t* out) : out_(out) {}
    Writer& u8(uint8_t v) {
        out_[at_++] = v;
        return *this;
    }
    Writer& u16(uint16_t v) {
        return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8));
    }
    Writer& u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16));
    }
    Writer& bytes(const uint8_t* data, size_t size) {
        std::memcpy(out_ + at_, data, size);
        at_ += size;
        return *this;
    }
    // UTF-16LE of ASCII text, with the terminator when asked.
    Writer& utf16(const char* text, bool terminator) {
        // Widening each byte to 16 bits is valid UTF-16 for ASCII only; a multi-byte UTF-8
        // character would come out as several wrong ones.
        for(const char* c = text; *c != '\0'; ++c)
            u16(static_cast<uint8_t>(*c));
        if(terminator)
            u16(0);
        return *this;
    }
    size_t size() const {
        return at_;
    }

  private:
    uint8_t* out_;
    size_t at_ = 0;
};

// Platform capability UUIDs in their wire order.
constexpr uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                     0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

} // namespace

extern "C" {

// The USB version has to be at least 2.01 for a host to ask for the BOS descriptor, which is how
// it learns of WebUSB and Microsoft OS 2.0. The class triple EF/02/01 announces an interface
// association, matching the one in the configuration. The 1, 2, 3 near the end are indexes that
// usb_descriptor_string resolves.
void usb_descriptor_device(uint8_t out[USB_DEVICE_DESCRIPTOR_SIZE]) {
    Writer(out)
        .u8(USB_DEVICE_DESCRIPTOR_SIZE)
        .u8(1)
        .u16(0x0210)
        .u8(0xEF)
        .u8(2)
        .u8(1)
        .u8(64)
        .u16(USB_NETWORK_VENDOR_ID)
        .u16(USB_NETWORK_PRODUCT_ID)
        .u16(0x0101)
        .u8(1)
        .u8(2)
        .u8(3)
        .u8(1);
}

// Repeats the version, class and endpoint 0 size of usb_descriptor_device, so a change to those
// fields there belongs here too.
void usb_descriptor_qualifier(uint8_t out[USB_QUALIFIER_DESCRIPTOR_SIZE]) {
    Writer(out)
        .u8(USB_QUALIFIER_DESCRIPTOR_SIZE)
        .u8(6)
        .u16(0x0210)
        .u8(0xEF)
        .u8(2)
        .u8(1)
        .u8(64)
        .u8(1)
        .u8(0);
}

// The pieces add up to the declared total: 9 + 8 + 9 + 5 + 5 + 13 + 6 + 7 + 9 + 9 + 7 + 7 = 94.
// Hosts parse by walking these lengths, so a wrong one shifts everything after it.
void usb_descriptor_configuration(uint8_t out[USB_CONFIGURATION_DESCRIPTOR_SIZE], UsbSpeed speed,
                                  bool other_speed) {
    const uint16_t bulk = speed == UsbSpeedHigh ? 512 : 64;
    Writer w(out);
    // Configuration: 2 interfaces, bus powered attributes 0x80, 500 mA.
    w.u8(9).u8(other_speed ? 7 : 2).u16(USB_CONFIGURATION_DESCRIPTOR_SIZE).u8(2).u8(1).u8(0);
    // The current is counted in units of 2 mA, hence 250 for 500 mA.
    w.u8(0x80).u8(250);
    // Interface association: CDC, NCM.
    w.u8(8).u8(11).u8(0).u8(2).u8(2).u8(0x0D).u8(0).u8(0);
    // Interface 0: communication, one notification endpoint, string 4.
    w.u8(9).u8(4).u8(0).u8(0).u8(1).u8(2).u8(0x0D).u8(0).u8(4);
    w.u8(5).u8(0x24).u8(0x00).u16(0x0110);                                 // CDC header
    w.u8(5).u8(0x24).u8(0x06).u8(0).u8(1);                                 // union
    // The 5 is a string index, not an address: the host reads its own MAC from string 5, as hex
    // text.
    w.u8(13).u8(0x24).u8(0x0F).u8(5).u32(0).u16(kMaxSegment).u16(0).u8(0); // Ethernet
    w.u8(6).u8(0x24).u8(0x1A).u16(0x0100).u8(0);                           // NCM
    w.u8(7).u8(5).u8(0x81).u8(3).u16(64).u8(10);
    // Interface 1: data, no endpoints in alternate 0, two bulk ones in 1.
    w.u8(9).u8(4).u8(1).u8(0).u8(0).u8(0x0A).u8(0).u8(1).u8(0);
    // The host selects alternate 1 to start traffic and goes back to alternate 0 to stop it, so
    // the bulk endpoints exist only in this setting.
    w.u8(9).u8(4).u8(1).u8(1).u8(2).u8(0x0A).u8(0).u8(1).u8(0);
    w.u8(7).u8(5).u8(0x82).u8(2).u16(bulk).u8(0);
    w.u8(7).u8(5).u8(0x02).u8(2).u16(bulk).u8(0);
}

// Text is gathered as ASCII first, then widened. The buffer is zeroed and one longer than the copy
// limit, so a serial cut at 32 characters still ends in a terminator. Those 32 characters give 2 +
// 2 * 32 = 66 bytes, exactly USB_STRING_DESCRIPTOR_MAX.
size_t usb_descriptor_string(uint8_t out[USB_STRING_DESCRIPTOR_MAX], uint8_t index,
                             const char* serial, const uint8_t mac[6]) {
    char text[kStringMaxChars + 1] = {};
    switch(index) {
        case 0:
            Writer(out).u8(4).u8(3).u16(0x0409);
            return 4;
        case 1:
            std::strncpy(text, "Norvane Devices Inc.", kStringMaxChars);
            break;
        case 2:
            std::strncpy(text, "Orlume USB Ethernet", kStringMaxChars);
            break;
        case 3:
            std::strncpy(text, serial != nullptr ? serial : "", kStringMaxChars);
            break;
        case 4:
            std::strncpy(text, "Network Interface", kStringMaxChars);
            break;
        case 5: {
            static const char digits[] = "0123456789ABCDEF";
            // High nibble first, two digits per byte and no separators: 0x3A becomes "3A". Six
            // bytes make 12 characters, a 26-byte descriptor.
            for(int i = 0; i < 6; ++i) {
                text[i * 2] = digits[mac[i] >> 4];
                text[i * 2 + 1] = digits[mac[i] & 0x0F];
            }
            break;
        }
        default:
            return 0;
    }
    const size_t length = std::strlen(text);
    Writer w(out);
    w.u8(static_cast<uint8_t>(2 + 2 * length)).u8(3).utf16(text, false);
    return w.size();
}

void usb_descriptor_bos(uint8_t out[USB_BOS_DESCRIPTOR_SIZE]) {
    Writer w(out);
    // The total covers this 5-byte header and three capabilities: 5 + 24 + 28 + 7 = 64. The count
    // of 3 must follow if one is added or removed.
    w.u8(5).u8(0x0F).u16(USB_BOS_DESCRIPTOR_SIZE).u8(3);
    // WebUSB: version 1.00, vendor code 1, landing page 1.
    w.u8(24).u8(0x10).u8(0x05).u8(0).bytes(kWebUsbUuid, 16).u16(0x0100);
    // The vendor code is the request number the host sends back later, so it has to equal the
    // value usb_vendor_request compares with.
    w.u8(USB_VENDOR_REQUEST_WEBUSB).u8(1);
    // Microsoft OS 2.0: the set's length and vendor code 2.
    w.u8(28).u8(0x10).u8(0x05).u8(0).bytes(kMsOs20Uuid, 16).u32(kWindowsVersion);
    w.u16(USB_MS_OS_20_DESCRIPTOR_SIZE).u8(USB_VENDOR_REQUEST_MS_OS_20).u8(0);
    // USB 2.0 extension, no attributes.
    w.u8(7).u8(0x10).u8(0x02).u32(0);
}

// Nested lengths, worked out from the inside: the property is 10 + 42 + 80 = 132 bytes, the
// function subset 8 + 20 + 132 = 160, the configuration subset 168, and the whole set 10 + 168 =
// 178. Only the last is a macro, so changing either string's length means changing
// USB_MS_OS_20_DESCRIPTOR_SIZE as well.
void usb_descriptor_ms_os_20(uint8_t out[USB_MS_OS_20_DESCRIPTOR_SIZE]) {
    static const char kName[] = "DeviceInterfaceGUIDs";
    static const char kGuid[] = "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}";
    const uint16_t name_size = static_cast<uint16_t>((sizeof(kName)) * 2);
    // The extra character is a second terminator: the value is a list of strings (type 7), which
    // ends with an empty one. The final u16(0) below writes it.
    const uint16_t data_size = static_cast<uint16_t>((sizeof(kGuid) + 1) * 2);
    const uint16_t property_size = static_cast<uint16_t>(10 + name_size + data_size);
    const uint16_t function_size = static_cast<uint16_t>(8 + 20 + property_size);
    Writer w(out);
    w.u16(10).u16(0).u32(kWindowsVersion).u16(USB_MS_OS_20_DESCRIPTOR_SIZE);
    w.u16(8).u16(1).u8(0).u8(0).u16(static_cast<uint16_t>(8 + function_size));
    w.u16(8).u16(2).u8(0).u8(0).u16(function_size);
    // The remaining ten bytes stay zero: padding of the 8-byte compatible id, then an empty
    // sub-compatible id.
    const uint8_t compatible[16] = {'W', 'I', 'N', 'N', 'C', 'M'};
    w.u16(20).u16(3).bytes(compatible, 16);
    w.u16(property_size).u16(4).u16(7).u16(name_size).utf16(kName, true);
    w.u16(data_size).utf16(kGuid, true).u16(0);
}

size_t usb_vendor_request(uint8_t request, uint16_t index, const char* hostname, uint8_t* out,
                          size_t out_size) {
    if(request == USB_VENDOR_REQUEST_WEBUSB) {
        // Scanning stops at 64, which is enough to tell that a name exceeds the 63 allowed. The 9
        // is three header bytes plus ".local", so "abc" gives 12 bytes and the longest name 72,
        // USB_URL_DESCRIPTOR_MAX.
        const size_t length = hostname != nullptr ? strnlen(hostname, 64) : 0;
        // The descriptor's length is one byte: longer names never get here.
        if(length > 63 || length + 9 > out_size)
            return 0;
        Writer w(out);
        w.u8(static_cast<uint8_t>(length + 9)).u8(3).u8(0);
        w.bytes(reinterpret_cast<const uint8_t*>(hostname), length);
        w.bytes(reinterpret_cast<const uint8_t*>(".local"), 6);
        return w.size();
    }
    if(request == USB_VENDOR_REQUEST_MS_OS_20 && index == USB_MS_OS_20_DESCRIPTOR_INDEX &&
       out_size >= USB_MS_OS_20_DESCRIPTOR_SIZE) {
        usb_descriptor_ms_os_20(out);
        return USB_MS_OS_20_DESCRIPTOR_SIZE;
    }
    return 0;
}

// The library's callbacks: asked on the USB thread while a host enumerates
// the device; each answer stays valid until the next request.

const uint8_t* tud_descriptor_device_cb(void) {
    static uint8_t device[USB_DEVICE_DESCRIPTOR_SIZE];
    usb_descriptor_device(device);
    return device;
}

const uint8_t* tud_descriptor_device_qualifier_cb(void) {
    static uint8_t qualifier[USB_QUALIFIER_DESCRIPTOR_SIZE];
    usb_descriptor_qualifier(qualifier);
    return qualifier;
}

const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    static uint8_t configuration[USB_CONFIGURATION_DESCRIPTOR_SIZE];
    if(index != 0)
        return nullptr;
    usb_descriptor_configuration(
        configuration, tud_speed_get() == TUSB_SPEED_HIGH ? UsbSpeedHigh : UsbSpeedFull, false);
    return configuration;
}

// Describes the speed not in use: on a high-speed bus it reports 64-byte bulk packets, on a
// full-speed one 512.
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    static uint8_t configuration[USB_CONFIGURATION_DESCRIPTOR_SIZE];
    if(index != 0)
        return nullptr;
    usb_descriptor_configuration(
        configuration, tud_speed_get() == TUSB_SPEED_HIGH ? UsbSpeedFull : UsbSpeedHigh, true);
    return configuration;
}

const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid) {
    MIVO_UNUSED(langid);
    static uint16_t text[USB_STRING_DESCRIPTOR_MAX / 2];
    uint8_t bytes[USB_STRING_DESCRIPTOR_MAX];
    MivoString* serial = mivo_string_alloc();
    mivo_hal_version_get_uid_str(serial);
    // The host's end is the BLE MAC, as the network's own copy.
    const size_t size = usb_descriptor_string(bytes, index, mivo_string_get_cstr(serial),
                                              mivo_hal_version_get_ble_mac());
    mivo_string_free(serial);
    if(size == 0)
        return nullptr;
    // The builder writes bytes while the library expects 16-bit units, so the result is copied
    // into an aligned static array that outlives this call.
    std::memcpy(text, bytes, size);
    return text;
}

const uint8_t* tud_descriptor_bos_cb(void) {
    static uint8_t bos[USB_BOS_DESCRIPTOR_SIZE];
    usb_descriptor_bos(bos);
    return bos;
}

// The whole answer is queued at the SETUP stage; later stages need nothing more and just return
// true. Returning false at SETUP stalls the request.
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage,
                                const tusb_control_request_t* request) {
    if(stage != CONTROL_STAGE_SETUP)
        return true;
    if(request->bmRequestType_bit.type != TUSB_REQ_TYPE_VENDOR)
        return false;
    // Static because the transfer goes on after this function returns, and sized for the larger of
    // the two answers.
    static uint8_t answer[std::max<size_t>(USB_URL_DESCRIPTOR_MAX, USB_MS_OS_20_DESCRIPTOR_SIZE)];
    const UsbNetwork* network = usb_network_current.load();
    const char* hostname = network != nullptr ? network->settings.hostname : nullptr;
    if(request->bRequest == USB_VENDOR_REQUEST_WEBUSB && hostname == nullptr)
        return false;
    const size_t size =
        usb_vendor_request(request->bRequest, request->wIndex, hostname, answer, sizeof(answer));
    if(size == 0)
        return false;
    return tud_control_xfer(rhport, request, answer, static_cast<uint16_t>(size));
}

} // extern "C"
