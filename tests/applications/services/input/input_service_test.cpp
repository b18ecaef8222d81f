// The service's timing on the controllable clock: what a press, a hold and
// a release of a key give, the absolute state, and the mapping of the
// co-processor's reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "host_kernel.h"
#include "input_fixture.h"
#include "mivo_core_test.h"

namespace input_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test gets a service of its own on a clock that the test moves. The usual step is a request,
// then settle() so that the service's threads finish with it, then pass() to let timers fire.
// Leaving out settle() would let the clock move before the request was handled, and the ticks
// recorded would be wrong.
class InputServiceTest : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        // The clock fixture has to be set up first, since the service runs on its kernel. Settling
        // afterwards lets the service finish starting before the test body sends anything.
        service_.start();
        host_kernel_settle();
    }
    void TearDown() override {
        service_.stop();
    }

    /** Lets time pass one tick at a time, so that every timer fires at its
     *  own tick. */
    static void pass(uint32_t ms) {
        for(uint32_t i = 0; i < ms; i++)
            host_kernel_clock_advance(1);
    }
    static void settle() {
        host_kernel_settle();
    }

    Input* input() const {
        return service_.input();
    }
    Collector& collector() {
        return service_.collector;
    }

    InputService service_;
};

// --- A key held for a while --------------------------------------------------

struct Hold {
    // The name appears in failure messages through PrintTo; it plays no part in the check.
    const char* name;
    uint32_t hold_ms;
    // Types and their ticks after the press.
    std::vector<std::pair<InputType, uint32_t>> expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Hold& c, std::ostream* os) {
    *os << c.name;
}

class HoldTest : public InputServiceTest, public ::testing::WithParamInterface<Hold> {};

TEST_P(HoldTest, GivesTheEventsOfItsLengthAtTheirTicks) {
    const Hold& c = GetParam();
    // Expected ticks are relative to the press, so the clock's value at the start of a test
    // doesn't matter.
    const uint32_t start = mivo_get_tick();
    input_key_press(input(), InputKeyOk);
    settle();
    pass(c.hold_ms);
    input_key_release(input(), InputKeyOk);
    settle();
    // The wait outlasts both the 300 ticks to Long and the 150 between repeats, so a timer left
    // running after the release would add an event and fail the comparison.
    pass(500);

    std::vector<std::pair<InputType, uint32_t>> got;
    for(const Seen& s : collector().seen()) {
        EXPECT_EQ(s.key, InputKeyOk);
        EXPECT_EQ(s.sequence, 1U) << "every event of the press carries its number";
        got.emplace_back(s.type, s.tick - start);
    }
    // The whole list is compared, so a missing event, an extra one or one that is a single tick
    // off fails the case.
    EXPECT_EQ(got, c.expected);
}

// The boundary is at 300 ticks: a release at 299 gives Short, while at 300 the Long has already
// fired within pass(), so only Release follows. Repeats then come every 150 ticks. In OneSecond
// they fall at 450, 600, 750 and 900; the next would be at 1050, after the release at 1000.
INSTANTIATE_TEST_SUITE_P(
    Timeline, HoldTest,
    ::testing::Values(
        Hold{"Tap", 0, {{InputTypePress, 0}, {InputTypeShort, 0}, {InputTypeRelease, 0}}},
        Hold{"PastTheFirstPeriod",
             160,
             {{InputTypePress, 0}, {InputTypeShort, 160}, {InputTypeRelease, 160}}},
        Hold{"JustBeforeLong",
             299,
             {{InputTypePress, 0}, {InputTypeShort, 299}, {InputTypeRelease, 299}}},
        Hold{"AtLong", 300, {{InputTypePress, 0}, {InputTypeLong, 300}, {InputTypeRelease, 300}}},
        Hold{"JustAfterLong",
             301,
             {{InputTypePress, 0}, {InputTypeLong, 300}, {InputTypeRelease, 301}}},
        Hold{"OneSecond",
             1000,
             {{InputTypePress, 0},
              {InputTypeLong, 300},
              {InputTypeRepeat, 450},
              {InputTypeRepeat, 600},
              {InputTypeRepeat, 750},
              {InputTypeRepeat, 900},
              {InputTypeRelease, 1000}}}));

TEST_F(InputServiceTest, EveryPressHasANumberOfItsOwn) {
    for(int i = 0; i < 2; i++) {
        input_key_press(input(), InputKeyOk);
        settle();
        pass(10);
        input_key_release(input(), InputKeyOk);
        settle();
    }
    // A toggle is a whole stroke of Press, Short and Release, so it adds three events and uses up
    // one number, as a press and a release sent separately do.
    input_key_toggle(input(), InputKeyBack);
    settle();
    const std::vector<Seen> seen = collector().seen();
    ASSERT_EQ(seen.size(), 9U);
    // With three events to a press, i / 3 + 1 gives number 1 for events 0 to 2, 2 for events 3 to
    // 5 and 3 for events 6 to 8.
    for(size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i].sequence, i / 3 + 1) << "event " << i;
}

TEST_F(InputServiceTest, TwoKeysHeldTogetherKeepTheirOwnTimers) {
    input_key_press(input(), InputKeyOk);
    settle();
    pass(100);
    input_key_press(input(), InputKeyBack);
    settle();
    pass(250); // Ok at 350 ms, Back at 250 ms
    input_key_release(input(), InputKeyBack);
    settle();
    input_key_release(input(), InputKeyOk);
    settle();
    // Ok passes its 300 ticks while Back is still held and so ends without a Short. Back, pressed
    // 100 ticks later, is released at 250 and gets one. A timer shared between the keys would give
    // both the same outcome or restart Ok's hold.
    EXPECT_THAT(collector().key_types(), ElementsAre(KeyType{InputKeyOk, InputTypePress},
                                                     KeyType{InputKeyBack, InputTypePress},
                                                     KeyType{InputKeyOk, InputTypeLong},
                                                     KeyType{InputKeyBack, InputTypeShort},
                                                     KeyType{InputKeyBack, InputTypeRelease},
                                                     KeyType{InputKeyOk, InputTypeRelease}));
}

// --- Requests that reach the service in one pass ------------------------------

TEST_F(InputServiceTest, AReleaseAndANewPressOfAHeldKeyEndTheOldPressFirst) {
    input_key_press(input(), InputKeyOk);
    settle();
    pass(400); // Long
    // This drops the first press's Press and Long, so the list collected below starts with the
    // Release that ends it.
    collector().clear();
    // Hold the service in the middle of publishing while the release and the
    // next press come in.
    collector().arm_gate();
    input_key_toggle(input(), InputKeyBack);
    // Without this wait the service might handle the release before the press is sent, and the two
    // would no longer arrive in one pass.
    ASSERT_TRUE(collector().wait_gate_held());
    input_key_release(input(), InputKeyOk);
    input_key_press(input(), InputKeyOk);
    collector().open_gate();
    settle();
    // The new hold is only 100 ticks long, well short of Long, yet long enough for a leftover
    // timer of the old press to show itself.
    pass(100);
    EXPECT_EQ(service_.absolute_state().buttons, InputButtonMaskOk) << "Ok is held again";
    input_key_release(input(), InputKeyOk);
    settle();

    std::vector<Seen> ok;
    for(const Seen& s : collector().seen())
        if(s.key == InputKeyOk)
            ok.push_back(s);
    // The size is asserted because the checks below index the list and call back(). Events between
    // the second press and its release are left open; only the two ends and the number of releases
    // are fixed.
    ASSERT_GE(ok.size(), 3U);
    EXPECT_EQ(ok[0].type, InputTypeRelease);
    EXPECT_EQ(ok[0].sequence, 1U) << "the old press ends with its own number";
    EXPECT_EQ(ok[1].type, InputTypePress);
    EXPECT_EQ(ok[1].sequence, 3U) << "Back's toggle took number 2";
    EXPECT_EQ(ok.back().type, InputTypeRelease);
    EXPECT_EQ(ok.back().sequence, 3U);
    // A release handled twice, or swallowed by the new press, would still leave plausible events
    // at the ends of the list; the count catches both.
    size_t releases = 0;
    for(const Seen& s : ok)
        releases += s.type == InputTypeRelease ? 1 : 0;
    EXPECT_EQ(releases, 2U) << "one release for each press";
    EXPECT_EQ(service_.absolute_state().buttons, 0U);
}

TEST_F(InputServiceTest, ASecondPressWithoutReleaseStartsTheHoldAfresh) {
    input_key_press(input(), InputKeyStart);
    settle();
    pass(310); // Long
    input_key_press(input(), InputKeyStart);
    settle();
    // The key is now 510 ticks past its first press but only 200 past the second. Had the old
    // timer kept running, a Repeat would have come at 450; since the hold starts afresh, 200 is
    // below 300 and the key ends with a Short.
    pass(200);
    input_key_release(input(), InputKeyStart);
    settle();
    EXPECT_THAT(collector().key_types(), ElementsAre(KeyType{InputKeyStart, InputTypePress},
                                                     KeyType{InputKeyStart, InputTypeLong},
                                                     KeyType{InputKeyStart, InputTypePress},
                                                     KeyType{InputKeyStart, InputTypeShort},
                                                     KeyType{InputKeyStart, InputTypeRelease}));
}

TEST_F(InputServiceTest, AReleaseOfAKeyNotHeldGivesNothing) {
    input_key_release(input(), InputKeyBack);
    settle();
    // The wait goes past the 300 ticks of a Long, so a timer wrongly started by the stray release
    // would show up.
    pass(400);
    EXPECT_THAT(collector().seen(), IsEmpty());
    EXPECT_EQ(service_.absolute_state().buttons, 0U);
}

// --- Absolute state ------------------------------------------------------------

TEST_F(InputServiceTest, AbsoluteStateFollowsButtonsAndTheSwitch) {
    InputAbsoluteState state = service_.absolute_state();
    EXPECT_EQ(state.buttons, 0U);
    // Vorn is the position reported before any switch key has been seen.
    EXPECT_EQ(state.switch_position, InputSwitchPositionVorn);

    input_key_press(input(), InputKeyBack);
    settle();
    EXPECT_EQ(service_.absolute_state().buttons, InputButtonMaskBack);
    input_key_press(input(), InputKeyStart);
    settle();
    // Held buttons are bits that add up, and releasing one must clear its own bit alone, which the
    // next step checks with Back let go and Start still down.
    EXPECT_EQ(service_.absolute_state().buttons, InputButtonMaskBack | InputButtonMaskStart);
    input_key_release(input(), InputKeyBack);
    settle();
    EXPECT_EQ(service_.absolute_state().buttons, InputButtonMaskStart);
    input_key_release(input(), InputKeyStart);
    settle();
    EXPECT_EQ(service_.absolute_state().buttons, 0U);

    input_key_toggle(input(), InputKeyApps);
    settle();
    state = service_.absolute_state();
    EXPECT_EQ(state.switch_position, InputSwitchPositionApps)
        << "a switch key's release keeps the position";
    EXPECT_EQ(state.buttons, 0U);
    // An encoder key belongs neither to the buttons nor to the switch positions, so its stroke
    // must leave the state as it was.
    input_key_toggle(input(), InputKeyUp);
    settle();
    EXPECT_EQ(service_.absolute_state().switch_position, InputSwitchPositionApps);
}

TEST_F(InputServiceTest, TheAbsoluteStateIsAnsweredToSeveralClientsAtOnce) {
    input_key_press(input(), InputKeyOk);
    settle();
    std::atomic<int> right{0};
    std::vector<MivoThread*> threads;
    // The lambda captures nothing, because it has to convert to a plain function pointer; the
    // service reaches it through the context instead. It reports by its return code, 1 for the
    // right answer, and the test thread adds these up.
    for(int i = 0; i < 6; i++) {
        threads.push_back(mivo_thread_alloc_ex(
            "Client", 2048,
            [](void* context) -> int32_t {
                auto* service = static_cast<InputService*>(context);
                return input_get_absolute_state(service->input()).buttons == InputButtonMaskOk ? 1
                                                                                               : 0;
            },
            &service_));
    }
    // All threads are started before the first is joined, so that their requests can overlap;
    // starting and joining in one loop would ask one after the other.
    for(MivoThread* thread : threads)
        mivo_thread_start(thread);
    for(MivoThread* thread : threads) {
        // The return code is final only once the thread has ended, and the thread object must
        // outlive the reading of it, hence join, read, free.
        mivo_test::join(thread);
        right += mivo_thread_get_return_code(thread);
        mivo_thread_free(thread);
    }
    EXPECT_EQ(right.load(), 6);
}

// --- Reports of the co-processor -----------------------------------------------

struct Report {
    const char* name;
    // Byte 0 selects the device: 0 for a button, 1 for the switch, 2 for the encoder. Bytes 2 and
    // 3 carry its data, and byte 1 is ignored.
    std::vector<uint8_t> payload;
    std::vector<KeyType> expected;
};

void PrintTo(const Report& c, std::ostream* os) {
    *os << c.name;
}

class ReportTest : public InputServiceTest, public ::testing::WithParamInterface<Report> {};

TEST_P(ReportTest, MapsToItsKeyOrToNothing) {
    const Report& c = GetParam();
    // The link's frame buffer goes on past the payload, zeros here: a reader
    // that ignored the size would take them for an Ok press.
    std::vector<uint8_t> bytes = c.payload;
    // The size is taken before the padding is added. ThreeBytes is thus announced as 3 bytes
    // although 16 can be read, and has to be turned down by its size.
    const size_t size = bytes.size();
    bytes.resize(16, 0);
    input_intercom_rx_callback(bytes.data(), size, input());
    settle();
    EXPECT_EQ(collector().key_types(), c.expected);
}

// A button report whose last byte is zero only presses the key, so a lone Press is expected; no
// Short or Release comes until a release is reported.
constexpr KeyType press(InputKey key) {
    return {key, InputTypePress};
}
constexpr KeyType stroke_short(InputKey key) {
    return {key, InputTypeShort};
}
constexpr KeyType release(InputKey key) {
    return {key, InputTypeRelease};
}
// Switch and encoder reports have no release of their own, so each gives this complete stroke at
// once, in this order.
std::vector<KeyType> stroke(InputKey key) {
    return {press(key), stroke_short(key), release(key)};
}

// The encoder's bytes 2 and 3 form a signed 16-bit number, low byte first: 0xFD, 0xFF is -3 and
// gives Down, while 0, 1 is 256 and gives Up. Only the sign counts, so plus five is still one
// stroke, and zero falls to Down. For the switch, byte 3 is ignored, as the 7 in SwitchApps shows.
// Unknown devices, indexes past the last one and payloads of a length other than four give
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ReportTest,
    ::testing::Values(Report{"OkPress", {0, 0, 0, 0}, {press(InputKeyOk)}},
                      Report{"BackPress", {0, 0, 1, 0}, {press(InputKeyBack)}},
                      Report{"StartPressReservedByteSet", {0, 0xFF, 2, 0}, {press(InputKeyStart)}},
                      Report{"SwitchVorn", {1, 0, 0, 0}, stroke(InputKeyVorn)},
                      Report{"SwitchStatus", {1, 0, 1, 0}, stroke(InputKeyCustom)},
                      Report{"SwitchOff", {1, 0, 2, 0}, stroke(InputKeyOff)},
                      Report{"SwitchApps", {1, 0, 3, 7}, stroke(InputKeyApps)},
                      Report{"SwitchSettings", {1, 0, 4, 0}, stroke(InputKeySettings)},
                      Report{"EncoderPlusFive", {2, 0, 5, 0}, stroke(InputKeyUp)},
                      Report{"EncoderPlusOne", {2, 0, 1, 0}, stroke(InputKeyUp)},
                      Report{"EncoderHighByteOnly", {2, 0, 0, 1}, stroke(InputKeyUp)},
                      Report{"EncoderZero", {2, 0, 0, 0}, stroke(InputKeyDown)},
                      Report{"EncoderMinusThree", {2, 0, 0xFD, 0xFF}, stroke(InputKeyDown)},
                      Report{"EncoderMostNegative", {2, 0, 0x00, 0x80}, stroke(InputKeyDown)},
                      Report{"EncoderMostPositive", {2, 0, 0xFF, 0x7F}, stroke(InputKeyUp)},
                      Report{"ButtonIndexThree", {0, 0, 3, 0}, {}},
                      Report{"ButtonIndexMax", {0, 0, 0xFF, 0}, {}},
                      Report{"SwitchPositionFive", {1, 0, 5, 0}, {}},
                      Report{"UnknownDevice", {3, 0, 0, 0}, {}},
                      Report{"UnknownDeviceMax", {0xFF, 0, 0, 0}, {}},
                      Report{"ThreeBytes", {0, 0, 0}, {}}, Report{"FiveBytes", {1, 0, 3, 0, 0}, {}},
                      Report{"OneByte", {2}, {}}, Report{"Empty", {}, {}}));

// Reports that reach the service while its loop is busy are each given, in
// the order they came, whatever the order of their keys.
struct Burst {
    const char* name;
    // The reports are sent back to back with no settling in between, so they pile up behind the
    // busy loop.
    std::vector<std::vector<uint8_t>> reports;
    std::vector<KeyType> expected;
};

void PrintTo(const Burst& c, std::ostream* os) {
    *os << c.name;
}

// The gate makes the pile-up certain instead of a matter of scheduling: the loop stands still
// inside a publish until every report has been handed in.
class BurstTest : public InputServiceTest, public ::testing::WithParamInterface<Burst> {
  protected:
    /** Holds the loop publishing Start's stroke while `reports` come in;
     *  gives what was published after it. */
    std::vector<KeyType> publish_while_busy(const std::vector<std::vector<uint8_t>>& reports) {
        // The gate must be armed before the toggle, or Start's stroke could be published without
        // stopping.
        collector().arm_gate();
        input_key_toggle(input(), InputKeyStart);
        // A function that returns a value can't use the ASSERT macros, so a failure is recorded
        // here and the run goes on.
        EXPECT_TRUE(collector().wait_gate_held());
        for(const std::vector<uint8_t>& report : reports)
            input_intercom_rx_callback(report.data(), report.size(), input());
        collector().open_gate();
        settle();
        std::vector<KeyType> got = collector().key_types();
        // Start's own stroke.
        EXPECT_GE(got.size(), 3U);
        // Fewer than three events may have arrived, since the check above doesn't stop the test;
        // the minimum keeps the erase within the vector.
        got.erase(got.begin(), got.begin() + std::min<size_t>(3, got.size()));
        return got;
    }
};

TEST_P(BurstTest, EveryReportCountsInTheOrderItCame) {
    const Burst& c = GetParam();
    EXPECT_EQ(publish_while_busy(c.reports), c.expected);
}

// Expands a list of keys into their full strokes one after another: Up and Down become six events,
// with Up's Release ahead of Down's Press.
std::vector<KeyType> strokes(std::initializer_list<InputKey> keys) {
    std::vector<KeyType> all;
    for(InputKey key : keys) {
        const std::vector<KeyType> one = stroke(key);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// Joins ready-made pieces, for the cases that mix lone presses with full strokes and so can't be
// written as a list of keys.
std::vector<KeyType> join(std::initializer_list<std::vector<KeyType>> parts) {
    std::vector<KeyType> all;
    for(const std::vector<KeyType>& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<uint8_t> kOkPress = {0, 0, 0, 0};
// The last byte of a button report is the action: zero presses, one releases.
const std::vector<uint8_t> kOkRelease = {0, 0, 0, 1};
const std::vector<uint8_t> kBackPress = {0, 0, 1, 0};
const std::vector<uint8_t> kBackRelease = {0, 0, 1, 1};
const std::vector<uint8_t> kStepUp = {2, 0, 1, 0};
// Both bytes at 0xFF make -1, the smallest step down.
const std::vector<uint8_t> kStepDown = {2, 0, 0xFF, 0xFF};
const std::vector<uint8_t> kSwitchVorn = {1, 0, 0, 0};
const std::vector<uint8_t> kSwitchApps = {1, 0, 3, 0};
const std::vector<uint8_t> kSwitchSettings = {1, 0, 4, 0};

// The cases are chosen to fail for a service that keeps just one pending mark per key. Such a mark
// would merge TwoStepsUp into one stroke, lose the first move of SwitchThereAndBack, and could
// give BackThenOk in the order of the keys. No ticks pass during a burst, so a key pressed and
// released within it ends with Short.
INSTANTIATE_TEST_SUITE_P(
    Reports, BurstTest,
    ::testing::Values(
        Burst{"TwoStepsUp", {kStepUp, kStepUp}, strokes({InputKeyUp, InputKeyUp})},
        Burst{"ThreeStepsDown",
              {kStepDown, kStepDown, kStepDown},
              strokes({InputKeyDown, InputKeyDown, InputKeyDown})},
        Burst{"UpAndDown", {kStepUp, kStepDown}, strokes({InputKeyUp, InputKeyDown})},
        Burst{"DownUpDown",
              {kStepDown, kStepUp, kStepDown},
              strokes({InputKeyDown, InputKeyUp, InputKeyDown})},
        Burst{"SwitchThereAndBack",
              {kSwitchSettings, kSwitchApps, kSwitchSettings},
              strokes({InputKeySettings, InputKeyApps, InputKeySettings})},
        Burst{"ButtonPressAndRelease", {kOkPress, kOkRelease}, strokes({InputKeyOk})},
        Burst{"BackThenOk", {kBackPress, kOkPress}, {press(InputKeyBack), press(InputKeyOk)}},
        Burst{"OkThenBackStrokes",
              {kOkPress, kOkRelease, kBackPress, kBackRelease},
              strokes({InputKeyOk, InputKeyBack})},
        Burst{"BackStrokeThenOkStroke",
              {kBackPress, kBackRelease, kOkPress, kOkRelease},
              strokes({InputKeyBack, InputKeyOk})},
        Burst{"OverlappingPresses",
              {kBackPress, kOkPress, kBackRelease, kOkRelease},
              {press(InputKeyBack), press(InputKeyOk), stroke_short(InputKeyBack),
               release(InputKeyBack), stroke_short(InputKeyOk), release(InputKeyOk)}},
        Burst{"SwitchMoveThenKey",
              {kSwitchApps, kOkPress},
              join({stroke(InputKeyApps), {press(InputKeyOk)}})},
        Burst{"KeyThenSwitchMove",
              {kBackPress, kSwitchVorn},
              join({{press(InputKeyBack)}, stroke(InputKeyVorn)})},
        Burst{"SwitchMoveThenStep",
              {kSwitchSettings, kStepUp},
              strokes({InputKeySettings, InputKeyUp})},
        Burst{"StepBetweenPressAndRelease",
              {kOkPress, kStepDown, kOkRelease},
              join({{press(InputKeyOk)},
                    stroke(InputKeyDown),
                    {stroke_short(InputKeyOk), release(InputKeyOk)}})}));

TEST_F(BurstTest, AFullQueueLosesTheRestCountsAndLogsThemAndLeavesNoKeyHeld) {
    // Back is held before the queue fills, so that the loss of its release would leave it stuck
    // down. Its own Press is cleared from the record.
    input_key_press(input(), InputKeyBack);
    settle();
    collector().clear();
    mivo_test::LogCapture log;
    // The queue's room in steps, two more, and Back's release, which is lost.
    std::vector<std::vector<uint8_t>> reports(INPUT_KEY_QUEUE_SIZE + 2, kStepUp);
    reports.push_back(kBackRelease);
    const std::vector<KeyType> got = publish_while_busy(reports);

    std::vector<KeyType> expected;
    for(uint32_t i = 0; i < INPUT_KEY_QUEUE_SIZE; i++) {
        const std::vector<KeyType> one = stroke(InputKeyUp);
        expected.insert(expected.end(), one.begin(), one.end());
    }
    // Back's hold ends although its release was lost.
    expected.push_back(stroke_short(InputKeyBack));
    expected.push_back(release(InputKeyBack));
    EXPECT_EQ(got, expected);
    // Two steps and one release make the three lost requests.
    EXPECT_EQ(__atomic_load_n(&input()->lost_requests, __ATOMIC_ACQUIRE), 3U);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("3 requests lost"));
    EXPECT_EQ(service_.absolute_state().buttons, 0U);

    // Room again: the next reports are given as usual.
    collector().clear();
    input_intercom_rx_callback(kBackPress.data(), kBackPress.size(), input());
    input_intercom_rx_callback(kBackRelease.data(), kBackRelease.size(), input());
    // Both reports are handled without the clock moving, so Back gives a plain stroke, and its
    // earlier forced ending must not get in the way.
    settle();
    EXPECT_EQ(collector().key_types(), stroke(InputKeyBack));
}

TEST_F(InputServiceTest, AReportWithoutDataGivesNothing) {
    input_intercom_rx_callback(nullptr, 0, input());
    // Here the size is the right one, so a check of the length alone would let the null pointer
    // through to be read.
    input_intercom_rx_callback(nullptr, INPUT_COMMON_EVENT_SIZE, input());
    settle();
    EXPECT_THAT(collector().seen(), IsEmpty());
}

TEST_F(InputServiceTest, ButtonReportsPressAndReleaseAnyNonZeroActionReleases) {
    const uint8_t press_report[] = {0, 0, 1, 0};
    // The action byte is 0x80, which shows that a release is told by being non-zero and not by
    // being equal to one.
    const uint8_t release_report[] = {0, 0, 1, 0x80};
    input_intercom_rx_callback(press_report, sizeof(press_report), input());
    settle();
    EXPECT_EQ(service_.absolute_state().buttons, InputButtonMaskBack);
    // Twenty ticks are far below the 300 of a Long, so the release still gives a Short and the
    // events make up a plain stroke.
    pass(20);
    input_intercom_rx_callback(release_report, sizeof(release_report), input());
    settle();
    EXPECT_EQ(service_.absolute_state().buttons, 0U);
    EXPECT_THAT(collector().key_types(), ElementsAreArray(stroke(InputKeyBack)));
}

TEST_F(InputServiceTest, ASwitchReportSetsThePositionOnly) {
    const uint8_t apps[] = {1, 0, 3, 0};
    input_intercom_rx_callback(apps, sizeof(apps), input());
    settle();
    // The stroke of Apps is over by now: its Release leaves the position in place, and neither of
    // its events touches the button bits.
    const InputAbsoluteState state = service_.absolute_state();
    EXPECT_EQ(state.switch_position, InputSwitchPositionApps);
    EXPECT_EQ(state.buttons, 0U);
}

} // namespace
} // namespace input_test
