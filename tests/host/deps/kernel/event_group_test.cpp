// Event groups: wait any or all, clear on exit, results at unblocking, and
// the deferred interrupt forms.
#include "event_groups.h"
#include "kernel_test_support.h"

namespace {

// Gives each case an empty group in the fixture's own buffer, created after the base has been set
// up and deleted before it is torn down.
class EventGroups : public ManualClock {
  protected:
    void SetUp() override {
        ManualClock::SetUp();
        g = xEventGroupCreateStatic(&buffer);
    }
    void TearDown() override {
        vEventGroupDelete(g);
        ManualClock::TearDown();
    }
    StaticEventGroup_t buffer;
    EventGroupHandle_t g = nullptr;
};

TEST_F(EventGroups, WaitAllWithClearOnExitReturnsTheWordAtUnblocking) {
    // A statically created group lives in the caller's buffer, which must therefore outlast it.
    EXPECT_EQ(g, reinterpret_cast<EventGroupHandle_t>(&buffer));
    // A preset no wait returns, as event words stay within the low 24 bits.
    std::atomic<EventBits_t> result{0xFFFFFFFF};
    TestTask t("waiter", 5,
               [&] { result = xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, portMAX_DELAY); });
    settle();
    EXPECT_EQ(xEventGroupSetBits(g, 0x1), 0x1u);
    settle();
    EXPECT_EQ(t.state(), eBlocked);
    // The set reports the word after the waiter's clear.
    EXPECT_EQ(xEventGroupSetBits(g, 0x6), 0x4u);
    settle();
    EXPECT_EQ(result.load(), 0x7u);
    EXPECT_EQ(xEventGroupGetBits(g), 0x4u);
}

// With no wait allowed, the result is the word before clearing. Row two wants either bit of 0x3:
// bit 0 is enough, 0x5 comes back, and clearing 0x3 leaves 0x4.
TEST_F(EventGroups, WaitTable) {
    struct Case {
        EventBits_t preset, wanted;
        bool clear, all;
        EventBits_t result, left;
    };
    const Case cases[] = {
        {0x5, 0x1, true, false, 0x5, 0x4},      {0x5, 0x3, true, false, 0x5, 0x4},
        {0x5, 0x3, true, true, 0x5, 0x5}, // not satisfied: nothing cleared
        {0x5, 0x5, false, true, 0x5, 0x5},      {0x5, 0x5, true, true, 0x5, 0x0},
        {0x0, 0xFFFFFF, true, false, 0x0, 0x0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        // The group is shared by the rows, and some leave bits behind.
        xEventGroupClearBits(g, 0xFFFFFF);
        xEventGroupSetBits(g, c.preset);
        EXPECT_EQ(xEventGroupWaitBits(g, c.wanted, c.clear, c.all, 0), c.result);
        EXPECT_EQ(xEventGroupGetBits(g), c.left);
    }
}

TEST_F(EventGroups, ClearReturnsTheWordBeforeAndTimeoutIsExact) {
    xEventGroupSetBits(g, 0xF0);
    EXPECT_EQ(xEventGroupClearBits(g, 0x30), 0xF0u);
    EXPECT_EQ(xEventGroupGetBits(g), 0xC0u);
    std::atomic<EventBits_t> result{0xFFFFFFFF};
    TestTask t("timeout", 5, [&] { result = xEventGroupWaitBits(g, 0x1, pdTRUE, pdFALSE, 4); });
    settle();
    advance(3);
    EXPECT_EQ(result.load(), 0xFFFFFFFFu);
    advance(1);
    // Bit 0 was never set: a time-out also returns the word, so callers must test the bits they
    // wanted.
    EXPECT_EQ(result.load(), 0xC0u); // the word at time-out
}

// The calls are deferred and take effect in order: setting 0x3 and then clearing 0x1 leaves 0x2.
// The word is read only after settle has let the timer task run.
TEST_F(EventGroups, InterruptFormsRunOnTheTimerTask) {
    BaseType_t woken = pdFALSE;
    {
        HostKernelIsrScope isr(12);
        EXPECT_EQ(xEventGroupSetBitsFromISR(g, 0x3, &woken), pdPASS);
        EXPECT_EQ(xEventGroupClearBitsFromISR(g, 0x1), pdPASS);
    }
    settle();
    EXPECT_EQ(xEventGroupGetBits(g), 0x2u);
}

TEST_F(EventGroups, SyncMeetsAtTheBarrier) {
    std::atomic<EventBits_t> a{0};
    TestTask t("party", 5, [&] { a = xEventGroupSync(g, 0x1, 0x3, portMAX_DELAY); });
    settle();
    // Adds the last missing bit, so even a wait of 0 succeeds. Both sides get 0x3, although the
    // meeting clears the bits.
    EXPECT_EQ(xEventGroupSync(g, 0x2, 0x3, 0), 0x3u);
    settle();
    EXPECT_EQ(a.load(), 0x3u);
    EXPECT_EQ(xEventGroupGetBits(g), 0u);
}

// 0x1000000 is bit 24, the first above the 24 usable bits; setting it or waiting for it asserts.
TEST(EventGroupsDeath, ControlBitsHalt) {
    StaticEventGroup_t b;
    EventGroupHandle_t g = xEventGroupCreateStatic(&b);
    EXPECT_DEATH(xEventGroupSetBits(g, 0x1000000), "FreeRTOS Assert");
    EXPECT_DEATH(xEventGroupWaitBits(g, 0x1000000, pdFALSE, pdFALSE, 0), "FreeRTOS Assert");
}

} // namespace
