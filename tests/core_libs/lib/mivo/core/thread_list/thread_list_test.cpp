// The thread snapshot: shares between refreshes worked out on made-up
// counters, and refreshes of the running kernel's tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/core.h"
#include "core/memmgr.h"
#include "core/thread_list.h"
#include "host_kernel.h"
#include "mivo_core_test.h"

namespace {

// ---- shares on made-up counters ----------------------------------------

struct ShareCase {
    const char* name;
    // Total run time handed to the first process call. The second call gets runtime_current, and
    // the difference between the two is the time that the share is measured against.
    uint32_t runtime_previous;
    uint32_t runtime_current;
    // Zero stands for a task with no earlier reading, so its share is 0 even when time and counter
    // have both moved on.
    uint32_t counter_previous;
    uint32_t counter_current;
    // Expected share in percent, where 100 means the whole elapsed time.
    float cpu;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ShareCase.
// With it, a failing case is reported by its name and not as raw bytes.
void PrintTo(const ShareCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadListShare : public ::testing::TestWithParam<ShareCase> {};

// Plays two refreshes by hand. The first process call only sets the run time baseline, then the
// counters are planted as an enumeration would leave them, and the second call works out the share
// from both differences.
TEST_P(ThreadListShare, ShareSincePreviousRefresh) {
    const ShareCase& c = GetParam();
    MivoThreadList* list = mivo_thread_list_alloc();
    // The id is only a key here; the test never dereferences it, so any distinct value would do.
    MivoThreadListItem* item = mivo_thread_list_get_or_insert(list, reinterpret_cast<void*>(0x10));
    // Must equal the tick given to both process calls, or the item would be dropped as not seen
    // before its share could be read.
    item->tick = 7;
    mivo_thread_list_process(list, c.runtime_previous, 7);
    item->counter_previous = c.counter_previous;
    item->counter_current = c.counter_current;
    mivo_thread_list_process(list, c.runtime_current, 7);
    ASSERT_EQ(mivo_thread_list_size(list), 1u);
    EXPECT_FLOAT_EQ(mivo_thread_list_get_at(list, 0)->cpu, c.cpu);
    mivo_thread_list_free(list);
}

// The share is counter difference over run time difference, times 100. Quarter: (1100 - 100) /
// (5000 - 1000) = 25. The cap is 200 and itself still passes: 2000 / 1000 gives 200, while 2001 /
// 1000 would give 200.1 and becomes 0. In the wrapping case unsigned subtraction still gives the
// true distances, 0x40 = 64 over 0x400 = 1024, which is 6.25.
INSTANTIATE_TEST_SUITE_P(Counters, ThreadListShare,
                         ::testing::Values(ShareCase{"Quarter", 1000, 5000, 100, 1100, 25.0f},
                                           ShareCase{"Whole", 1000, 5000, 100, 4100, 100.0f},
                                           ShareCase{"JustUnderTheCap", 0, 1000, 1, 2001, 200.0f},
                                           ShareCase{"AboveTheCapIsZero", 0, 1000, 1, 2002, 0.0f},
                                           ShareCase{"FirstSeenIsZero", 1000, 5000, 0, 1000, 0.0f},
                                           ShareCase{"CounterZeroIsZero", 1000, 5000, 100, 0, 0.0f},
                                           ShareCase{"UnchangedIsZero", 1000, 5000, 700, 700, 0.0f},
                                           ShareCase{"NoTimePassedIsZero", 5000, 5000, 100, 200,
                                                     0.0f},
                                           ShareCase{"BothCountersWrap", 0xFFFFFF00U, 0x00000300U,
                                                     0xFFFFFFE0U, 0x00000020U, 6.25f}));

TEST(ThreadListProcess, ItemsNotSeenAreDroppedAndTheRestShiftUp) {
    MivoThreadList* list = mivo_thread_list_alloc();
    // Items keep the order of insertion, so id n sits at index n - 1. Tick 20 marks all four as
    // seen in the refresh processed below.
    for(uintptr_t id = 1; id <= 4; id++)
        mivo_thread_list_get_or_insert(list, reinterpret_cast<void*>(id))->tick = 20;
    // Dropping a middle item and the last one covers both the shift of later items and a removal
    // at the end.
    mivo_thread_list_get_at(list, 1)->tick = 19; // id 2 gone
    mivo_thread_list_get_at(list, 3)->tick = 19; // id 4 gone
    // Only items whose tick equals 20 stay, so ids 1 and 3 remain in that order at indexes 0 and
    // 1.
    mivo_thread_list_process(list, 100, 20);
    ASSERT_EQ(mivo_thread_list_size(list), 2u);
    EXPECT_EQ(mivo_thread_list_get_at(list, 0)->thread, reinterpret_cast<void*>(1));
    EXPECT_EQ(mivo_thread_list_get_at(list, 1)->thread, reinterpret_cast<void*>(3));
    // The dictionary forgot them too: the id comes back as a fresh item.
    MivoThreadListItem* again = mivo_thread_list_get_or_insert(list, reinterpret_cast<void*>(2));
    // The dropped item had tick 19, so 0 shows that nothing of it was kept.
    EXPECT_EQ(again->tick, 0u);
    EXPECT_EQ(mivo_thread_list_size(list), 3u);
    // Id 3 moved from index 2 to index 1. Looking it up by id must give the very item found by
    // index, so the dictionary and the array still agree after the shift.
    EXPECT_EQ(mivo_thread_list_get_or_insert(list, reinterpret_cast<void*>(3)),
              mivo_thread_list_get_at(list, 1));
    mivo_thread_list_free(list);
}

TEST(ThreadListProcess, IsrShareIsAFractionAndZeroWithoutElapsedTime) {
    MivoThreadList* list = mivo_thread_list_alloc();
    // No refresh has happened yet, so the elapsed time is zero and the result has to be 0 rather
    // than a division by zero.
    EXPECT_EQ(mivo_thread_list_get_isr_time(list), 0.0f);
    mivo_thread_list_process(list, 1000, 1);
    mivo_thread_list_process(list, 3000, 2);
    // This board reports no interrupt time.
    EXPECT_EQ(mivo_thread_list_get_isr_time(list), 0.0f);
    // Planted after the last process call, as the share is worked out when asked for: (600 - 100)
    // / (3000 - 1000) = 0.25. This is a fraction of one, unlike the percent held in an item's cpu.
    list->isr_previous = 100;
    list->isr_current = 600;
    EXPECT_FLOAT_EQ(mivo_thread_list_get_isr_time(list), 0.25f);
    mivo_thread_list_free(list);
}

struct StateCase {
    // A plain int, so that the cases can also hold values that belong to no state.
    int state;
    const char* name;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.state;
}

class ThreadStateName : public ::testing::TestWithParam<StateCase> {};

TEST_P(ThreadStateName, KernelStateText) {
    EXPECT_STREQ(mivo_thread_state_name(GetParam().state), GetParam().name);
}

// States 0 to 5 have names. 6 and -1 lie just outside the range on either side and must give the
// fallback text instead of reading past a table.
INSTANTIATE_TEST_SUITE_P(States, ThreadStateName,
                         ::testing::Values(StateCase{0, "Running"}, StateCase{1, "Ready"},
                                           StateCase{2, "Blocked"}, StateCase{3, "Suspended"},
                                           StateCase{4, "Deleted"}, StateCase{5, "Invalid"},
                                           StateCase{6, "?"}, StateCase{-1, "?"}));

// ---- halts ---------------------------------------------------------------

using ThreadListDeathTest = mivo_test::CoreTest;

TEST_F(ThreadListDeathTest, NullListHalts) {
    // EXPECT_EXIT runs the statement in a child process, so a halt ends only the child and the
    // next check still runs. The empty pattern accepts any error output; only the exit code
    // decides.
    EXPECT_EXIT(mivo_thread_list_free(nullptr), ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "");
    EXPECT_EXIT(mivo_thread_list_size(nullptr), ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "");
    EXPECT_EXIT(mivo_thread_enumerate(nullptr), ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "");
}

TEST_F(ThreadListDeathTest, IndexAtSizeHalts) {
    MivoThreadList* list = mivo_thread_list_alloc();
    mivo_thread_list_get_or_insert(list, reinterpret_cast<void*>(1));
    // With one item only index 0 is valid, so 1 is the smallest index that must halt.
    EXPECT_EXIT(mivo_thread_list_get_at(list, 1),
                ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    // The halt took place in the child process, so the list is still alive here and has to be
    // freed.
    mivo_thread_list_free(list);
}

TEST_F(ThreadListDeathTest, EnumerateInAnInterruptHalts) {
    MivoThreadList* list = mivo_thread_list_alloc();
    // The interrupt scope is opened inside the statement, so it exists only in the child and the
    // test's own process never enters interrupt context. The list is valid, which leaves the
    // interrupt as the reason for the halt.
    EXPECT_EXIT(
        {
            HostKernelIsrScope isr(5);
            mivo_thread_enumerate(list);
        },
        ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
    mivo_thread_list_free(list);
}

// ---- refreshes of the running kernel ---------------------------------------

const MivoThreadListItem* find_by_name(MivoThreadList* list, const char* name) {
    // Returns the first match, though several tasks may share a name. Call it only after an
    // enumeration has filled in the names, as strcmp needs each one set. The result belongs to the
    // list and is good only while the item stays in it.
    for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
        const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
        if(std::strcmp(item->name, name) == 0)
            return item;
    }
    return nullptr;
}

class ThreadEnumerate : public mivo_test::CoreTest {};

TEST_F(ThreadEnumerate, KernelTasksShowAsSystemWithoutHeap) {
    mivo_test::run_in_thread(
        [] {
            MivoThreadList* list = mivo_thread_list_alloc();
            EXPECT_TRUE(mivo_thread_enumerate(list));
            for(const char* name : {"(-_-)", "TimersSrv"}) {
                const MivoThreadListItem* item = find_by_name(list, name);
                EXPECT_NE(item, nullptr) << name;
                // ASSERT_NE can't be used in this lambda: it returns without a value, while the
                // lambda returns an int. Hence the check by hand before the item is read.
                if(item == nullptr)
                    continue;
                EXPECT_STREQ(item->app_id, "system") << name;
                EXPECT_EQ(item->heap, 0u) << name;
            }
            const MivoThreadListItem* self = find_by_name(list, "Lister");
            EXPECT_NE(self, nullptr);
            if(self != nullptr) {
                // The thread that takes the snapshot is the one running, so it must find itself in
                // this state.
                EXPECT_STREQ(self->state, "Running");
                EXPECT_EQ(self->stack_size, 16384u);
                // The least free stack seen so far lies strictly between the limits: the thread
                // has used some of its stack, but not all.
                EXPECT_GT(self->stack_min_free, 0u);
                EXPECT_LT(self->stack_min_free, 16384u);
                EXPECT_EQ(self->priority, static_cast<uint32_t>(MivoThreadPriorityNormal));
            }
            mivo_thread_list_free(list);
            return 0;
        },
        "Lister");
}

TEST_F(ThreadEnumerate, FirstRefreshIsZeroAndTheSecondAddsUpToTheWhole) {
    mivo_test::run_in_thread(
        [] {
            // A task whose first step falls between the two refreshes counts
            // as new (no share) while its time is no longer idle: on a loaded
            // machine the timer task may not have run yet. Wait until every
            // task has.
            for(int round = 0; round < 30000; round++) {
                // A fresh list each round keeps the warm-up readings out of the list tested below,
                // whose first refresh must find no earlier counters.
                MivoThreadList* warm = mivo_thread_list_alloc();
                EXPECT_TRUE(mivo_thread_enumerate(warm));
                bool all_ran = true;
                // A counter of zero means that the task has not been charged any run time yet.
                for(size_t i = 0; i < mivo_thread_list_size(warm); i++)
                    all_ran = all_ran && mivo_thread_list_get_at(warm, i)->counter_current != 0;
                mivo_thread_list_free(warm);
                if(all_ran)
                    break;
                // Sleeping gives the tasks that have not run a chance to do so. If the rounds run
                // out, the test goes on regardless.
                mivo_delay_ms(1);
            }
            MivoThreadList* list = mivo_thread_list_alloc();
            // No item has an earlier counter yet, so every share must be zero.
            EXPECT_TRUE(mivo_thread_enumerate(list));
            for(size_t i = 0; i < mivo_thread_list_size(list); i++)
                EXPECT_EQ(mivo_thread_list_get_at(list, i)->cpu, 0.0f);
            // Keep this thread busy for a while, so its own share shows.
            volatile uint64_t sink = 0;
            // sink is volatile, so the compiler has to keep every step of the loop even though the
            // sum is never checked.
            for(uint64_t i = 0; i < 20000000; i++)
                sink = sink + i;
            // Must use the same list, since the counters of the first refresh are the base for
            // these shares.
            EXPECT_TRUE(mivo_thread_enumerate(list));
            float total = 0;
            // Collects each task's share only to explain a failure of the total.
            std::string shares;
            for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
                const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
                total += item->cpu;
                shares += std::string(item->name) + "=" + std::to_string(item->cpu) + " ";
            }
            // Idle takes whatever the tasks did not use.
            EXPECT_NEAR(total, 100.0f, 5.0f) << shares;
            const MivoThreadListItem* self = find_by_name(list, "Busy");
            EXPECT_NE(self, nullptr);
            if(self != nullptr) {
                EXPECT_GT(self->cpu, 0.0f);
            }
            mivo_thread_list_free(list);
            return 0;
        },
        "Busy");
}

// The delay gives up the processor between looks at the flag. The flag belongs to the caller and
// must outlive the thread.
int32_t wait_for_release(void* context) {
    auto* flag = static_cast<std::atomic<bool>*>(context);
    while(!flag->load())
        mivo_delay_tick(1);
    return 0;
}

TEST_F(ThreadEnumerate, NamesAreCopies) {
    MivoThreadList* list = mivo_thread_list_alloc();
    std::atomic<bool> release{false};
    MivoThread* thread = mivo_thread_alloc_ex("Ephemeral", 2048, wait_for_release, &release);
    mivo_thread_set_appid(thread, "short_lived");
    mivo_thread_start(thread);
    // The snapshot is taken while the thread still waits for its release. There must be no refresh
    // after it ends, since that would drop the item whose strings are checked.
    mivo_test::run_in_thread([&] {
        EXPECT_TRUE(mivo_thread_enumerate(list));
        return 0;
    });
    release = true;
    mivo_test::join(thread);
    mivo_thread_free(thread);
    // Reuse and scribble over the memory the thread object had.
    void* reuse = memmgr_malloc(512);
    std::memset(reuse, 'x', 512);
    // A name or app id that still pointed into the overwritten memory would no longer compare
    // equal.
    const MivoThreadListItem* item = find_by_name(list, "Ephemeral");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->app_id, "short_lived");
    memmgr_free(reuse);
    mivo_thread_list_free(list);
}

// Threads that start short-lived threads one after another, as sessions of
// the command line do; the scrubber deletes each one's task when it ends.
struct Churn {
    // Set once by the test and read by every starter between rounds.
    std::atomic<bool> stop{false};
    // Raised by all starters, hence atomic. The test waits for it to change to know that another
    // thread has come and gone.
    std::atomic<int> ended{0};
};

int32_t start_passing_threads(void* context) {
    auto* churn = static_cast<Churn*>(context);
    // The flag is looked at only between rounds, so a starter always joins and frees its last
    // thread before it returns.
    while(!churn->stop.load()) {
        MivoThread* passing = mivo_thread_alloc_ex(
            "Passing", 2048, [](void*) -> int32_t { return 0; }, nullptr);
        mivo_thread_start(passing);
        mivo_thread_join(passing);
        mivo_thread_free(passing);
        churn->ended++;
    }
    return 0;
}

// Each refresh reads every task's figures within one suspension of the
// scheduler: a task deleted in the middle of it would halt the refresh.
TEST_F(ThreadEnumerate, RefreshesHoldWhileThreadsComeAndGo) {
    // Under a sanitizer a thread starts many times slower: fewer refreshes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRefreshes = 40;
#else
    constexpr int kRefreshes = 300;
#endif
    // Shared by address with all starters, so they must be joined before this goes out of scope.
    Churn churn;
    std::vector<MivoThread*> starters;
    for(int i = 0; i < 3; i++) {
        starters.push_back(mivo_thread_alloc_ex("Starter", 4096, start_passing_threads, &churn));
        mivo_thread_start(starters.back());
    }
    mivo_test::run_in_thread([&] {
        MivoThreadList* list = mivo_thread_list_alloc();
        for(int i = 0; i < kRefreshes; i++) {
            // Every refresh falls among threads that come and go.
            const int seen = churn.ended.load();
            while(churn.ended.load() == seen)
                mivo_delay_tick(1);
            EXPECT_TRUE(mivo_thread_enumerate(list));
            // The starters run until stop is set after the last refresh, so each snapshot must
            // hold at least one of them.
            EXPECT_NE(find_by_name(list, "Starter"), nullptr);
        }
        mivo_thread_list_free(list);
        return 0;
    });
    churn.stop = true;
    for(MivoThread* starter : starters) {
        mivo_test::join(starter);
        mivo_thread_free(starter);
    }
}

class ThreadEnumerateClock : public mivo_test::CoreClockTest {};

// Everything here runs on the test's own thread, so the clock stands still.
TEST_F(ThreadEnumerateClock, EndedThreadIsGoneEvenWithinTheSameTick) {
    MivoThreadList* list = mivo_thread_list_alloc();
    std::atomic<bool> release{false};
    MivoThread* worker = mivo_thread_alloc_ex(
        "Worker", 2048,
        [](void* context) {
            auto* flag = static_cast<std::atomic<bool>*>(context);
            // Yields rather than delays, because a delay would wait for a tick that never comes
            // while the clock stands still.
            while(!flag->load())
                mivo_thread_yield();
            return 0;
        },
        &release);
    mivo_thread_start(worker);
    // Compared again after the second refresh, to prove that both fell in the same tick. Telling
    // the ended thread apart therefore can't rest on the tick alone.
    const uint32_t tick = mivo_get_tick();
    ASSERT_TRUE(mivo_thread_enumerate(list));
    const size_t before = mivo_thread_list_size(list);
    EXPECT_NE(find_by_name(list, "Worker"), nullptr);
    release = true;
    // Settling lets the worker end and the scrubber delete its task without
    // a tick passing.
    while(mivo_thread_get_state(worker) != MivoThreadStateStopped)
        host_kernel_settle();
    // The worker may read as stopped before its task is deleted, so the scrubber gets one more
    // turn.
    host_kernel_settle();
    ASSERT_TRUE(mivo_thread_enumerate(list));
    EXPECT_EQ(mivo_get_tick(), tick);
    EXPECT_EQ(find_by_name(list, "Worker"), nullptr);
    // Exactly one item fewer: the worker went and no other task was dropped with it.
    EXPECT_EQ(mivo_thread_list_size(list), before - 1);
    mivo_thread_list_free(list);
    mivo_test::join(worker);
    mivo_thread_free(worker);
}

TEST_F(ThreadEnumerateClock, NewTaskAtAnOldIdStartsAfresh) {
    MivoThreadList* list = mivo_thread_list_alloc();
    // The id of a live task, so the refresh below meets the planted item under a key that is in
    // use.
    MivoThreadId init = mivo_thread_get_id(mivo_test::init_thread());
    // An item left by a gone task that had the same id.
    MivoThreadListItem* stale = mivo_thread_list_get_or_insert(list, init);
    // Allocated copies, because the list owns its items' strings and the test never frees these
    // itself.
    stale->name = memmgr_strdup("Gone");
    stale->app_id = memmgr_strdup("gone");
    // Differs from the number of the live task, which is what tells the two apart when the id is
    // the same.
    stale->task_number = 0xFFFFFFF0U;
    // Had the item been taken for the same task, this 5 would turn up as counter_previous after
    // the refresh, where 0 is expected.
    stale->counter_current = 5;
    ASSERT_TRUE(mivo_thread_enumerate(list));
    const MivoThreadListItem* item = find_by_name(list, "Init");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->counter_previous, 0u);
    EXPECT_EQ(item->cpu, 0.0f);
    EXPECT_EQ(find_by_name(list, "Gone"), nullptr);
    mivo_thread_list_free(list);
}

} // namespace
