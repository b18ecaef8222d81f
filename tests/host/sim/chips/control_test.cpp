/*
 * Sends text commands to the simulated chips and checks both the reply and, through the models'
 * own functions, the state that the command left behind. The models are reached without a handle
 * and keep their state between calls, so the fixture attaches them and resets charger, light
 * sensor, card and USB before each test. Inside a test the commands build on one another, and
 * their order matters. The last test works without the fixture: it opens a board folder, writes a
 * card block and reads it again after a reset, to show that the data lives in the image file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "chips_bh1730.h"
#include "chips_board.h"
#include "chips_bq25798.h"
#include "chips_led_chain.h"
#include "chips_ssd1320.h"
#include "chips_usb_cable.h"
#include "mcu_board.h"
#include "mcu_sdmmc.h"
#include "mcu_usb.h"

namespace {

// Sends one command and returns its reply. 256 bytes are enough for status and usage lines; rows
// of a display need the larger buffer of run_long.
std::string run(const std::string& line) {
    char reply[256] = {};
    mcu_board_run_command(line.c_str(), reply, sizeof(reply));
    return reply;
}

class ControlTest : public ::testing::Test {
  protected:
    // The LED chain and the OLED controller are not reset here, so a test that relies on their
    // contents does it itself.
    void SetUp() override {
        chips_board_attach();
        chips_bq25798_reset_state();
        chips_bh1730_reset_state();
        mcu_sdmmc_reset_state();
        mcu_usb_reset_state();
    }
};

TEST_F(ControlTest, ChargerScenarioIsSetFromTheControlInterface) {
    EXPECT_EQ(run("charger usb on 5100 700"), "ok done");
    // Bit 0 tells whether input power is present; the cable test below reads the same bit.
    EXPECT_EQ(chips_bq25798_register(0x1B) & 0x01, 0x01);
    EXPECT_EQ(run("charger battery 3700 -250 absent"), "ok done");
    EXPECT_EQ(chips_bq25798_register(0x1D) & 0x01, 0x00);
    EXPECT_EQ(run("charger state 4"), "ok done");
    // The charge state sits in the top three bits, so state 4 is stored as 0x80 and comes back as
    // 4 after the shift.
    EXPECT_EQ(chips_bq25798_register(0x1C) >> 5, 4);
    EXPECT_EQ(run("charger fault 0x40"), "ok done");
    EXPECT_EQ(chips_bq25798_register(0x20), 0x40);
    EXPECT_EQ(run("charger reg 0x48"), "ok 0x19");
    EXPECT_EQ(run("charger answer off"), "ok done");
    // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
    // rest of the usage text free to change.
    EXPECT_EQ(run("charger usb maybe").rfind("error usage:", 0), 0U);
    EXPECT_EQ(run("charger reg 0x99"), "error no register 0x99");
}

// The cable moves the charger's input and the controller's bus together.
TEST_F(ControlTest, UsbCableDrivesVbusAndTheBus) {
    struct Case {
        const char* line;
        const char* reply;
        bool vbus;
        bool cable;
    };
    // Each row starts from the state the row before it left. Refused lines repeat that state: "usb
    // plug 5000" gives the usage text and leaves the cable in and the input on, as "usb plug 1500"
    // had set them.
    const Case cases[] = {
        {"usb state", "ok cable in bus running vbus off", false, true},
        {"usb plug", "ok cable in bus running vbus on", true, true},
        {"usb suspend", "ok cable in bus suspended vbus on", true, true},
        {"usb suspend", "error no change", true, true},
        {"usb resume", "ok cable in bus running vbus on", true, true},
        {"usb unplug", "ok cable out bus running vbus off", false, false},
        {"usb resume", "error no cable", false, false},
        {"usb plug 1500", "ok cable in bus running vbus on", true, true},
        {"usb plug 5000",
         "error usage: usb plug [mA] | unplug | suspend | resume | state | descriptors | frames",
         true, true},
        {"usb wiggle",
         "error usage: usb plug [mA] | unplug | suspend | resume | state | descriptors | frames",
         true, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
        EXPECT_EQ((chips_bq25798_register(0x1B) & 0x01) != 0, c.vbus);
        EXPECT_EQ(mcu_usb_cable(), c.cable);
    }
    // Each change waits for the driver, in order.
    // (The first plug found the host already on the bus: no change.)
    const McuUsbEvent expected[] = {McuUsbEventSuspend, McuUsbEventResume, McuUsbEventDisconnect,
                                    McuUsbEventConnect};
    McuUsbEvent event;
    // The four events belong to the rows suspend, resume, unplug and "plug 1500".
    for(McuUsbEvent want : expected) {
        ASSERT_TRUE(mcu_usb_take_event(&event));
        EXPECT_EQ(event, want);
    }
    // An empty queue shows that refused and state-only lines did not queue anything.
    EXPECT_FALSE(mcu_usb_take_event(&event));
}

TEST_F(ControlTest, LightChannelsAreSetFromTheControlInterface) {
    EXPECT_EQ(run("light 1000 100"), "ok done");
    EXPECT_EQ(run("light 70000 1").rfind("error", 0), 0U);
    EXPECT_EQ(run("light ten 1").rfind("error", 0), 0U);
    EXPECT_EQ(run("light answer off"), "ok done");
}

TEST_F(ControlTest, CardCanBePulledAndFaulted) {
    // A reset leaves an eMMC card in place; 8388608 blocks of 512 bytes are 4 GiB.
    EXPECT_EQ(run("card"), "ok kind=emmc blocks=8388608");
    EXPECT_EQ(run("card remove"), "ok removed");
    EXPECT_EQ(mcu_sd_card_kind(), McuSdCardNone);
    EXPECT_EQ(run("card state"), "ok kind=none blocks=0");
    EXPECT_EQ(run("card insert sdhc"), "ok inserted");
    EXPECT_EQ(mcu_sd_card_kind(), McuSdCardSdhc);
    EXPECT_EQ(run("card fault read 2"), "ok done");
    EXPECT_EQ(run("card fault sometimes").rfind("error", 0), 0U);
    EXPECT_EQ(run("card insert floppy").rfind("error", 0), 0U);
}

TEST_F(ControlTest, PanelAndAmplifierReportTheirState) {
    EXPECT_EQ(run("oled state").rfind("ok display=0 vcc=0", 0), 0U);
    EXPECT_EQ(run("amp"), "ok on=0 pulses=0");
}

// The viewers' frame lines: rows as hex, within one reply line of the link.
TEST_F(ControlTest, DisplayRowsComeAsHexWithinOneReply) {
    // Other tests in this process may have left a picture in these two models, and the checks
    // below need them dark.
    chips_led_chain_reset_state();
    chips_ssd1320_reset_state();
    // The longest replies are four front rows, 9 + 4 * 72 * 12 = 3465 characters, and twenty OLED
    // rows, 3 + 20 * 160 = 3203; both fit in 4096 with the terminator.
    const auto run_long = [](const std::string& line) {
        char reply[4096] = {};
        mcu_board_run_command(line.c_str(), reply, sizeof(reply));
        return std::string(reply);
    };
    // Dark models: nothing lit, all levels 0.
    EXPECT_EQ(run_long("front rows 12 4"), "ok lit=0 " + std::string(72 * 4 * 12, '0'));
    EXPECT_EQ(run_long("front rows 0 1"), "ok lit=0 " + std::string(72 * 12, '0'));
    EXPECT_EQ(run_long("oled rows 60 20"), "ok " + std::string(160 * 20, '0'));
    // Covers ranges past the last row (13 + 4 = 17 of 16, 61 + 20 = 81 of 80), more rows than one
    // reply may carry (5 front, 21 OLED), a count of zero, a word for a number, and missing or
    // extra arguments.
    for(const char* bad :
        {"front rows 13 4", "front rows 0 5", "front rows 0 0", "front rows 16 1", "front rows x 1",
         "front rows 0 1 2", "oled rows 61 20", "oled rows 0 21", "oled rows"}) {
        EXPECT_EQ(run_long(bad).rfind("error usage:", 0), 0U) << bad;
    }
}

} // namespace

namespace {

TEST(BoardCard, CardImageLivesInTheBoardFolder) {
    // The process id keeps test runs at the same time out of each other's folder; mkdir would fail
    // if the folder existed.
    const std::string dir = ::testing::TempDir() + "board_card_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(mcu_board_open(dir.c_str()));
    // Drops whatever card state earlier tests left, so that the card is opened from the new
    // folder.
    mcu_sdmmc_reset_state();
    uint8_t block[512];
    for(unsigned i = 0; i < sizeof(block); i++)
        block[i] = static_cast<uint8_t>(i * 3);
    // Writing the last block checks the far end of the address range, and the file has to reach
    // its full size for it.
    const uint32_t last = MCU_SD_CARD_DEFAULT_BLOCKS - 1;
    ASSERT_TRUE(mcu_sd_card_write_block(last, block));
    mcu_sdmmc_reset_state(); // closes the image, as a restart of the firmware would

    const std::string image = dir + "/emmc.img";
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // Multiplied in 64 bits: the 8388608 blocks reported in the card test make exactly 2^32 bytes,
    // which 32 bits would wrap to 0.
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), uint64_t{MCU_SD_CARD_DEFAULT_BLOCKS} * 512U);
    uint8_t back[512] = {};
    // The reset has closed the image, so these bytes come from the file and not from memory; back
    // starts zeroed, so a read that fills nothing would not compare equal.
    ASSERT_TRUE(mcu_sd_card_read_block(last, back));
    EXPECT_EQ(std::memcmp(back, block, sizeof(block)), 0);
    std::filesystem::remove_all(dir);
}

} // namespace
