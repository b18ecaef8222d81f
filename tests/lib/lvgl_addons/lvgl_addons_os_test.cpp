// LVGL's OS and memory layer on the core runtime.
#include "lvgl_addons_fixture.h"

#include <atomic>
#include <cstring>
#include <string>

#include "core/core.h"

using lvgl_addons_test::LvglCoreTest;
using mivo_test::run_in_thread;

namespace {

class LvglOsTest : public LvglCoreTest {};

// The timed variant turns a refused second take into a result; a plain lv_lock here would block
// the owner on itself.
TEST_F(LvglOsTest, GlobalLockIsNotRecursive) {
    run_in_thread([] {
        lv_lock();
        // The owner cannot take it a second time.
        EXPECT_EQ(lv_lock_timeout(20), LV_RESULT_INVALID);
        lv_unlock();
        // A single unlock is enough to make the lock free again, so the failed attempt left no
        // extra count behind.
        EXPECT_EQ(lv_lock_timeout(20), LV_RESULT_OK);
        lv_unlock();
        return 0;
    });
}

// The outer thread keeps the lock while it waits for the inner one, so the first attempt must time
// out. The second runs after the unlock and must succeed.
TEST_F(LvglOsTest, GlobalLockExcludesOtherThreads) {
    run_in_thread([] {
        lv_lock();
        int32_t other =
            run_in_thread([] { return lv_lock_timeout(20) == LV_RESULT_INVALID ? 1 : 0; }, "Other");
        EXPECT_EQ(other, 1);
        lv_unlock();
        other = run_in_thread(
            [] {
                if(lv_lock_timeout(20) != LV_RESULT_OK)
                    return 0;
                // The thread that took the lock has to release it itself, since an unlock by
                // another thread is refused.
                lv_unlock();
                return 1;
            },
            "Other");
        EXPECT_EQ(other, 1);
        return 0;
    });
}

// The refused unlock must also leave the mutex with its owner, whose own unlock then succeeds. The
// mutex is free again before it is deleted.
TEST_F(LvglOsTest, UnlockByNonOwnerIsRefused) {
    run_in_thread([] {
        lv_mutex_t mutex;
        EXPECT_EQ(lv_mutex_init(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_lock(&mutex), LV_RESULT_OK);
        int32_t r = run_in_thread([&mutex] { return int32_t(lv_mutex_unlock(&mutex)); }, "Other");
        EXPECT_EQ(r, LV_RESULT_INVALID);
        EXPECT_EQ(lv_mutex_unlock(&mutex), LV_RESULT_OK);
        EXPECT_EQ(lv_mutex_delete(&mutex), LV_RESULT_OK);
        return 0;
    });
}

TEST_F(LvglOsTest, SignalBeforeWaitIsRememberedOnce) {
    run_in_thread([] {
        lv_thread_sync_t sync;
        lv_thread_sync_init(&sync);
        lv_thread_sync_signal(&sync);
        lv_thread_sync_signal(&sync);
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK); // returns at once
        // Only one of the two signals was kept: a second wait blocks until
        // the next signal.
        EXPECT_FALSE(sync.pending);
        EXPECT_EQ(sync.waiter, nullptr);
        lv_thread_sync_delete(&sync);
        return 0;
    });
}

// Shared by the waiter and the thread that signals it. It lives on the signaller's stack, which
// works because the waiter is joined before that function returns.
struct SyncPair {
    lv_thread_sync_t sync;
    std::atomic<bool> woke{false};
};

TEST_F(LvglOsTest, SignalWakesTheWaitingThread) {
    run_in_thread([] {
        SyncPair pair;
        lv_thread_sync_init(&pair.sync);
        MivoThread* waiter = mivo_thread_alloc_ex(
            "Waiter", 4096,
            [](void* ctx) -> int32_t {
                auto* p = static_cast<SyncPair*>(ctx);
                lv_thread_sync_wait(&p->sync);
                p->woke = true;
                return 0;
            },
            &pair);
        mivo_thread_start(waiter);
        // Wait until the waiter has registered itself, then wake it.
        while(true) {
            bool registered;
            {
                // The waiter thread sets this field from inside lv_thread_sync_wait, so it is read
                // in a critical section. The delay stays outside the section to let that thread
                // run.
                mivo::CriticalSection section;
                registered = pair.sync.waiter != nullptr;
            }
            if(registered)
                break;
            mivo_delay_ms(1);
        }
        // Registered but not yet woken: this shows that the wait blocks without a signal.
        EXPECT_FALSE(pair.woke.load());
        lv_thread_sync_signal(&pair.sync);
        mivo_thread_join(waiter);
        mivo_thread_free(waiter);
        EXPECT_TRUE(pair.woke.load());
        // The signal was used up by the waiter; a flag left set would let the next wait return at
        // once.
        EXPECT_FALSE(pair.sync.pending);
        return 0;
    });
}

// Filled in by the new thread and read by the test once done is true.
struct ThreadProbe {
    std::atomic<bool> done{false};
    std::string name;
    void* user_data = nullptr;
    lv_thread_t thread;
};

TEST_F(LvglOsTest, ThreadRunsTheCallbackInANamedCoreThread) {
    // Static because the new thread is not joined and may still be finishing when the test
    // returns. It also lets the captureless callback reach the probe.
    static ThreadProbe probe;
    run_in_thread([] {
        void* marker = &probe;
        EXPECT_EQ(lv_thread_init(
                      &probe.thread, "swdraw", LV_THREAD_PRIO_HIGH,
                      [](void* user) {
                          probe.name = mivo_thread_get_name(mivo_thread_get_current_id());
                          probe.user_data = user;
                          // Set last: the atomic store makes name and user_data visible to the
                          // thread that sees done as true.
                          probe.done = true;
                      },
                      4096, marker),
                  LV_RESULT_OK);
        while(!probe.done)
            mivo_delay_ms(1);
        EXPECT_EQ(probe.name, "swdraw");
        EXPECT_EQ(probe.user_data, marker);
        return 0;
    });
}

TEST_F(LvglOsTest, DeletingAThreadHalts) {
    // EXPECT_EXIT runs the statement in a child process, so the halt ends the child and not the
    // test run. The thread was never started, so the halt does not depend on its being alive.
    EXPECT_EXIT(run_in_thread([] {
                    lv_thread_t thread{};
                    lv_thread_delete(&thread);
                    return 0;
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "MivoOsal: Cannot delete threads");
}

TEST_F(LvglOsTest, NullObjectsHalt) {
    EXPECT_EXIT(run_in_thread([] {
                    lv_mutex_lock(nullptr);
                    return 0;
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    // A separate EXPECT_EXIT, since the first halt already ended its own child.
    EXPECT_EXIT(run_in_thread([] {
                    lv_thread_init(
                        nullptr, "x", LV_THREAD_PRIO_MID, [](void*) {}, 1024, nullptr);
                    return 0;
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
}

TEST_F(LvglOsTest, AllocationsComeFromTheSystemHeap) {
    run_in_thread([] {
        size_t before = memmgr_get_free_heap();
        void* p = lv_malloc(4000);
        EXPECT_NE(p, nullptr);
        // Bookkeeping may take more than the 4000 bytes asked for, hence a bound and not an
        // equality. Adding on the left avoids an unsigned subtraction that could wrap.
        EXPECT_LE(memmgr_get_free_heap() + 4000, before);
        p = lv_realloc(p, 8000);
        // Writes the whole grown block, so a realloc that returned too little memory would corrupt
        // the heap and could show up below.
        std::memset(p, 0x5A, 8000);
        lv_free(p);
        // The exact match relies on no other thread allocating or freeing in the meantime.
        EXPECT_EQ(memmgr_get_free_heap(), before);
        return 0;
    });
}

TEST_F(LvglOsTest, ZeroSizeRequestsDoNotHalt) {
    run_in_thread([] {
        // The core function is called directly because lv_malloc handles a size of 0 itself and
        // would not reach it. The result is a real pointer that has to be freed.
        void* p = lv_malloc_core(0);
        EXPECT_NE(p, nullptr);
        lv_free_core(p);
        p = lv_malloc_core(16);
        // Shrinking to 0 returns null and is taken to release the block, so p must not be freed
        // again.
        EXPECT_EQ(lv_realloc_core(p, 0), nullptr);
        lv_free_core(nullptr);
        return 0;
    });
}

} // namespace
