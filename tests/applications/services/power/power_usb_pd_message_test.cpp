/*
 * Checks the USB Power Delivery codec with hand-made 32-bit objects and 16-bit headers, so no
 * service, board model or thread is needed. Source capabilities are parsed into a caps array, and
 * the choice tests pass that parsed array on to the chooser, so they also rest on the parser's
 * order and current limit. Request objects, message headers, the GoodCRC rule and the sink's own
 * objects are each compared with fixed bit patterns.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "power/power_usb_pd_message.h"

namespace {

// Fixed supply: 50 mV units from bit 10, 10 mA units in the low ten bits. 0x1912C is (100 << 10) |
// 300, so 5000 mV and 3000 mA.
constexpr uint32_t kFixed5V3A = 0x0001912C;
constexpr uint32_t kFixed9V2A = 0x0002D0C8;
// PPS: top bits 1100, maximum in 100 mV units from bit 17 (110), minimum from bit 8 (0x21 = 33),
// current in 50 mA units (0x3C = 60).
constexpr uint32_t kPps3v3To11V3A = 0xC0DC213C;

TEST(PdCapabilities, FixedAndPpsInTheSourcesOrder) {
    const uint32_t objects[] = {kFixed5V3A, kFixed9V2A, kPps3v3To11V3A};
    PowerPdCap caps[POWER_PD_CAP_MAX] = {};
    ASSERT_EQ(pd_parse_source_capabilities(objects, 3, caps), 3);
    EXPECT_TRUE(caps[0].is_fixed);
    EXPECT_EQ(caps[0].voltage_min, 5000u);
    EXPECT_EQ(caps[0].voltage_max, 5000u);
    EXPECT_EQ(caps[0].current_max, 3000u);
    EXPECT_EQ(caps[0].pdo_id, 1);
    EXPECT_EQ(caps[1].voltage_max, 9000u);
    EXPECT_EQ(caps[1].current_max, 2000u);
    EXPECT_EQ(caps[1].pdo_id, 2);
    EXPECT_FALSE(caps[2].is_fixed);
    EXPECT_EQ(caps[2].voltage_min, 3300u);
    EXPECT_EQ(caps[2].voltage_max, 11000u);
    EXPECT_EQ(caps[2].current_max, 3000u);
    EXPECT_EQ(caps[2].pdo_id, 3);
}

// pdo_id is the one-based place in the source's list, counting skipped objects, because a request
// names that place: the two kept entries are 2 and 5, not 1 and 2.
TEST(PdCapabilities, OtherKindsTakeNoSlotAndCurrentsStopAt3A) {
    const uint32_t variable = 0x8000000AU | (100U << 20) | (100U << 10); // variable supply
    const uint32_t battery = 0x40000000U | 0x12CU;
    const uint32_t epr_avs = 0xD0000000U;          // augmented, not standard-range PPS
    const uint32_t fixed_5a = (100U << 10) | 500U; // 5 V, 5 A
    // The last object has its seven current bits all set, 127 * 50 = 6350 mA, so the 3 A limit is
    // tested for PPS too.
    const uint32_t objects[] = {variable, fixed_5a, battery, epr_avs, kPps3v3To11V3A | 0x7FU};
    PowerPdCap caps[POWER_PD_CAP_MAX] = {};
    ASSERT_EQ(pd_parse_source_capabilities(objects, 5, caps), 2);
    EXPECT_EQ(caps[0].pdo_id, 2);
    EXPECT_EQ(caps[0].current_max, 3000u);
    EXPECT_EQ(caps[1].pdo_id, 5);
    EXPECT_EQ(caps[1].current_max, 3000u);
}

// The parser is not told the size of caps, so it must stop by itself at POWER_PD_CAP_MAX; nine
// objects would otherwise write past the array.
TEST(PdCapabilities, AtMostSevenKept) {
    std::vector<uint32_t> objects(9, kFixed5V3A);
    PowerPdCap caps[POWER_PD_CAP_MAX] = {};
    EXPECT_EQ(pd_parse_source_capabilities(objects.data(), objects.size(), caps), POWER_PD_CAP_MAX);
    EXPECT_EQ(caps[6].pdo_id, 7);
}

TEST(PdRequest, ObjectsAsTheSourceDecodesThem) {
    EXPECT_EQ(pd_request_fixed(1, 3000), 0x1304B12Cu);
    EXPECT_EQ(pd_request_fixed(2, 2000), 0x230320C8u);
    // Object position 3 from bit 28, 7000 / 20 = 350 from bit 9, 3000 / 50 = 60 in the low bits.
    EXPECT_EQ(pd_request_pps(3, 7000, 3000), 0x3302BC3Cu);
}

// index is the zero-based place in caps, not the pdo_id; -1 means that nothing fits.
struct ChooseCase {
    const char* name;
    uint32_t voltage;
    uint32_t current;
    int index;
};

void PrintTo(const ChooseCase& c, std::ostream* os) {
    *os << c.name;
}

class PdChoose : public testing::TestWithParam<ChooseCase> {};

// A fixed supply of the exact voltage goes before PPS, and within each kind the last one with
// enough current wins. At 9 V and 2500 mA the 2 A fixed object drops out, and index 4 wins since
// its 9 V maximum is inclusive.
TEST_P(PdChoose, PicksTheLastMatch) {
    // Two fixed 5 V objects: the later one wins when both can supply.
    const uint32_t objects[] = {kFixed5V3A, kFixed9V2A, kPps3v3To11V3A, (100U << 10) | 150U,
                                0xC0B4213CU /* PPS 3.3-9 V 3 A */};
    PowerPdCap caps[POWER_PD_CAP_MAX] = {};
    uint8_t n = pd_parse_source_capabilities(objects, 5, caps);
    EXPECT_EQ(pd_choose_capability(caps, n, GetParam().voltage, GetParam().current),
              GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdChoose,
    testing::Values(ChooseCase{"five_volts_any_current", 5000, 0, 3},
                    ChooseCase{"five_volts_beyond_the_second", 5000, 2000, 0},
                    ChooseCase{"nine_volts_fixed_before_pps", 9000, 0, 1},
                    ChooseCase{"nine_volts_more_than_fixed_gives_pps", 9000, 2500, 4},
                    ChooseCase{"seven_volts_last_pps", 7000, 0, 4},
                    ChooseCase{"ten_volts_only_the_wide_pps", 10000, 0, 2},
                    ChooseCase{"twelve_volts_none", 12000, 0, -1},
                    ChooseCase{"too_much_current_none", 7000, 3500, -1}),
    [](const testing::TestParamInfo<ChooseCase>& info) { return std::string(info.param.name); });

TEST(PdHeader, SinkHeaderRoundTrips) {
    uint16_t h = pd_header_sink(PdDataRequest, PD_REVISION_3_0, 5, 1);
    // 0x1A82 is one object (bit 12), message id 5 (bit 9), revision bits 10 (bit 6) and type 2;
    // both role bits stay clear for a sink.
    EXPECT_EQ(h, 0x1A82);
    PdHeader d = pd_header_decode(h);
    EXPECT_EQ(d.type, PdDataRequest);
    EXPECT_FALSE(d.data_role_dfp);
    EXPECT_FALSE(d.power_role_source);
    EXPECT_EQ(d.revision, PD_REVISION_3_0);
    EXPECT_EQ(d.message_id, 5);
    EXPECT_EQ(d.object_count, 1);
    EXPECT_FALSE(d.extended);
}

struct GoodCrcCase {
    const char* name;
    uint16_t header;
    bool needs;
};

void PrintTo(const GoodCrcCase& c, std::ostream* os) {
    *os << c.name;
}

class PdGoodCrc : public testing::TestWithParam<GoodCrcCase> {};

// The type number alone does not decide: type 1 is GoodCRC with no objects (0x0161), but needs an
// answer with one object (0x1161) or the extended bit (0x9161).
TEST_P(PdGoodCrc, Rule) {
    PdHeader h = pd_header_decode(GetParam().header);
    EXPECT_EQ(pd_needs_good_crc(&h), GetParam().needs);
}

// Source as DFP sets bits 5 and 8 (0x0120).
INSTANTIATE_TEST_SUITE_P(Cases, PdGoodCrc,
                         testing::Values(GoodCrcCase{"source_caps", 0x1161, true},
                                         GoodCrcCase{"accept", 0x0163, true},
                                         GoodCrcCase{"ps_rdy", 0x0166, true},
                                         GoodCrcCase{"good_crc_itself", 0x0161, false},
                                         GoodCrcCase{"control_25_reserved", 0x0179, false},
                                         GoodCrcCase{"vendor_defined", 0x116F, true},
                                         GoodCrcCase{"data_13_reserved", 0x116D, false},
                                         GoodCrcCase{"extended", 0x9161, true},
                                         GoodCrcCase{"from_a_sink", 0x0003, false}),
                         [](const testing::TestParamInfo<GoodCrcCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique in the suite.
                             return std::string(info.param.name);
                         });

TEST(PdSinkCapabilities, ObjectsOfTheSink) {
    // 5 V 3 A with USB communications; 9 V 3 A without the bits only the
    // first object may carry.
    EXPECT_EQ(PD_SINK_PDO_5V, 0x0401912Cu);
    EXPECT_EQ(PD_SINK_PDO_9V, 0x0002D12Cu);
}

} // namespace
