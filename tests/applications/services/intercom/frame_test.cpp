// The frame format and CRC-16 of the link, without a peer.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "intercom/intercom_frame.h"
#include "mivo_core_test.h"

namespace {

// Checks the frame check and frame layout of the link by calling its functions directly. The CRC
// is first pinned to fixed vectors, then compared with a bitwise reference on random data. Sealing
// and validation are built on that CRC, so their tests reuse its known values and move on to the
// size limit of 1019 payload bytes. The validity cases run on a frame placed against an
// inaccessible page, and the last test compares the text dump of a whole frame.
struct CrcCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t crc;
};

// GoogleTest finds this overload by argument lookup and prints the name in failure messages.
void PrintTo(const CrcCase& c, std::ostream* os) {
    *os << c.name;
}

class CrcVectors : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcVectors, MatchTheStatedValue) {
    const CrcCase& c = GetParam();
    EXPECT_EQ(intercom_crc16(c.bytes.data(), c.bytes.size()), c.crc);
}

// The first four are the link's own check values; the rest were computed
// with crcmod (poly 0x10007, init 0, not reflected, no final XOR).
INSTANTIATE_TEST_SUITE_P(
    Link, CrcVectors,
    ::testing::Values(CrcCase{"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xEF6F},
                      CrcCase{"empty", {}, 0x0000},
                      CrcCase{"channel3_size0", {0x03, 0x00, 0x00}, 0x003F},
                      CrcCase{"channel0_size4", {0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00}, 0xAB07},
                      CrcCase{"switch_apps", {0x00, 0x04, 0x00, 0x01, 0x00, 0x03, 0x00}, 0xB007},
                      CrcCase{"status_light_red",
                              {0x03, 0x0C, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00},
                              0x239A}),
    [](const auto& info) { return std::string(info.param.name); });

// Bitwise reference, written from the polynomial, not from the byte-wise form.
uint16_t crc_bitwise(const uint8_t* data, size_t size) {
    // Only the low 16 bits of the polynomial appear, since the bit shifted out of the top stands
    // for the 0x10000 term. For the single byte 0x01, crc starts at 0x0100, seven shifts make it
    // 0x8000, and the eighth drops the top bit and leaves 0x0007.
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for(int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x0007)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

TEST(Crc, RandomBuffersSplitAtRandomPointsMatchTheBitwiseForm) {
    // The fixed seed makes each run draw the same buffers, so a failure can be reproduced.
    std::mt19937 random(1234);
    for(int round = 0; round < 200; round++) {
        // Lengths run from 0 to 1099, past the 1022 bytes a frame's check can cover.
        std::vector<uint8_t> data(random() % 1100);
        for(uint8_t& b : data)
            b = static_cast<uint8_t>(random());
        // The extra 1 lets the split fall on either end, so the first or the second part may be
        // empty.
        const size_t split = data.empty() ? 0 : random() % (data.size() + 1);
        const uint16_t whole = intercom_crc16(data.data(), data.size());
        // The CRC of the first part is the starting value for the second. This chaining gives the
        // whole CRC because there is no final XOR to undo.
        const uint16_t parts = intercom_crc16_update(intercom_crc16(data.data(), split),
                                                     data.data() + split, data.size() - split);
        ASSERT_EQ(whole, crc_bitwise(data.data(), data.size())) << "size " << data.size();
        ASSERT_EQ(whole, parts) << "split at " << split;
    }
}

TEST(Frame, LayoutIsLittleEndianWithTheCheckAtTheEnd) {
    IntercomFrame frame = {};
    frame.channel = 0;
    frame.data_size = 4;
    const uint8_t payload[] = {0x00, 0x00, 0x01, 0x00};
    std::memcpy(frame.data, payload, sizeof(payload));
    intercom_frame_seal(&frame);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(sizeof(frame), 1024U);
    EXPECT_EQ(bytes[0], 0x00);
    // Size 4 is stored low byte first in bytes 1 and 2; the payload starts at byte 3, so its third
    // byte shows up at 5.
    EXPECT_EQ(bytes[1], 0x04);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[5], 0x01);
    // 1 channel byte, 2 size bytes and 1019 payload bytes put the check at 1022. Its value 0xAB07
    // is the "channel0_size4" vector, low byte first.
    EXPECT_EQ(bytes[1022], 0x07);
    EXPECT_EQ(bytes[1023], 0xAB);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // Clearing the frame also sets the size to 0, so the check covers just 03 00 00, as in
    // "channel3_size0".
    frame = {};
    frame.channel = 3;
    intercom_frame_seal(&frame);
    EXPECT_EQ(frame.check, 0x003F);
}

TEST(Frame, TheCheckCoversOnlyTheUsedPayload) {
    IntercomFrame a = {};
    a.channel = 5;
    a.data_size = 10;
    for(int i = 0; i < 10; i++)
        a.data[i] = static_cast<uint8_t>(i);
    IntercomFrame b = a;
    // The copies differ only from payload byte 10 on, outside the 3 + 10 = 13 bytes the check
    // covers.
    std::memset(b.data + 10, 0xA5, INTERCOM_FRAME_DATA_SIZE - 10);
    intercom_frame_seal(&a);
    intercom_frame_seal(&b);
    EXPECT_EQ(a.check, b.check);
    EXPECT_TRUE(intercom_frame_is_valid(&a));
    EXPECT_TRUE(intercom_frame_is_valid(&b));
}

struct ValidityCase {
    const char* name;
    uint16_t size;
    bool sealed; // check computed over the bytes the size names (as far as they exist)
    bool flip;   // one payload bit changed after sealing
    bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives each case its own two-page mapping with the frame at the very end of the first page.
class FrameValidity : public ::testing::TestWithParam<ValidityCase> {
  protected:
    // The frame ends where an inaccessible page begins: reading past it faults.
    void SetUp() override {
        const long page = ::sysconf(_SC_PAGESIZE);
        area_ = ::mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(area_, MAP_FAILED);
        ASSERT_EQ(
            ::mprotect(static_cast<char*>(area_) + page, static_cast<size_t>(page), PROT_NONE), 0);
        // With 4096-byte pages the frame starts at 3072 and its last byte is 4095, so byte 1024 of
        // the frame is already in the protected page.
        frame_ = reinterpret_cast<IntercomFrame*>(static_cast<char*>(area_) + page -
                                                  sizeof(IntercomFrame));
        page_ = page;
    }
    void TearDown() override {
        ::munmap(area_, static_cast<size_t>(2 * page_));
    }
    void* area_ = nullptr;
    long page_ = 0;
    IntercomFrame* frame_ = nullptr;
};

// An oversized frame must be refused by its size alone. For size 65535 a CRC over 3 + 65535 bytes
// would run into the protected page and crash the test.
TEST_P(FrameValidity, SizeIsCheckedBeforeTheCrc) {
    const ValidityCase& c = GetParam();
    // Also zeroes the check, which is what the unsealed cases are validated against.
    std::memset(frame_, 0, sizeof(IntercomFrame));
    frame_->channel = 1;
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++)
        frame_->data[i] = static_cast<uint8_t>(i * 13);
    frame_->data_size = c.size;
    if(c.sealed) {
        // Stops at the check field: size 1020 would give 1023, so 1022 is used. A validator that
        // merely clamped the size would find this check matching and wrongly accept the frame.
        const size_t covered = std::min<size_t>(3U + c.size, 1022U);
        // Computed directly because intercom_frame_seal halts on the oversized cases.
        frame_->check = intercom_crc16(reinterpret_cast<const uint8_t*>(frame_), covered);
    }
    if(c.flip)
        frame_->data[0] ^= 0x01;
    EXPECT_EQ(intercom_frame_is_valid(frame_), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameValidity,
    ::testing::Values(ValidityCase{"empty", 0, true, false, true},
                      ValidityCase{"full_1019", 1019, true, false, true},
                      ValidityCase{"size_1020_matching_check", 1020, true, false, false},
                      ValidityCase{"size_65535", 0xFFFF, true, false, false},
                      ValidityCase{"size_2048", 2048, false, false, false},
                      ValidityCase{"flipped_payload_bit", 100, true, true, false},
                      ValidityCase{"wrong_check", 100, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 1020 is the first size that no longer fits. The death assertion runs the call in a child
// process, so the halt does not end the test program.
TEST(FrameDeath, SealingAnOversizedFrameHalts) {
    IntercomFrame frame = {};
    frame.data_size = 1020;
    EXPECT_DEATH(intercom_frame_seal(&frame), "");
}

class FrameDump : public mivo_test::CoreTest {};

// The dump shows all 1019 data bytes although the size says 2, and prints the stored check 0xBEEF
// as it stands.
TEST_F(FrameDump, ThirtyTwoBytesALineAndTheReceivedCheck) {
    IntercomFrame frame = {};
    frame.channel = 7;
    frame.data_size = 2;
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++)
        frame.data[i] = static_cast<uint8_t>(i);
    frame.check = 0xBEEF;
    // Must exist before the dump is made, or its text would be missed.
    mivo_test::LogCapture capture;
    intercom_dump_frame(&frame);
    const std::string text = capture.text();

    std::string expected = "chan : 7\r\nsize : 2\r\ndata : \r\n";
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        // The break goes before a line's first byte, so the last line, 1019 - 992 = 27 bytes, gets
        // none here; the one before "check" is added after the loop.
        if(i != 0 && i % 32 == 0)
            expected += "\r\n";
        // Two digits, a space and the terminator fill it exactly.
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02X ", static_cast<unsigned>(i & 0xFF));
        expected += hex;
    }
    expected += "\r\ncheck: 0xBEEF";
    EXPECT_EQ(text, expected);
    // Line breaks before bytes 32, 64, ..., 992: 31 of them in the data.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 31 + 1);
}

} // namespace
