// The USB network's descriptors against byte tables written from the
// layouts, and the vendor requests' answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "usb_descriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts the low byte first, the order USB descriptors use for multi-byte fields: 512 (0x0200)
// becomes 0x00, 0x02.
Bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Joins the parts in the order given, so an expected table can be written one descriptor per row,
// with computed pieces such as le16() and utf16() in between.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Widens each character with a zero high byte, which is right for ASCII text only. No terminator
// is added; a caller that needs one puts it into the string.
Bytes utf16(const std::string& s) {
    Bytes out;
    for(char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

TEST(UsbDescriptors, DeviceAndQualifier) {
    uint8_t device[USB_DEVICE_DESCRIPTOR_SIZE];
    usb_descriptor_device(device);
    const Bytes expected = cat({{18, 1, 0x10, 0x02, 0xEF, 2, 1, 64},
                                le16(USB_NETWORK_VENDOR_ID),
                                {0x13, 0x62, 0x01, 0x01, 1, 2, 3, 1}});
    // Comparing whole vectors checks the length as well, so a size constant that disagrees with
    // the table fails here too.
    EXPECT_EQ(Bytes(device, device + sizeof(device)), expected);
    uint8_t qualifier[USB_QUALIFIER_DESCRIPTOR_SIZE];
    usb_descriptor_qualifier(qualifier);
    EXPECT_EQ(Bytes(qualifier, qualifier + sizeof(qualifier)),
              (Bytes{10, 6, 0x10, 0x02, 0xEF, 2, 1, 64, 1, 0}));
}

Bytes configuration_table(uint8_t type, uint16_t bulk) {
    // Each row starts with its own length, and the twelve rows add up to the 94 in the first one.
    // Adding, removing or resizing a row means changing that total as well. Only the type byte and
    // the bulk packet size vary between the cases.
    return cat({{9, type, 94, 0, 2, 1, 0, 0x80, 250},
                {8, 11, 0, 2, 2, 0x0D, 0, 0},
                {9, 4, 0, 0, 1, 2, 0x0D, 0, 4},
                {5, 0x24, 0x00, 0x10, 0x01},
                {5, 0x24, 0x06, 0, 1},
                {13, 0x24, 0x0F, 5, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0},
                {6, 0x24, 0x1A, 0x00, 0x01, 0},
                {7, 5, 0x81, 3, 64, 0, 10},
                {9, 4, 1, 0, 0, 0x0A, 0, 1, 0},
                {9, 4, 1, 1, 2, 0x0A, 0, 1, 0},
                cat({{7, 5, 0x82, 2}, le16(bulk), {0}}),
                cat({{7, 5, 0x02, 2}, le16(bulk), {0}})});
}

TEST(UsbDescriptors, ConfigurationAtEachSpeed) {
    // The bulk size follows the speed passed in and the type byte follows the other flag,
    // independently: full speed gives 64 bytes whether it is described as type 2 or as type 7.
    const struct {
        UsbSpeed speed;
        bool other;
        uint8_t type;
        uint16_t bulk;
    } cases[] = {
        {UsbSpeedFull, false, 2, 64},
        {UsbSpeedHigh, false, 2, 512},
        {UsbSpeedFull, true, 7, 64},
        {UsbSpeedHigh, true, 7, 512},
    };
    for(const auto& c : cases) {
        uint8_t out[USB_CONFIGURATION_DESCRIPTOR_SIZE];
        usb_descriptor_configuration(out, c.speed, c.other);
        EXPECT_EQ(Bytes(out, out + sizeof(out)), configuration_table(c.type, c.bulk))
            << int(c.speed) << " other " << c.other;
    }
}

TEST(UsbDescriptors, Strings) {
    const uint8_t mac[6] = {0x02, 0x4F, 0x52, 0xAB, 0x0C, 0xDE};
    // Longer than the 32 characters a serial may fill, so the expected text is cut: 2 + 2 * 32 =
    // 66 bytes. The string must outlive the table, which keeps its c_str() pointer.
    const std::string long_serial(40, '7');
    const struct {
        uint8_t index;
        const char* serial;
        std::string text;
    } cases[] = {
        {1, "x", "Norvane Devices Inc."},
        {2, "x", "Orlume USB Ethernet"},
        {3, "00aa11bb22cc33dd44ee55ff", "00aa11bb22cc33dd44ee55ff"},
        {3, long_serial.c_str(), std::string(32, '7')},
        {4, "x", "Network Interface"},
        {5, "x", "024F52AB0CDE"},
    };
    for(const auto& c : cases) {
        uint8_t out[USB_STRING_DESCRIPTOR_MAX];
        // The returned size bounds the comparison, since the buffer is sized for the longest
        // string and its tail stays unwritten. The MAC address comes out as twelve uppercase hex
        // digits, giving 2 + 24 = 26 bytes.
        const size_t size = usb_descriptor_string(out, c.index, c.serial, mac);
        const Bytes expected =
            cat({{static_cast<uint8_t>(2 + 2 * c.text.size()), 3}, utf16(c.text)});
        EXPECT_EQ(Bytes(out, out + size), expected) << int(c.index);
    }
    uint8_t out[USB_STRING_DESCRIPTOR_MAX];
    ASSERT_EQ(usb_descriptor_string(out, 0, "x", mac), 4U);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{4, 3, 0x09, 0x04}));
    // Index 6 is one past the last string, and 0 says there is no such descriptor.
    EXPECT_EQ(usb_descriptor_string(out, 6, "x", mac), 0U);
}

TEST(UsbDescriptors, Bos) {
    uint8_t out[USB_BOS_DESCRIPTOR_SIZE];
    usb_descriptor_bos(out);
    // The rows' lengths 5 + 24 + 28 + 7 make the 64 in the first row. The 178 in the third row is
    // the size of the set checked in MicrosoftOs20Set, so the two change together.
    const Bytes expected = cat({
        {5, 0x0F, 64, 0, 3},
        {24,   0x10, 0x05, 0,    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
         0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65, 0x00, 0x01, 1,    1},
        {28,   0x10, 0x05, 0,    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2,
         0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F, 0x00, 0x00, 0x03, 0x06, 178,  0,    2,    0},
        {7, 0x10, 0x02, 0, 0, 0, 0},
    });
    EXPECT_EQ(Bytes(out, out + sizeof(out)), expected);
}

TEST(UsbDescriptors, MicrosoftOs20Set) {
    uint8_t out[USB_MS_OS_20_DESCRIPTOR_SIZE];
    usb_descriptor_ms_os_20(out);
    // The lengths nest, each counting itself and what follows inside it: 8 + 42 + 2 + 80 = 132,
    // then 8 + 20 + 132 = 160, 8 + 160 = 168 and 10 + 168 = 178. The zeros are appended as
    // characters because one inside a literal would end the string early.
    const Bytes expected = cat({
        {10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, 178, 0},
        {8, 0, 1, 0, 0, 0, 168, 0},
        {8, 0, 2, 0, 0, 0, 160, 0},
        {20, 0, 3, 0, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {132, 0, 4, 0, 7, 0, 42, 0},
        utf16(std::string("DeviceInterfaceGUIDs") + '\0'),
        {80, 0},
        utf16(std::string("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}") + '\0' + '\0'),
    });
    // Checks the hand-written table itself first, so a slip in it is not taken for a wrong
    // descriptor.
    ASSERT_EQ(expected.size(), 178U);
    EXPECT_EQ(Bytes(out, out + sizeof(out)), expected);
}

TEST(UsbVendorRequests, UrlMicrosoftSetAndStalls) {
    uint8_t out[256];
    size_t size = usb_vendor_request(1, 0, "orlume", out, sizeof(out));
    const Bytes url =
        cat({{15, 3, 0}, Bytes{'o', 'r', 'l', 'u', 'm', 'e', '.', 'l', 'o', 'c', 'a', 'l'}});
    EXPECT_EQ(Bytes(out, out + size), url);
    // The longest label still answered: 3 header bytes, 63 for the name and 6 for ".local" make
    // 72.
    const std::string longest(63, 'h');
    size = usb_vendor_request(1, 0, longest.c_str(), out, sizeof(out));
    EXPECT_EQ(size, 72U);
    EXPECT_EQ(out[0], 72);
    // A name past the label limit would overflow the one-byte length.
    const std::string too_long(250, 'h');
    EXPECT_EQ(usb_vendor_request(1, 0, too_long.c_str(), out, sizeof(out)), 0U);
    // The set needs both request 2 and index 7; changing either one gives 0 below.
    EXPECT_EQ(usb_vendor_request(2, 7, "orlume", out, sizeof(out)), 178U);
    EXPECT_EQ(out[8], 178);
    EXPECT_EQ(usb_vendor_request(2, 6, "orlume", out, sizeof(out)), 0U);
    EXPECT_EQ(usb_vendor_request(3, 7, "orlume", out, sizeof(out)), 0U);
    EXPECT_EQ(usb_vendor_request(2, 7, "orlume", out, 100), 0U); // no room: stall
}

} // namespace
