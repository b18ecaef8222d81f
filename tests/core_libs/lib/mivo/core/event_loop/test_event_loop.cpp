// Event loop on the controllable clock: subscriptions (level, edge, once),
// timers, the tick, pending callbacks, custom events, stop, free and the
// exit signal.
#include "loop_test_env.h"

#include "core/event_flag.h"
#include "core/memmgr.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"

#include <gmock/gmock.h>

#include <vector>

using loop_test::advance;
using loop_test::Journal;
using loop_test::LoopThread;
using loop_test::settle_until;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// env_start acts once per process, so this value sets the clock only when no earlier test has
// started it.
constexpr uint32_t kStartTick = 1000;

// The kernel and its stopped clock outlive a single test, so each test measures time from origin_
// and moves the clock itself with advance().
class EventLoopTest : public testing::Test {
  protected:
    void SetUp() override {
        loop_test::env_start(kStartTick);
        origin_ = mivo_get_tick();
    }

    /** Journal entry stamped with the ticks since the test began. */
    std::string at(const char* name) {
        return loop_test::at(name, origin_);
    }

    /** Blocks the loop thread until release_blocker(). */
    void block_loop(LoopThread& thread) {
        // Created with no unit available, so the acquire in the posted step blocks until
        // release_blocker() gives one.
        blocker_ = mivo_semaphore_alloc(1, 0);
        MivoSemaphore* blocker = blocker_;
        // post_async is needed here: post() would wait for a step that cannot return yet. The step
        // runs after this call may have returned, so it holds the semaphore pointer by value.
        thread.post_async([blocker](MivoEventLoop*) {
            mivo_check(mivo_semaphore_acquire(blocker, MivoWaitForever) == MivoStatusOk);
        });
        // Lets the loop thread reach the acquire. Without it, what the test does next could be
        // served before the loop is blocked.
        host_kernel_settle();
    }

    // Returns once the blocking step has ended, which may be before the loop has served what piled
    // up meanwhile. Callers therefore settle again or wait for a condition before they read the
    // journal.
    void release_blocker(LoopThread& thread) {
        ASSERT_EQ(mivo_semaphore_release(blocker_), MivoStatusOk);
        ASSERT_TRUE(settle_until([&] { return thread.post_finished(); }));
    }

    uint32_t origin_ = 0;
    Journal journal_;
    MivoSemaphore* blocker_ = nullptr;
};

// Passed as a callback context by pointer, so it has to live as long as the subscription that uses
// it.
struct QueueReader {
    const char* name;
    Journal* journal;
};

/** Takes one message per call, so a level subscription stays ready. */
void take_one(void* object, void* context) {
    QueueReader* reader = static_cast<QueueReader*>(context);
    uint32_t message = 0;
    // The timeout of 0 turns a call without a waiting message into a failed check instead of a
    // blocked loop.
    mivo_check(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &message, 0) ==
               MivoStatusOk);
    reader->journal->add(std::string(reader->name) + std::to_string(message));
}

// Holds up to 8 messages; a ninth in the list would fail the check, since the put does not wait.
MivoMessageQueue* queue_with(std::initializer_list<uint32_t> messages) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(8, sizeof(uint32_t));
    for(uint32_t message : messages) {
        mivo_check(mivo_message_queue_put(queue, &message, 0) == MivoStatusOk);
    }
    return queue;
}

TEST_F(EventLoopTest, LevelSubscriptionServesOneMessagePerPassAndSeesWhatIsAlreadyThere) {
    // Messages put before the subscription are served without a new put.
    MivoMessageQueue* queue = queue_with({1, 2, 3});
    // Setup, teardown and callback reach the queue and this reader through references and pointers
    // to locals of the test.
    QueueReader reader{"A", &journal_};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn, take_one,
                                                    &reader);
            // A callback pended in the first pass runs in the second: the three
            // messages take three passes.
            mivo_event_loop_pend_callback(
                loop, [](void* context) { static_cast<Journal*>(context)->add("pending"); },
                &journal_);
        },
        [&](MivoEventLoop* loop) { mivo_event_loop_unsubscribe(loop, queue); });
    thread.start();
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 4; }));
    // A loop that emptied the queue in one pass would put A2 and A3 before the pending entry.
    EXPECT_THAT(journal_.take(), ElementsAre("A1", "pending", "A2", "A3"));
    // LoopThread has no destructor that waits, so without this stop the loop thread would go on
    // using locals of a test that has returned.
    thread.stop();
}

TEST_F(EventLoopTest, TwoLevelSubscriptionsAreServedInTurn) {
    MivoMessageQueue* a = queue_with({1, 2, 3});
    MivoMessageQueue* b = queue_with({1, 2, 3});
    QueueReader reader_a{"A", &journal_};
    QueueReader reader_b{"B", &journal_};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            mivo_event_loop_subscribe_message_queue(loop, a, MivoEventLoopEventIn, take_one,
                                                    &reader_a);
            mivo_event_loop_subscribe_message_queue(loop, b, MivoEventLoopEventIn, take_one,
                                                    &reader_b);
        },
        [&](MivoEventLoop* loop) {
            mivo_event_loop_unsubscribe(loop, a);
            mivo_event_loop_unsubscribe(loop, b);
        });
    thread.start();
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 6; }));
    // Both queues are full before the loop first runs. A loop that stayed with the first ready
    // item would give A1, A2, A3 before B1.
    EXPECT_THAT(journal_.take(), ElementsAre("A1", "B1", "A2", "B2", "A3", "B3"));

    // New messages while subscribed are served too.
    uint32_t message = 7;
    ASSERT_EQ(mivo_message_queue_put(b, &message, 0), MivoStatusOk);
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    EXPECT_THAT(journal_.take(), ElementsAre("B7"));
    thread.stop();
}

TEST_F(EventLoopTest, EdgeSubscriptionIsCalledOncePerNotificationNotWhileTheLevelHolds) {
    MivoEventFlag* flag = mivo_event_flag_alloc();
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            // The edge flag is combined with the direction. Without it the subscription would be a
            // level one, and a flag that is never cleared would be served over and over.
            mivo_event_loop_subscribe_event_flag(
                loop, flag,
                static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | MivoEventLoopEventFlagEdge),
                [](void* object, void* context) {
                    // Does not clear: the flag stays set.
                    static_cast<Journal*>(context)->add(
                        "edge" +
                        std::to_string(mivo_event_flag_get(static_cast<MivoEventFlag*>(object))));
                },
                &journal_);
        },
        [&](MivoEventLoop* loop) { mivo_event_loop_unsubscribe(loop, flag); });
    thread.start();

    // Several sets before the loop gets to it: one call.
    block_loop(thread);
    // The loop is blocked, so the three notifications gather before it can serve the first.
    mivo_event_flag_set(flag, 1U << 0);
    mivo_event_flag_set(flag, 1U << 1);
    mivo_event_flag_set(flag, 1U << 2);
    release_blocker(thread);
    // The blocking step has returned, but the edge call comes after it, so the loop needs time for
    // that.
    host_kernel_settle();
    // The single entry shows that the sets were merged, and 7 = 1 + 2 + 4 that the callback reads
    // the flag when it runs, not as it was at the first set.
    EXPECT_THAT(journal_.take(), ElementsAre("edge7"));

    // The level merely holding brings no call, however long.
    advance(50);
    EXPECT_THAT(journal_.take(), IsEmpty());

    // A new set is a new notification.
    mivo_event_flag_set(flag, 1U << 3);
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    // Nothing has cleared the earlier bits, so the value is 7 + 8 = 15.
    EXPECT_THAT(journal_.take(), ElementsAre("edge15"));
    thread.stop();
}

TEST_F(EventLoopTest, EdgeOnceSubscriptionIsCalledOnceAndThenGone) {
    // Room for 4 units lets both releases below succeed although the callback takes none.
    MivoSemaphore* semaphore = mivo_semaphore_alloc(4, 0);
    std::atomic<bool> subscribed{true};
    LoopThread thread([&](MivoEventLoop* loop) {
        // There is no teardown to unsubscribe: Once removes the subscription at its first call,
        // and unsubscribing an item that is not subscribed halts.
        mivo_event_loop_subscribe_semaphore(
            loop, semaphore,
            static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | MivoEventLoopEventFlagEdge |
                                            MivoEventLoopEventFlagOnce),
            [](void* object, void* context) { static_cast<Journal*>(context)->add("once"); },
            &journal_);
    });
    thread.start();
    ASSERT_EQ(mivo_semaphore_release(semaphore), MivoStatusOk);
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    // A second notification that an edge subscription without Once would answer with another call.
    ASSERT_EQ(mivo_semaphore_release(semaphore), MivoStatusOk);
    advance(5);
    EXPECT_THAT(journal_.take(), ElementsAre("once"));
    // Asks from the loop's own thread; post() returns after the step, so the answer is there when
    // the next line reads it.
    thread.post(
        [&](MivoEventLoop* loop) { subscribed = mivo_event_loop_is_subscribed(loop, semaphore); });
    EXPECT_FALSE(subscribed.load());
    // Unsubscribed for good: the semaphore can be freed.
    mivo_semaphore_free(semaphore);
    thread.stop();
}

// Context for a callback that ends its own subscription. The loop pointer is filled in during
// setup, because the loop is created by the thread and does not exist when the test builds this
// struct.
struct SelfRemoving {
    MivoEventLoop* loop;
    Journal* journal;
    bool subscribed_after;
};

TEST_F(EventLoopTest, UnsubscribingInsideTheCallbackFreesTheItemAfterIt) {
    // The callback takes one of two messages, unsubscribes and frees the
    // queue: the loop must not look at the queue again.
    MivoMessageQueue* queue = queue_with({1, 2});
    // subscribed_after starts as true, so the expectation at the end fails if the callback never
    // stored its answer.
    SelfRemoving self{nullptr, &journal_, true};
    LoopThread thread([&](MivoEventLoop* loop) {
        self.loop = loop;
        // No teardown unsubscribes this queue: by then it is freed, and a second unsubscribe would
        // halt.
        mivo_event_loop_subscribe_message_queue(
            loop, queue, MivoEventLoopEventIn,
            [](void* object, void* context) {
                SelfRemoving* self = static_cast<SelfRemoving*>(context);
                uint32_t message = 0;
                mivo_check(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &message,
                                                  0) == MivoStatusOk);
                // The unsubscribe has to come before the free. The second message is still queued,
                // so a subscription left in place would have the loop look at a freed queue.
                mivo_event_loop_unsubscribe(self->loop, object);
                self->subscribed_after = mivo_event_loop_is_subscribed(self->loop, object);
                mivo_message_queue_free(static_cast<MivoMessageQueue*>(object));
                self->journal->add("got" + std::to_string(message));
            },
            &self);
    });
    thread.start();
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    // Gives the loop the chance to serve the remaining message by mistake; the journal must still
    // hold one entry.
    advance(5);
    EXPECT_THAT(journal_.take(), ElementsAre("got1"));
    EXPECT_FALSE(self.subscribed_after);
    thread.stop();
}

TEST_F(EventLoopTest, StreamBufferLevelFollowsTheTriggerLevel) {
    // Room for 16 bytes with a trigger level of 4.
    MivoStreamBuffer* buffer = mivo_stream_buffer_alloc(16, 4);
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            mivo_event_loop_subscribe_stream_buffer(
                loop, buffer, MivoEventLoopEventIn,
                [](void* object, void* context) {
                    char bytes[16] = {};
                    // Takes all that is there without waiting, which brings the buffer below its
                    // trigger level again.
                    size_t got = mivo_stream_buffer_receive(static_cast<MivoStreamBuffer*>(object),
                                                            bytes, sizeof(bytes), 0);
                    // The length is passed because the bytes carry no terminator of their own.
                    static_cast<Journal*>(context)->add(std::string(bytes, got));
                },
                &journal_);
        },
        [&](MivoEventLoop* loop) { mivo_event_loop_unsubscribe(loop, buffer); });
    thread.start();
    // Below the trigger level the send does not notify.
    ASSERT_EQ(mivo_stream_buffer_send(buffer, "ab", 2, 0), 2u);
    advance(5);
    EXPECT_THAT(journal_.take(), IsEmpty());
    // 2 + 2 bytes reach the trigger level of 4. The first two have stayed in the buffer, so a
    // single call receives all four.
    ASSERT_EQ(mivo_stream_buffer_send(buffer, "cd", 2, 0), 2u);
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    EXPECT_THAT(journal_.take(), ElementsAre("abcd"));
    thread.stop();
}

// --- Timers and the tick ---------------------------------------------------

struct Stamp {
    const char* name;
    Journal* journal;
    uint32_t origin;
};

// Callback for timers and for the tick. It reads the clock when it runs, so an entry shows when
// the call was made, not when it was due: a call due at 10 but held up until 35 is recorded as
// @35.
void stamp(void* context) {
    Stamp* s = static_cast<Stamp*>(context);
    s->journal->add(loop_test::at(s->name, s->origin));
}

TEST_F(EventLoopTest, EqualIntervalTimersFireInStartOrderInConsecutivePasses) {
    Stamp a{"A", &journal_, origin_}, b{"B", &journal_, origin_}, c{"C", &journal_, origin_};
    MivoEventLoopTimer* timers[3] = {};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            // Started in the order B, C, A: they fire in that order.
            timers[0] = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypeOnce, &b);
            timers[1] = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypeOnce, &c);
            timers[2] = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypeOnce, &a);
            // All three start at the same tick with the same interval, so their due times are
            // equal and only the order of the starts can decide.
            for(MivoEventLoopTimer* timer : timers)
                mivo_event_loop_timer_start(timer, 10);
        },
        [&](MivoEventLoop*) {
            // Timers have to be freed before the loop is: a loop freed with a timer left halts.
            for(MivoEventLoopTimer* timer : timers)
                mivo_event_loop_timer_free(timer);
        });
    thread.start();
    // One tick short of the interval, which shows that no timer fires early.
    advance(9);
    EXPECT_THAT(journal_.take(), IsEmpty());
    advance(1);
    EXPECT_THAT(journal_.take(), ElementsAre("B@10", "C@10", "A@10"));
    // Once timers stay quiet afterwards.
    advance(30);
    EXPECT_THAT(journal_.take(), IsEmpty());
    thread.stop();
}

TEST_F(EventLoopTest,
       PeriodicTimerBlockedPastSeveralPeriodsSkipsThemAndKeepsItsPhaseWhileTheTickCatchesUp) {
    // A 10-tick timer and a 10-tick tick; the loop is blocked for 35 ticks.
    Stamp timer_stamp{"T", &journal_, origin_};
    Stamp tick_stamp{"k", &journal_, origin_};
    MivoEventLoopTimer* timer = nullptr;
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            timer = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypePeriodic,
                                                &timer_stamp);
            mivo_event_loop_timer_start(timer, 10);
            mivo_event_loop_tick_set(loop, 10, stamp, &tick_stamp);
        },
        [&](MivoEventLoop*) { mivo_event_loop_timer_free(timer); });
    thread.start();
    block_loop(thread);
    // The calls due at 10, 20 and 30 are now overdue, and 40 is still 5 ticks away, so the late
    // calls can be told from the next regular one.
    advance(35);
    release_blocker(thread);
    host_kernel_settle();
    // The timer fires once for the three periods it missed; the tick runs
    // once per pass, in the passes without a timer, until it has caught up.
    EXPECT_THAT(journal_.take(), ElementsAre("T@35", "k@35", "k@35", "k@35"));
    // Reaches 39, the last tick before the next due time.
    advance(4);
    EXPECT_THAT(journal_.take(), IsEmpty());
    // Next period at 40 ticks after the previous period start (0).
    advance(1);
    // The timer keeps its grid of 10, 20, 30, 40. Counted from the late call it would have fired
    // at 35 + 10 = 45. With both due at the same tick, the timer comes before the tick.
    EXPECT_THAT(journal_.take(), ElementsAre("T@40", "k@40"));
    advance(10);
    EXPECT_THAT(journal_.take(), ElementsAre("T@50", "k@50"));
    thread.stop();
}

TEST_F(EventLoopTest, StopAndRestartFromACallbackTakeEffectAfterIt) {
    Stamp a{"A", &journal_, origin_};
    MivoEventLoopTimer* timer = nullptr;
    // Written in the loop thread and read in the test thread.
    std::atomic<uint32_t> remaining{0};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            timer = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypePeriodic, &a);
            mivo_event_loop_timer_start(timer, 10);
        },
        [&](MivoEventLoop*) { mivo_event_loop_timer_free(timer); });
    thread.start();
    advance(4);
    thread.post(
        [&](MivoEventLoop*) { remaining = mivo_event_loop_timer_get_remaining_time(timer); });
    // 4 of the 10 ticks have passed.
    EXPECT_EQ(remaining.load(), 6u);

    // Restart at 4: the period begins again with the interval in force.
    thread.post([&](MivoEventLoop*) { mivo_event_loop_timer_restart(timer); });
    // Reaches 13, past the first due time of 10, so silence here shows that the restart replaced
    // it.
    advance(9);
    EXPECT_THAT(journal_.take(), IsEmpty());
    advance(1);
    // Restarted at 4 with the interval of 10.
    EXPECT_THAT(journal_.take(), ElementsAre("A@14"));

    // A new interval through start.
    thread.post([&](MivoEventLoop*) { mivo_event_loop_timer_start(timer, 3); });
    advance(3);
    // Started at 14 with the interval of 3; the old interval would have given 24.
    EXPECT_THAT(journal_.take(), ElementsAre("A@17"));
    thread.post([&](MivoEventLoop*) {
        // The variable is used again, now for the interval, which is read before the stop.
        remaining = mivo_event_loop_timer_get_interval(timer);
        mivo_event_loop_timer_stop(timer);
    });
    EXPECT_EQ(remaining.load(), 3u);
    // Long enough for six more periods of 3 ticks, had the stop not taken effect.
    advance(20);
    EXPECT_THAT(journal_.take(), IsEmpty());
    thread.stop();
}

TEST_F(EventLoopTest, IsRunningCountsAStartOrStopAtOnceAndAOnceTimerEndsWhenItFires) {
    Stamp a{"A", &journal_, origin_};
    MivoEventLoopTimer* timer = nullptr;
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            // Allocated but not started, so the first answer read below is false.
            timer = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypeOnce, &a);
        },
        [&](MivoEventLoop*) { mivo_event_loop_timer_free(timer); });
    thread.start();
    // Each step is read in the pass that queued it, before the loop applies it.
    std::vector<bool> seen;
    // The vector needs no lock: post() returns only after the step has stored the atomic
    // post_done_, so the two threads do not touch it at the same time.
    thread.post([&](MivoEventLoop*) {
        seen.push_back(mivo_event_loop_timer_is_running(timer));
        mivo_event_loop_timer_start(timer, 10);
        seen.push_back(mivo_event_loop_timer_is_running(timer));
        mivo_event_loop_timer_stop(timer);
        seen.push_back(mivo_event_loop_timer_is_running(timer));
        // The last request of the step wins: the timer runs when the next step asks.
        mivo_event_loop_timer_start(timer, 10);
    });
    EXPECT_THAT(seen, ElementsAre(false, true, false));
    thread.post([&](MivoEventLoop*) {
        // assign drops the answers of the previous step, leaving this one as the first.
        seen.assign(1, mivo_event_loop_timer_is_running(timer));
        mivo_event_loop_timer_stop(timer);
        seen.push_back(mivo_event_loop_timer_is_running(timer));
        mivo_event_loop_timer_start(timer, 10);
    });
    EXPECT_THAT(seen, ElementsAre(true, false));
    advance(10);
    // The clock has not moved since the start of the test, so the last start counts from 0. One
    // entry shows that the earlier starts, stopped again, left no call behind.
    EXPECT_THAT(journal_.take(), ElementsAre("A@10"));
    thread.post([&](MivoEventLoop*) { seen.assign(1, mivo_event_loop_timer_is_running(timer)); });
    EXPECT_THAT(seen, ElementsAre(false));
    thread.stop();
}

TEST_F(EventLoopTest, TickSwitchedOffByANullCallback) {
    // Only the tick uses this stamp; the loop has no timer in this test.
    Stamp k{"k", &journal_, origin_};
    LoopThread thread([&](MivoEventLoop* loop) { mivo_event_loop_tick_set(loop, 5, stamp, &k); });
    thread.start();
    advance(10);
    EXPECT_THAT(journal_.take(), ElementsAre("k@5", "k@10"));
    // An interval of 0 is accepted here because the callback is null; together with a callback it
    // halts, as MisuseHalts shows.
    thread.post([](MivoEventLoop* loop) { mivo_event_loop_tick_set(loop, 0, nullptr, nullptr); });
    advance(20);
    EXPECT_THAT(journal_.take(), IsEmpty());
    thread.stop();
}

TEST_F(EventLoopTest, PendingCallbacksRunFirstInFirstOutIncludingThosePendedMeanwhile) {
    // Carries the loop to the first callback, which needs it to pend another one.
    struct Pend {
        MivoEventLoop* loop;
        Journal* journal;
    } pend{nullptr, &journal_};
    LoopThread thread;
    thread.start();
    // The callbacks are pended from a posted step because only the loop's own thread may do so;
    // OwnerOnlyCallsHaltInAnotherThread covers the other case.
    thread.post([&](MivoEventLoop* loop) {
        pend.loop = loop;
        mivo_event_loop_pend_callback(
            loop,
            [](void* context) {
                Pend* p = static_cast<Pend*>(context);
                p->journal->add("first");
                // When this runs, the second callback is already waiting, so the third is queued
                // behind it.
                mivo_event_loop_pend_callback(
                    p->loop, [](void* c) { static_cast<Pend*>(c)->journal->add("third"); }, p);
            },
            &pend);
        mivo_event_loop_pend_callback(
            loop, [](void* c) { static_cast<Pend*>(c)->journal->add("second"); }, &pend);
    });
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 3; }));
    EXPECT_THAT(journal_.take(), ElementsAre("first", "second", "third"));
    thread.stop();
}

TEST_F(EventLoopTest, CustomEventsAccumulateUntilACallbackTakesThem) {
    LoopThread thread;
    thread.start();
    // Called from the test thread: unlike pending a callback, setting custom events is not
    // reserved for the loop's thread.
    mivo_event_loop_set_custom_event(thread.loop(), 0x1);
    {
        // The braces end the interrupt scope before the clock is advanced.
        HostKernelIsrScope isr(42); // interrupts may set them too
        mivo_event_loop_set_custom_event(thread.loop(), 0x4);
    }
    advance(5);
    // No callback yet: the bits wait.
    thread.post([&](MivoEventLoop* loop) {
        mivo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* context) {
                static_cast<Journal*>(context)->add("custom" + std::to_string(events));
            },
            &journal_);
    });
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    // 0x1 and 0x4 were set separately and arrive as 0x5 in one call.
    EXPECT_THAT(journal_.take(), ElementsAre("custom5"));
    mivo_event_loop_set_custom_event(thread.loop(), 0x10);
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    // 0x10 alone is 16. Bits that had not been cleared by the first call would make it 21.
    EXPECT_THAT(journal_.take(), ElementsAre("custom16"));
    thread.stop();
}

// --- The 32-bit tick wrap ----------------------------------------------------

TEST(EventLoopWrapTest, TimersAndTickKeepTimeAcrossTheTickCounterWrap) {
    // Starts the counter 16 ticks before it wraps to 0. The test does without the EventLoopTest
    // fixture, whose SetUp would start the clock at kStartTick first.
    loop_test::env_start(0xFFFFFFF0U);
    const uint32_t origin = mivo_get_tick();
    // If another test has already started the core, env_start did nothing and the clock is nowhere
    // near the wrap, so there is nothing to test.
    if(origin != 0xFFFFFFF0U) {
        GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    }
    Journal journal;
    Stamp t{"T", &journal, origin}, k{"k", &journal, origin};
    MivoEventLoopTimer* timer = nullptr;
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            timer = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypePeriodic, &t);
            mivo_event_loop_timer_start(timer, 10);
            mivo_event_loop_tick_set(loop, 7, stamp, &k);
        },
        [&](MivoEventLoop*) { mivo_event_loop_timer_free(timer); });
    thread.start();
    advance(30);
    // 30 ticks less the 16 up to the wrap leave 14.
    EXPECT_EQ(mivo_get_tick(), 14u); // wrapped
    // The wrap falls between k@14 and T@20. The offsets stay right because unsigned subtraction
    // wraps too: at T@20 the counter reads 4, and 4 - 0xFFFFFFF0 is 20.
    EXPECT_THAT(journal.take(), ElementsAre("k@7", "T@10", "k@14", "T@20", "k@21", "k@28", "T@30"));
    thread.stop();
}

// --- Stop, run again, free ---------------------------------------------------

TEST_F(EventLoopTest, StopEndsRunWithoutServingWaitingItemsAndARunAfterServesThem) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(4, sizeof(uint32_t));
    QueueReader reader{"A", &journal_};
    // Moves from 0 to 1 to 2, so a final 2 shows that the second run returned as well.
    std::atomic<int> runs{0};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn, take_one,
                                                    &reader);
        },
        [&](MivoEventLoop* loop) {
            // The item is still queued: run once more and it is served.
            runs = 1;
            // The message is still there, so the first run ended without serving it.
            EXPECT_EQ(mivo_message_queue_get_count(queue), 1u);
            // The second run has to end by itself, because the test thread is by now only waiting
            // for the thread to finish. The pended callback asks for the stop from inside.
            mivo_event_loop_pend_callback(
                loop, [](void* l) { mivo_event_loop_stop(static_cast<MivoEventLoop*>(l)); }, loop);
            mivo_event_loop_run(loop);
            runs = 2;
            mivo_event_loop_unsubscribe(loop, queue);
        });
    thread.start();
    // Holds the loop so that the message and the stop request are both waiting when it goes on.
    block_loop(thread);
    uint32_t message = 9;
    ASSERT_EQ(mivo_message_queue_put(queue, &message, 0), MivoStatusOk);
    // Stops the loop directly: LoopThread::stop() would also wait for the thread to finish, which
    // it cannot do while it is blocked.
    mivo_event_loop_stop(thread.loop());
    release_blocker(thread);
    ASSERT_TRUE(settle_until([&] { return thread.finished(); }));
    EXPECT_EQ(runs.load(), 2);
    // One entry in all: the first run did not serve the message and the second did so once.
    EXPECT_THAT(journal_.take(), ElementsAre("A9"));
}

TEST_F(EventLoopTest, TimersFreedAfterTheLoopStoppedAreReleasedByTheFree) {
    MivoEventLoopTimer* timer = nullptr;
    Stamp a{"A", &journal_, origin_};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            timer = mivo_event_loop_timer_alloc(loop, stamp, MivoEventLoopTimerTypeOnce, &a);
            // The test never advances the clock, so the timer is still running when the loop
            // stops.
            mivo_event_loop_timer_start(timer, 100);
        },
        [&](MivoEventLoop*) { mivo_event_loop_timer_free(timer); });
    thread.start();
    thread.stop(); // the free in teardown is applied by mivo_event_loop_free
    EXPECT_THAT(journal_.take(), IsEmpty());
    // A timer that was still registered at the free would have halted the process.
    EXPECT_TRUE(thread.finished());
}

TEST_F(EventLoopTest, ALoopLeavesNothingOnTheHeap) {
    MivoMessageQueue* queue = queue_with({1, 2});
    QueueReader reader{"A", &journal_};
    // The starting values make the comparisons at the end fail if the worker never measured
    // anything.
    std::atomic<size_t> before{0}, during{0}, after{1};
    // A Worker instead of a LoopThread, because the measurement has to enclose the loop's
    // allocation and free. It is a MivoThread, which allocating a loop requires.
    loop_test::Worker worker([&] {
        before = memmgr_get_free_heap();
        MivoEventLoop* loop = mivo_event_loop_alloc();
        mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn, take_one,
                                                &reader);
        // Ends the run from inside after 5 ticks, since the worker has no other way out of it.
        MivoEventLoopTimer* timer = mivo_event_loop_timer_alloc(
            loop, [](void* l) { mivo_event_loop_stop(static_cast<MivoEventLoop*>(l)); },
            MivoEventLoopTimerTypeOnce, loop);
        mivo_event_loop_timer_start(timer, 5);
        // Waiting callbacks take memory as well, so they are part of what has to be returned.
        for(int i = 0; i < 20; ++i)
            mivo_event_loop_pend_callback(
                loop, [](void*) {}, nullptr);
        // Measured before the run, while the loop, the subscription, the timer and the callbacks
        // are all allocated.
        during = memmgr_get_free_heap();
        mivo_event_loop_run(loop);
        // The subscription and the timer go before the loop, which halts when it is freed with a
        // timer left.
        mivo_event_loop_unsubscribe(loop, queue);
        mivo_event_loop_timer_free(timer);
        mivo_event_loop_free(loop);
        after = memmgr_get_free_heap();
    });
    // The Worker's constructor has settled, so the loop is already waiting and its timer becomes
    // due exactly now.
    advance(5);
    worker.wait();
    EXPECT_THAT(journal_.take(), ElementsAre("A1", "A2"));
    EXPECT_LT(during.load(), before.load());
    EXPECT_EQ(after.load(), before.load());
}

TEST_F(EventLoopTest, FreeReportsUnprocessedEventsAtDebug) {
    // Static, so that the handler, a lambda without captures, can reach it.
    static Journal log;
    // The message is logged at debug level and needs this level to reach the handler.
    mivo_log_set_level(MivoLogLevelDebug);
    MivoLogHandler handler = {[](const uint8_t* data, size_t size, void*) {
                                  log.add(std::string(reinterpret_cast<const char*>(data), size));
                              },
                              nullptr};
    ASSERT_TRUE(mivo_log_add_handler(handler));
    LoopThread thread({}, [&](MivoEventLoop* loop) {
        // Custom bits set after the stop are still in the word at free.
        mivo_event_loop_set_custom_event(loop, 1);
    });
    thread.start();
    // Returns after the thread has freed the loop, so the message has been logged before the
    // handler is removed.
    thread.stop();
    mivo_log_remove_handler(handler);
    // A line may reach the handler in several pieces, so they are joined before the search.
    std::string all;
    for(const std::string& piece : log.take())
        all += piece;
    EXPECT_NE(all.find("[D][MivoEventLoop] "), std::string::npos) << all;
    // The message shows the loop's own event word, 0x10, not the 1 that was passed in as a custom
    // event.
    EXPECT_NE(all.find("Some events were not processed: 0x10\r\n"), std::string::npos) << all;
}

// --- The exit signal -----------------------------------------------------------

TEST_F(EventLoopTest, ExitSignalStopsTheLoopOtherSignalsAreRefused) {
    LoopThread thread;
    thread.start();
    // The false result reports that the signal was not handled; the loop has to keep running after
    // both of these.
    EXPECT_FALSE(mivo_thread_signal(thread.thread(), MivoSignalAboutToExit, nullptr));
    EXPECT_FALSE(mivo_thread_signal(thread.thread(), MivoSignalCustom, nullptr));
    EXPECT_FALSE(thread.finished());
    EXPECT_TRUE(mivo_thread_signal(thread.thread(), MivoSignalExit, nullptr));
    // No stop() is needed: the exit signal ends the run, and the thread goes on to free its loop.
    ASSERT_TRUE(settle_until([&] { return thread.finished(); }));
    // Freeing the loop removed its callback.
    EXPECT_EQ(mivo_thread_get_signal_callback(thread.thread()), nullptr);
}

bool own_signal_callback(uint32_t signal, void*, void* context) {
    static_cast<Journal*>(context)->add("signal" + std::to_string(signal));
    return true;
}

TEST_F(EventLoopTest, AThreadsOwnSignalCallbackIsKept) {
    std::atomic<bool> kept{false};
    // Installed before the loop exists: the loop leaves it alone.
    struct Own {
        Journal* journal;
        std::atomic<bool>* kept;
    } own{&journal_, &kept};
    // LoopThread would not do here: its entry allocates the loop first, and this callback has to
    // be installed before that.
    MivoThread* worker = mivo_thread_alloc_ex(
        "OwnSignal", 8192,
        [](void* context) -> int32_t {
            Own* own = static_cast<Own*>(context);
            mivo_thread_set_signal_callback(mivo_thread_get_current(), own_signal_callback,
                                            own->journal);
            MivoEventLoop* loop = mivo_event_loop_alloc();
            own->kept->store(mivo_thread_get_signal_callback(mivo_thread_get_current()) ==
                             own_signal_callback);
            mivo_event_loop_free(loop);
            // Still there after the free.
            if(mivo_thread_get_signal_callback(mivo_thread_get_current()) != own_signal_callback) {
                // Only ever lowers the result, so a failure found after the allocation is not
                // overwritten.
                own->kept->store(false);
            }
            // Sent last, after both checks are stored. Once its journal entry is seen, the result
            // is final and the worker no longer uses the locals of the test.
            mivo_thread_signal(mivo_thread_get_current(), MivoSignalAboutToExit, nullptr);
            return 0;
        },
        &own);
    mivo_thread_start(worker);
    ASSERT_TRUE(settle_until([&] { return journal_.size() == 1; }));
    EXPECT_TRUE(kept.load());
    // The entry shows that the callback is not just still registered but is also called, with its
    // own context.
    EXPECT_THAT(journal_.take(), ElementsAre("signal1"));
}

// --- Misuse halts ----------------------------------------------------------------

using EventLoopDeathTest = EventLoopTest;

/** Runs misuse in a loop thread; the whole process must halt. */
void halt_in_loop_thread(LoopThread::Step misuse) {
    // Does nothing if the fixture's SetUp has already started the core in this process.
    loop_test::env_start(kStartTick);
    static LoopThread thread;
    thread.start();
    // Posted without waiting for the step, because a step that halts never returns.
    thread.post_async(std::move(misuse));
    // The condition never holds, so this keeps the process alive until the loop thread halts it.
    // If the misuse goes unnoticed, the wait runs into its limit, the function returns and
    // EXPECT_EXIT fails.
    settle_until([] { return false; });
}

TEST_F(EventLoopDeathTest, MisuseHalts) {
    const std::vector<std::pair<const char*, LoopThread::Step>> cases = {
        {"subscribing twice",
         [](MivoEventLoop* loop) {
             MivoSemaphore* s = mivo_semaphore_alloc(1, 0);
             auto cb = [](void*, void*) {};
             mivo_event_loop_subscribe_semaphore(loop, s, MivoEventLoopEventIn, cb, nullptr);
             // The direction differs from the first call, so it is the object itself that may be
             // subscribed only once.
             mivo_event_loop_subscribe_semaphore(loop, s, MivoEventLoopEventOut, cb, nullptr);
         }},
        {"a null callback",
         [](MivoEventLoop* loop) {
             mivo_event_loop_subscribe_semaphore(loop, mivo_semaphore_alloc(1, 0),
                                                 MivoEventLoopEventIn, nullptr, nullptr);
         }},
        {"unsubscribing what is not subscribed",
         [](MivoEventLoop* loop) {
             mivo_event_loop_unsubscribe(loop, mivo_semaphore_alloc(1, 0));
         }},
        {"a request after free",
         [](MivoEventLoop* loop) {
             MivoEventLoopTimer* t = mivo_event_loop_timer_alloc(
                 loop, [](void*) {}, MivoEventLoopTimerTypeOnce, nullptr);
             mivo_event_loop_timer_free(t);
             // The timer was given up one line earlier, in the same step, so the start is refused
             // even before the loop has had a pass to carry out the free.
             mivo_event_loop_timer_start(t, 5);
         }},
        {"a tick without interval",
         [](MivoEventLoop* loop) {
             mivo_event_loop_tick_set(
                 loop, 0, [](void*) {}, nullptr);
         }},
        {"freeing a running loop", [](MivoEventLoop* loop) { mivo_event_loop_free(loop); }},
        {"a bad timer type",
         [](MivoEventLoop* loop) {
             // The cast produces a value that is neither Once nor Periodic.
             mivo_event_loop_timer_alloc(
                 loop, [](void*) {}, static_cast<MivoEventLoopTimerType>(2), nullptr);
         }},
    };
    for(const auto& [name, misuse] : cases) {
        EXPECT_EXIT(halt_in_loop_thread(misuse), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                    "mivo_check failed")
            << name;
    }
}

TEST_F(EventLoopDeathTest, UnknownDirectionsHaltWithFatalError) {
    // These cases end with another message than the failed checks above, so they are kept in a
    // table of their own.
    const std::vector<std::pair<const char*, LoopThread::Step>> cases = {
        {"no direction",
         [](MivoEventLoop* loop) {
             // The edge flag alone names neither In nor Out.
             mivo_event_loop_subscribe_semaphore(
                 loop, mivo_semaphore_alloc(1, 0), MivoEventLoopEventFlagEdge, [](void*, void*) {},
                 nullptr);
         }},
        {"both directions",
         [](MivoEventLoop* loop) {
             mivo_event_loop_subscribe_semaphore(
                 loop, mivo_semaphore_alloc(1, 0), MivoEventLoopEventMask, [](void*, void*) {},
                 nullptr);
         }},
        {"a level subscription with Once",
         [](MivoEventLoop* loop) {
             // Once is accepted together with the edge flag, as the edge-once test shows, but not
             // without it. The semaphore starts with a unit, so the level is ready at once.
             mivo_event_loop_subscribe_semaphore(
                 loop, mivo_semaphore_alloc(1, 1),
                 static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | MivoEventLoopEventFlagOnce),
                 [](void*, void*) {}, nullptr);
         }},
    };
    for(const auto& [name, misuse] : cases) {
        EXPECT_EXIT(halt_in_loop_thread(misuse), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                    "Fatal Error")
            << name;
    }
}

TEST_F(EventLoopDeathTest, OwnerOnlyCallsHaltInAnotherThread) {
    // Runs the call in the test thread on a loop that belongs to another thread.
    auto from_test_thread = [](std::function<void(MivoEventLoop*)> call) {
        loop_test::env_start(kStartTick);
        static LoopThread thread;
        thread.start();
        call(thread.loop());
    };
    EXPECT_EXIT(from_test_thread([](MivoEventLoop* loop) {
                    mivo_event_loop_pend_callback(
                        loop, [](void*) {}, nullptr);
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    EXPECT_EXIT(from_test_thread([](MivoEventLoop* loop) {
                    mivo_event_loop_subscribe_semaphore(
                        loop, mivo_semaphore_alloc(1, 0), MivoEventLoopEventIn, [](void*, void*) {},
                        nullptr);
                }),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    // A loop belongs to a MivoThread.
    EXPECT_EXIT(
        {
            loop_test::env_start(kStartTick);
            mivo_event_loop_alloc();
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
}

// Leaves a message in a subscribed queue when the run ends. No teardown is given, so the thread
// reaches mivo_event_loop_free with the subscription still in place.
void free_with_an_item_waiting() {
    MivoMessageQueue* queue = mivo_message_queue_alloc(2, sizeof(uint32_t));
    static Journal journal;
    static QueueReader reader{"A", &journal};
    // Never deleted, since the process is meant to end while the thread is in use.
    LoopThread* thread = new LoopThread([queue](MivoEventLoop* loop) {
        mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn, take_one,
                                                &reader);
    });
    thread->start();
    MivoSemaphore* blocker = mivo_semaphore_alloc(1, 0);
    thread->post_async(
        [blocker](MivoEventLoop*) { mivo_semaphore_acquire(blocker, MivoWaitForever); });
    // The loop has to be blocked before the put, or it would serve the message and leave nothing
    // waiting.
    host_kernel_settle();
    uint32_t message = 1;
    mivo_message_queue_put(queue, &message, 0);
    // The stop is requested before the release, so the loop ends its run without serving the
    // message.
    mivo_event_loop_stop(thread->loop());
    mivo_semaphore_release(blocker);
    settle_until([] { return false; });
}

void free_with_a_timer_left() {
    LoopThread* thread = new LoopThread([](MivoEventLoop* loop) {
        // The timer is never started and its pointer is dropped: merely being allocated is enough
        // to make the free halt.
        mivo_event_loop_timer_alloc(
            loop, [](void*) {}, MivoEventLoopTimerTypeOnce, nullptr);
    });
    thread->start();
    // Ends the run, after which the thread frees the loop with the timer still registered.
    mivo_event_loop_stop(thread->loop());
    settle_until([] { return false; });
}

TEST_F(EventLoopDeathTest, FreeHaltsWhileItemsWaitOrTimersRemain) {
    // Stopped with an item still waiting: the free halts.
    EXPECT_EXIT(free_with_an_item_waiting(), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
    // A timer never freed: the free halts.
    EXPECT_EXIT(free_with_a_timer_left(), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
}

} // namespace
