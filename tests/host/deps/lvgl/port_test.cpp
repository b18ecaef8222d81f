// The default host port (OS layer over the C++ library) and the log hook.
#include "lvgl_fixture.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using lvtest::LvglTest;

namespace {

// Checks the host's thread primitives with real threads, and the log hook with a callback that
// collects lines in g_lines. Blocking is shown by timing or by a result code, and joins or signals
// order the threads before results are read.
TEST(StdPortTest, SyncSignalBeforeWaitIsRememberedOnce) {
    lv_thread_sync_t s;
    lv_thread_sync_init(&s);
    lv_thread_sync_signal(&s);
    lv_thread_sync_signal(&s);
    EXPECT_EQ(lv_thread_sync_wait(&s), LV_RESULT_OK); // returns at once
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        lv_thread_sync_wait(&s); // the second signal was not kept
        woke = true;
    });
    // Gives the waiter time to pass the wait wrongly, had the second signal been kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(woke.load());
    lv_thread_sync_signal(&s);
    waiter.join();
    EXPECT_TRUE(woke.load());
    lv_thread_sync_delete(&s);
}

TEST(StdPortTest, ThreadRunsItsCallbackWithUserData) {
    static std::atomic<int> got{0};
    static lv_thread_sync_t done;
    lv_thread_sync_init(&done);
    lv_thread_t t;
    int value = 42;
    ASSERT_EQ(lv_thread_init(
                  &t, "worker", LV_THREAD_PRIO_HIGH,
                  [](void* p) {
                      got = *static_cast<int*>(p);
                      lv_thread_sync_signal(&done);
                  },
                  4096, &value),
              LV_RESULT_OK);
    // Besides ordering the read of got, this keeps value alive until the worker has read it
    // through its pointer.
    lv_thread_sync_wait(&done);
    EXPECT_EQ(got.load(), 42);
    lv_thread_sync_delete(&done);
}

TEST(StdPortTest, TimedLockGivesUp) {
    lv_mutex_t m;
    lv_mutex_init(&m);
    lv_mutex_lock(&m);
    lv_result_t r = LV_RESULT_OK;
    // The attempt runs in a second thread because this one holds the mutex. r starts as OK, so
    // INVALID can only come from the timeout.
    std::thread th([&] { r = lv_mutex_lock_timeout(&m, 16); });
    th.join();
    EXPECT_EQ(r, LV_RESULT_INVALID);
    lv_mutex_unlock(&m);
    std::thread th2([&] {
        r = lv_mutex_lock_timeout(&m, 16);
        // The thread that took the lock also releases it, before the mutex is deleted.
        lv_mutex_unlock(&m);
    });
    th2.join();
    EXPECT_EQ(r, LV_RESULT_OK);
    lv_mutex_delete(&m);
}

std::vector<std::pair<lv_log_level_t, std::string>> g_lines;

class LogTest : public LvglTest {};

TEST_F(LogTest, LinesCarryTheLevelAndEndWithNewline) {
    g_lines.clear();
    lv_log_register_print_cb([](lv_log_level_t l, const char* buf) {
        g_lines.push_back({l, buf});
    });
    LV_LOG_WARN("value %d", 7);
    LV_LOG_ERROR("%s", "");
    LV_LOG_USER("u");
    lv_log("plain");
    // Fatal on a mismatch, since the lines are indexed below.
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0].first, LV_LOG_LEVEL_WARN);
    EXPECT_NE(g_lines[0].second.find("value 7"), std::string::npos);
    EXPECT_EQ(g_lines[1].first, LV_LOG_LEVEL_ERROR);
    EXPECT_EQ(g_lines[2].first, LV_LOG_LEVEL_USER);
    for(auto& [l, s] : g_lines) {
        // back() on an empty string is undefined, hence the fatal check first.
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), '\n');
    }
    EXPECT_EQ(g_lines[3].second, "plain\n");
}

} // namespace
