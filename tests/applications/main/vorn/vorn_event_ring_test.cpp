// The engine-to-application event path: never waits, merges only
// consecutive ticks, keeps every other report in order.
#include "vorn_timer_fixture.h"

#include <algorithm>

#include "vorn/vorn_engine_bridge.h"
#include "vorn/vorn_event_ring.h"

namespace {

using Events = std::vector<std::string>;

// The builders zero the event first, so the fields that belong to other event types hold zeros
// instead of stack contents.
VornTimerEvent tick(uint32_t elapsed, uint32_t remain) {
    VornTimerEvent e{};
    e.type = VornTimerEventTypeTick;
    e.time = {elapsed, remain};
    return e;
}
VornTimerEvent state(VornTimerState s) {
    VornTimerEvent e{};
    e.type = VornTimerEventTypeStateChanged;
    e.state = s;
    return e;
}
VornTimerEvent mode(VornTimerMode m) {
    VornTimerEvent e{};
    e.type = VornTimerEventTypeModeChanged;
    e.mode = m;
    return e;
}
VornTimerEvent ended(bool forced) {
    VornTimerEvent e{};
    e.type = VornTimerEventTypeIntervalEnded;
    e.is_force_ended = forced;
    return e;
}

class VornEventRingTest : public VornTimerTest {
  protected:
    void SetUp() override {
        VornTimerTest::SetUp();
        ring_ = vorn_event_ring_alloc();
    }
    void TearDown() override {
        vorn_event_ring_free(ring_);
        VornTimerTest::TearDown();
    }
    // Pops until the ring reports that it is empty. The text form lets a test compare order and
    // content in a single expectation.
    Events drain() {
        Events out;
        VornTimerEvent e;
        while(vorn_event_ring_pop(ring_, &e))
            out.push_back(vorn_test_event_text(e));
        return out;
    }
    VornEventRing* ring_ = nullptr;
};

struct RingCase {
    const char* name;
    std::vector<VornTimerEvent> pushed;
    Events popped;
};

class VornEventRingOrderTest : public VornEventRingTest,
                               public testing::WithParamInterface<RingCase> {};

TEST_P(VornEventRingOrderTest, KeepsReportsAndMergesTicks) {
    for(const VornTimerEvent& e : GetParam().pushed)
        vorn_event_ring_push(ring_, &e);
    EXPECT_EQ(drain(), GetParam().popped);
}

// In TicksAroundAStateStay, 9/0 has a state behind it and stays, while 0/60 and 1/59 are
// neighbours, so the later one replaces the earlier. In ConsecutiveTicksMerge three ticks shrink
// to the last, 3/7.
INSTANTIATE_TEST_SUITE_P(
    Sequences, VornEventRingOrderTest,
    testing::Values(
        RingCase{"StartReport",
                 {mode(VornTimerModeInterval), state(VornTimerStateWork), tick(0, 180)},
                 {"M:Interval", "S:Work", "T0/180"}},
        RingCase{"ConsecutiveTicksMerge", {tick(1, 9), tick(2, 8), tick(3, 7)}, {"T3/7"}},
        RingCase{"TicksAroundAStateStay",
                 {tick(9, 0), state(VornTimerStateRest), tick(0, 60), tick(1, 59)},
                 {"T9/0", "S:Rest", "T1/59"}},
        RingCase{
            "EndAfterLastTick", {tick(9, 1), tick(10, 0), ended(false)}, {"T10/0", "E:natural"}}),
    [](const testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// The result of a push tells the writer whether the reader needs waking: true for the first event,
// false while that one is still unread, and true again after a drain.
TEST_F(VornEventRingTest, OnlyThePushIntoAnEmptyRingAsksForAWakeUp) {
    const VornTimerEvent s = state(VornTimerStateWork);
    const VornTimerEvent t = tick(0, 10);
    EXPECT_TRUE(vorn_event_ring_push(ring_, &s));
    EXPECT_FALSE(vorn_event_ring_push(ring_, &t));
    // The drained events do not matter here, only that the ring is empty again.
    drain();
    EXPECT_TRUE(vorn_event_ring_push(ring_, &t));
}

TEST_F(VornEventRingTest, FullRingDropsATickBeforeAnyReport) {
    std::vector<VornTimerEvent> pushed;
    // States and ticks alternate, so no two ticks are neighbours and none merge. Each round adds
    // two entries, which fills the ring exactly.
    for(uint32_t i = 0; i < VORN_EVENT_RING_SIZE / 2; i++) {
        pushed.push_back(state(VornTimerStateWork));
        pushed.push_back(tick(i, 100 - i));
    }
    for(const VornTimerEvent& e : pushed)
        vorn_event_ring_push(ring_, &e);
    // If any of the pushes had merged or been dropped, the next one would not meet a full ring and
    // the rest of the test would prove nothing.
    ASSERT_EQ(vorn_event_ring_count(ring_), static_cast<uint32_t>(VORN_EVENT_RING_SIZE));
    // The ring starts as S:Work, T0/100, S:Work, T1/99. The forced end needs a slot, so T0/100
    // goes, the second S:Work moves up to index 1, and the size stays the same.
    const VornTimerEvent end = ended(true);
    vorn_event_ring_push(ring_, &end);
    const Events out = drain();
    ASSERT_EQ(out.size(), static_cast<size_t>(VORN_EVENT_RING_SIZE));
    EXPECT_EQ(out.front(), "S:Work");
    EXPECT_EQ(out[1], "S:Work") << "the oldest tick made room";
    EXPECT_EQ(out.back(), "E:forced");
}

TEST_F(VornEventRingTest, EngineFloodNeverBlocksAndEndsWithTheLastState) {
    // The engine reports straight into the ring while nobody reads it, as
    // when the application thread waits on an engine request.
    struct Ctx {
        VornEventRing* ring;
    } ctx{ring_};
    vorn_timer_set_callback(
        timer_,
        [](const VornTimerEvent* e, void* c) {
            vorn_event_ring_push(static_cast<Ctx*>(c)->ring, e);
        },
        &ctx);
    // Autostart carries the engine from one interval to the next without a request, so the single
    // start below runs both cycles.
    VornTimerConfig config = vorn_test_small_config(VornTimerModeInterval);
    config.enable_autostart = true;
    config.cycle_count = 2;
    configure(config);
    vorn_timer_start(timer_);
    // 180 s work, 60 s rest and 180 s work make 420 s. The 10 s on top let the final end arrive.
    // The hundreds of ticks in between merge, which leaves room for the state reports.
    advance_s(3 * 60 + 60 + 3 * 60 + 10);
    const Events out = drain();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "E:natural");
    EXPECT_EQ(std::count(out.begin(), out.end(), "S:Rest"), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), "S:Work"), 2);
}

} // namespace

namespace {

// The application's reader: every value it takes is followed by a drain of
// the ring, so a wake-up lost to a full queue loses nothing.
class VornEngineBridgeTest : public VornEventRingTest {};

TEST_F(VornEngineBridgeTest, FullEventQueueNeitherBlocksTheEngineNorLosesReports) {
    // The queue has one slot and the key event takes it, so each wake-up the bridge tries to put
    // meets a full queue.
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(uint32_t));
    const uint32_t busy = 105; // a key's event the reader has not taken yet
    ASSERT_EQ(mivo_message_queue_put(queue, &busy, 0), MivoStatusOk);
    VornEngineBridge bridge{ring_, queue};
    vorn_timer_set_callback(timer_, vorn_engine_bridge_callback, &bridge);

    VornTimerConfig config = vorn_test_small_config(VornTimerModeInterval);
    config.enable_autostart = true;
    configure(config);
    vorn_timer_start(timer_);
    // The same 420 s sequence with 10 s to spare, this time through the bridge.
    advance_s(3 * 60 + 60 + 3 * 60 + 10);
    // The engine got through the whole sequence while nobody read.
    EXPECT_EQ(vorn_timer_get_state(timer_), VornTimerStateIdle);

    uint32_t value = 0;
    // The key event must still be there, neither replaced nor pushed out by a wake-up.
    ASSERT_EQ(mivo_message_queue_get(queue, &value, 0), MivoStatusOk);
    EXPECT_EQ(value, busy);
    // No wake-up got through, yet the reports are all in the ring. This is why the reader has to
    // drain after any value it takes, not just after a wake-up.
    const Events out = drain();
    EXPECT_EQ(std::count(out.begin(), out.end(), "S:Work"), 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), "S:Rest"), 1);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "E:natural");
    // The engine holds a pointer to the bridge, and the bridge one to the queue. The callback is
    // therefore removed before the queue is freed and the bridge leaves the stack.
    vorn_timer_set_callback(timer_, nullptr, nullptr);
    mivo_message_queue_free(queue);
}

TEST_F(VornEngineBridgeTest, OneWakeUpPerBatch) {
    // With eight slots a surplus wake-up would be counted below instead of vanishing in a full
    // queue.
    MivoMessageQueue* queue = mivo_message_queue_alloc(8, sizeof(uint32_t));
    VornEngineBridge bridge{ring_, queue};
    vorn_timer_set_callback(timer_, vorn_engine_bridge_callback, &bridge);
    configure(vorn_test_small_config(VornTimerModeSimple));
    vorn_timer_start(timer_); // mode, state and tick in one batch
    // Five more ticks arrive while the ring is still unread, so none of them asks for a wake-up.
    // They merge with the tick of the start, T0/120, into T5/115.
    advance_s(5);
    EXPECT_EQ(mivo_message_queue_get_count(queue), 1U);
    uint32_t value = 0;
    ASSERT_EQ(mivo_message_queue_get(queue, &value, 0), MivoStatusOk);
    EXPECT_EQ(value, VORN_ENGINE_BRIDGE_WAKE);
    EXPECT_EQ(drain(), (Events{"M:Simple", "S:Work", "T5/115"}));
    vorn_timer_set_callback(timer_, nullptr, nullptr);
    mivo_message_queue_free(queue);
}

} // namespace
