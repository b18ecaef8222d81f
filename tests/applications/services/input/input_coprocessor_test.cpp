// The service entry against the co-processor program: its control lines
// become reports on channel 0 and those become events on "input_events".
// Real time (the link has time-outs of its own); nothing here is timed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coprocessor_peer.h"
#include "core/core.h"
#include "input_fixture.h"
#include "mivo_core_test.h"
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace input_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<KeyType> stroke(InputKey key) {
    return {{key, InputTypePress}, {key, InputTypeShort}, {key, InputTypeRelease}};
}

class InputCoprocessorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        intercom_test::hal_start();
        ASSERT_TRUE(peer_.wire());
        // The service is hooked to channel 0 before the link first comes in
        // sync with this case's co-processor, so its first reports reach it.
        ASSERT_EQ(peer_.command("mute on"), "ok");
        intercom_ = intercom_test::open_link();
        service_.start();
        mivo_test::run_in_thread([&] {
            input_attach_intercom(service_.input());
            return 0;
        });
        attached_ = true;
        ASSERT_EQ(peer_.command("mute off"), "ok");
        ASSERT_TRUE(intercom_test::wait_link_open(intercom_));
        ASSERT_TRUE(peer_.wait_stat("syncs", 1));
        // The co-processor sends the switch position once it is in sync
        // itself, which may be after a report asked for meanwhile: the case
        // begins once both have come.
        ASSERT_EQ(peer_.command("encoder 1"), "ok");
        ASSERT_TRUE(wait_for({InputKeyUp, InputTypeRelease}));
        ASSERT_TRUE(wait_for({InputKeyVorn, InputTypeRelease}));
        collector().clear();
    }

    // The link outlives the case; the service does not, so the next case
    // builds its own and creates its records again.
    void TearDown() override {
        if(attached_)
            mivo_test::run_in_thread([&] {
                intercom_set_rx_callback(intercom_, IntercomChannelInput, nullptr, nullptr);
                return 0;
            });
        service_.stop();
    }

    Collector& collector() {
        return service_.collector;
    }

    bool wait_for(KeyType last) {
        // From the first event on, so that one already seen counts.
        for(size_t n = 1;; n++) {
            if(!collector().wait_count(n, mivo_test::case_limit_ms))
                return false;
            const std::vector<KeyType> seen = collector().key_types();
            if(seen[n - 1] == last)
                return true;
        }
    }

    InputAbsoluteState absolute_state() {
        return service_.absolute_state();
    }

    intercom_test::CoprocessorPeer peer_;
    Intercom* intercom_ = nullptr;
    InputService service_;
    bool attached_ = false;
};

TEST_F(InputCoprocessorTest, AKeyPressAndReleaseBecomeOnePress) {
    ASSERT_EQ(peer_.command("key back press"), "ok");
    ASSERT_TRUE(wait_for({InputKeyBack, InputTypePress}));
    EXPECT_EQ(absolute_state().buttons, InputButtonMaskBack);
    ASSERT_EQ(peer_.command("key back release"), "ok");
    ASSERT_TRUE(wait_for({InputKeyBack, InputTypeRelease}));
    EXPECT_EQ(absolute_state().buttons, 0U);

    const std::vector<Seen> seen = collector().seen();
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.front().type, InputTypePress);
    for(const Seen& s : seen) {
        EXPECT_EQ(s.key, InputKeyBack);
        EXPECT_EQ(s.sequence, seen.front().sequence);
    }
    // In between only what the time held gives: Short, or Long and Repeats.
    for(size_t i = 1; i + 1 < seen.size(); i++)
        EXPECT_TRUE(seen[i].type == InputTypeShort || seen[i].type == InputTypeLong ||
                    seen[i].type == InputTypeRepeat);
}

TEST_F(InputCoprocessorTest, SwitchPositionsAreStrokesAndSetTheState) {
    const struct {
        const char* line;
        InputKey key;
        InputSwitchPosition position;
    } moves[] = {
        {"switch apps", InputKeyApps, InputSwitchPositionApps},
        {"switch settings", InputKeySettings, InputSwitchPositionSettings},
        {"switch status", InputKeyCustom, InputSwitchPositionStatus},
        {"switch off", InputKeyOff, InputSwitchPositionOff},
        {"switch vorn", InputKeyVorn, InputSwitchPositionVorn},
    };
    for(const auto& move : moves) {
        collector().clear();
        ASSERT_EQ(peer_.command(move.line), "ok");
        ASSERT_TRUE(wait_for({move.key, InputTypeRelease})) << move.line;
        EXPECT_THAT(collector().key_types(), ElementsAreArray(stroke(move.key))) << move.line;
        EXPECT_EQ(absolute_state().switch_position, move.position) << move.line;
    }
}

TEST_F(InputCoprocessorTest, OneEncoderReportIsOneStrokeWhateverItsSize) {
    // One at a time: equal strokes that meet the service in one pass merge.
    size_t count = 0;
    for(const char* line :
        {"encoder 5", "encoder -1", "encoder 0", "encoder -32768", "encoder 32767"}) {
        ASSERT_EQ(peer_.command(line), "ok") << line;
        count += 3;
        ASSERT_TRUE(collector().wait_count(count, mivo_test::case_limit_ms)) << line;
    }
    std::vector<KeyType> expected;
    for(InputKey key : {InputKeyUp, InputKeyDown, InputKeyDown, InputKeyDown, InputKeyUp}) {
        const std::vector<KeyType> one = stroke(key);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_EQ(collector().key_types(), expected);
}

TEST_F(InputCoprocessorTest, MalformedReportsAreDroppedAndTheNextOneCounts) {
    // Short, long, a button index past Start, a position past Settings, an
    // unknown device.
    for(const char* hex : {"000000", "0000000000", "00000300", "01000500", "03000000", ""}) {
        ASSERT_EQ(peer_.command(std::string("send 0 ") + hex).substr(0, 2), "ok") << hex;
    }
    ASSERT_EQ(peer_.command("switch apps"), "ok");
    ASSERT_TRUE(wait_for({InputKeyApps, InputTypeRelease}));
    EXPECT_THAT(collector().key_types(), ElementsAreArray(stroke(InputKeyApps)));
    EXPECT_EQ(absolute_state().switch_position, InputSwitchPositionApps);
}

} // namespace
} // namespace input_test
