// The Matter settings' Wi-Fi poller: what its callback hears of the link,
// whether the link came up before or after the callback was set. The
// Wi-Fi service is a stand-in for its info call; the firmware's clock is
// held, so each poll comes when the test moves the clock by the period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "host_kernel.h"
#include "matter_settings/wifi_poller.h"
#include "mivo_core_test.h"
#include "wait_until.h"
#include "wifi/wifi.h"

namespace {

constexpr uint32_t kPollMs = 2000;

std::mutex mutex;
std::condition_variable changed;
WifiState link_state = WifiStateDisconnected;
int polls = 0;

} // namespace

extern "C" WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    (void)wifi;
    std::lock_guard lock(mutex);
    *info = WifiInfo{};
    info->state = link_state;
    polls++;
    changed.notify_all();
    return WifiStatusOk;
}

namespace {

class WifiPollerTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        static int stand_in;
        mivo_record_create(RECORD_WIFI, &stand_in);
        set_link(WifiStateDisconnected);
    }

    // The record is the case's own: the next case creates it again.
    void TearDown() override {
        if(poller_ != nullptr)
            mivo_test::run_in_thread([&] {
                wifi_poller_free(poller_);
                return 0;
            });
        // The poller's thread ends on its own after the free, and closes
        // the record as it goes.
        EXPECT_TRUE(mivo_test::wait_until([] { return mivo_record_destroy(RECORD_WIFI); }));
    }

    static void set_link(WifiState state) {
        std::lock_guard lock(mutex);
        link_state = state;
    }

    /** Waits (generously, without moving the clock) for `count` polls in
     *  all, then until the poller blocks again. */
    static bool wait_polls(int count) {
        {
            std::unique_lock lock(mutex);
            if(!changed.wait_for(lock, mivo_test::case_limit, [&] { return polls >= count; }))
                return false;
        }
        host_kernel_settle();
        return true;
    }

    void start() {
        std::lock_guard lock(mutex);
        polls = 0;
    }

    static void on_state(void* context, WifiPollerState state) {
        auto* self = static_cast<WifiPollerTest*>(context);
        std::lock_guard lock(self->heard_mutex_);
        self->heard_.push_back(state);
    }

    std::vector<WifiPollerState> heard() {
        std::lock_guard lock(heard_mutex_);
        return heard_;
    }

    void set_callback(bool set) {
        mivo_test::run_in_thread([&] {
            if(set)
                wifi_poller_set_callback(poller_, on_state, this);
            else
                wifi_poller_set_callback(poller_, nullptr, nullptr);
            return 0;
        });
    }

    WifiPollerState state() {
        WifiPollerState state = WifiPollerStateLinkDown;
        mivo_test::run_in_thread([&] {
            state = wifi_poller_get_state(poller_);
            return 0;
        });
        return state;
    }

    WifiPoller* poller_ = nullptr;
    std::mutex heard_mutex_;
    std::vector<WifiPollerState> heard_;
};

// A prompt that waits for the link sets the callback once it is shown:
// a link the first poll already found up must still reach it.
TEST_F(WifiPollerTest, ALinkUpAtTheFirstPollIsReportedWhenTheCallbackIsSet) {
    mivo_test::ClockPause pause;
    set_link(WifiStateConnected);
    start();
    poller_ = wifi_poller_alloc();
    ASSERT_TRUE(wait_polls(1));
    EXPECT_EQ(state(), WifiPollerStateLinkUp);
    set_callback(true);
    EXPECT_EQ(heard(), std::vector<WifiPollerState>{WifiPollerStateLinkUp});
    // Later polls of the same state report nothing more.
    host_kernel_clock_advance(kPollMs);
    ASSERT_TRUE(wait_polls(2));
    EXPECT_EQ(heard(), std::vector<WifiPollerState>{WifiPollerStateLinkUp});
}

TEST_F(WifiPollerTest, EachChangeReachesTheCallbackAtTheNextPollAndNoneAfterClearing) {
    mivo_test::ClockPause pause;
    start();
    poller_ = wifi_poller_alloc();
    ASSERT_TRUE(wait_polls(1));
    set_callback(true);
    EXPECT_TRUE(heard().empty()) << "a link down is not reported when the callback is set";
    set_link(WifiStateConnected);
    host_kernel_clock_advance(kPollMs - 1);
    EXPECT_TRUE(heard().empty()) << "polled before its period";
    host_kernel_clock_advance(1);
    ASSERT_TRUE(wait_polls(2));
    EXPECT_EQ(heard(), std::vector<WifiPollerState>{WifiPollerStateLinkUp});
    set_link(WifiStateDisconnected);
    host_kernel_clock_advance(kPollMs);
    ASSERT_TRUE(wait_polls(3));
    EXPECT_EQ(heard(),
              (std::vector<WifiPollerState>{WifiPollerStateLinkUp, WifiPollerStateLinkDown}));
    set_callback(false);
    set_link(WifiStateConnected);
    host_kernel_clock_advance(kPollMs);
    ASSERT_TRUE(wait_polls(4));
    EXPECT_EQ(heard().size(), 2U) << "a call after clearing";
    EXPECT_EQ(state(), WifiPollerStateLinkUp);
}

} // namespace
