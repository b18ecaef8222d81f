// The Matter service on its own thread, on the controllable clock, over a
// stand-in for the link that records what is sent on channel 8 and lets the
// test deliver the co-processor's frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "wait_until.h"
#include "host_kernel.h"
#include "matter_i.h"
#include "mivo_core_test.h"
#include "service_thread.h"

namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// What the link saw; one instance per process, emptied for each case.
struct LinkStandIn {
    // Guards the records below, which the service's thread fills while the test's thread reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> sent;
    IntercomRxCallback callback = nullptr;
    void* context = nullptr;
    std::vector<unsigned> channels;
    // Created on first request and kept for the whole process, so services of later cases
    // subscribe to the same hub.
    MivoPubSub* pubsub = nullptr; // the link's hub
    bool in_sync = true;          // when the service starts
};

LinkStandIn& link() {
    static LinkStandIn instance;
    return instance;
}

} // namespace

// Defined with the link's own C signature, so the service under test calls this one. It copies the
// bytes, since the caller's buffer need not outlive the call, and reports the full size as sent.
extern "C" size_t intercom_tx(Intercom* intercom, IntercomChannel channel, const uint8_t* data,
                              size_t size, uint32_t timeout) {
    (void)intercom;
    (void)timeout;
    std::lock_guard lock(link().mutex);
    link().channels.push_back(channel);
    link().sent.emplace_back(data, data + size);
    link().changed.notify_all();
    return size;
}

extern "C" MivoPubSub* intercom_get_pubsub(Intercom* intercom) {
    (void)intercom;
    std::lock_guard lock(link().mutex);
    if(link().pubsub == nullptr)
        link().pubsub = mivo_pubsub_alloc();
    return link().pubsub;
}

extern "C" bool intercom_is_in_sync(Intercom* intercom) {
    (void)intercom;
    std::lock_guard lock(link().mutex);
    return link().in_sync;
}

// Only the Matter channel's callback is kept; a registration for another channel must not
// overwrite it.
extern "C" void intercom_set_rx_callback(Intercom* intercom, IntercomChannel channel,
                                         IntercomRxCallback callback, void* context) {
    (void)intercom;
    if(channel != IntercomChannelMatter)
        return;
    std::lock_guard lock(link().mutex);
    link().callback = callback;
    link().context = context;
}

namespace {

// Builds a full-size frame: type in byte 0, body from byte 1, zeros to the end. frame(0, {1}) is
// 0, 1 and then 282 zeros, 284 bytes in all. The body must fit in MATTER_FRAME_SIZE - 1 bytes, as
// nothing here checks it.
Bytes frame(uint8_t type, Bytes body = {}) {
    Bytes bytes(MATTER_FRAME_SIZE, 0);
    bytes[0] = type;
    std::copy(body.begin(), body.end(), bytes.begin() + 1);
    return bytes;
}

// The QR text starts the body and the manual code follows at the fixed offset MATTER_QR_CODE_SIZE,
// however short the QR text is. The zeros left between them end the strings.
Bytes codes(const std::string& qr, const std::string& manual) {
    Bytes body(MATTER_FRAME_SIZE - 1, 0);
    std::memcpy(body.data(), qr.data(), qr.size());
    std::memcpy(body.data() + MATTER_QR_CODE_SIZE, manual.data(), manual.size());
    return frame(MatterIntercomFrameTypePairingCodes, body);
}

// A flat copy of a MatterEvent, comparable with ==, so that whole event lists can be checked at
// once.
struct Event {
    uint8_t type;
    uint8_t value;
    bool operator==(const Event&) const = default;
};

class MatterTest : public mivo_test::CoreClockTest {
  protected:
    // Order matters: the controllable clock first, then the link's record and the emptied logs,
    // and only then the service, so whatever it does while starting is recorded for this case.
    void SetUp() override {
        CoreClockTest::SetUp();
        static int dummy_link;
        if(!mivo_record_exists(RECORD_INTERCOM))
            mivo_record_create(RECORD_INTERCOM, &dummy_link);
        {
            std::lock_guard lock(link().mutex);
            link().sent.clear();
            link().channels.clear();
        }
        matter_ =
            service_.start({"MatterSrv", 16384, "matter", true}, matter_srv_alloc, matter_srv_free);
        subscription_ = mivo_pubsub_subscribe(matter_get_pubsub(matter_), on_event, this);
    }

    void TearDown() override {
        if(matter_ != nullptr) {
            // The hub is reached through the service, so the subscription has to go while the
            // service still exists.
            mivo_pubsub_unsubscribe(matter_get_pubsub(matter_), subscription_);
            service_.stop();
        }
        CoreClockTest::TearDown();
    }

    static void on_event(void* message, void* context) {
        auto* self = static_cast<MatterTest*>(context);
        const MatterEvent* event = static_cast<const MatterEvent*>(message);
        std::lock_guard lock(self->events_mutex_);
        // The type decides which member of the event carries the value: the switch state for a
        // switch event, the commissioning status otherwise.
        self->events_.push_back({event->type, event->type == MatterEventTypeSwitchState
                                                  ? static_cast<uint8_t>(event->switch_state.value)
                                                  : event->commissioning.status});
    }

    std::vector<Event> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    // As the link does once it synchronised (again), from its own thread.
    void link_synchronised() {
        mivo_test::run_in_thread([] {
            IntercomEvent event = {};
            event.type = IntercomEventTypeSyncStateChanged;
            event.is_in_sync = true;
            mivo_pubsub_publish(intercom_get_pubsub(nullptr), &event);
            return 0;
        });
    }

    // Also serves as a round trip: once it has answered, frames delivered before it have been
    // handled.
    bool commissioned() {
        bool value = false;
        mivo_test::run_in_thread([&] {
            value = matter_is_commissioned(matter_);
            return 0;
        });
        return value;
    }

    // As the link's receive thread would.
    void deliver(const Bytes& bytes) {
        // Runs the callback registered by the service on the calling thread, so a service must
        // have been started before.
        link().callback(bytes.data(), bytes.size(), link().context);
    }

    std::vector<Bytes> sent() {
        std::lock_guard lock(link().mutex);
        return link().sent;
    }

    /** Waits (generously, without moving the clock) for the count of frames
     *  sent, then until the service blocks again. */
    bool wait_sent(size_t count) {
        {
            // The count is the total since SetUp, not the number of new frames. The lock ends with
            // this block, because the service may need the same mutex to send while
            // host_kernel_settle() lets it run on.
            std::unique_lock lock(link().mutex);
            if(!link().changed.wait_for(lock, mivo_test::case_limit,
                                        [&] { return link().sent.size() >= count; }))
                return false;
        }
        // The service goes on to its wait, whose deadline starts from the
        // clock as it finds it: it must be there before the test moves the clock.
        host_kernel_settle();
        return true;
    }

    /** A round trip through the service: everything delivered before is handled. */
    bool switch_state() {
        bool state = false;
        mivo_test::run_in_thread([&] {
            state = matter_get_switch_state(matter_);
            return 0;
        });
        return state;
    }

    /** A commission request on a thread of its own; its join does not move
     *  the clock, the test does. */
    class Commission {
      public:
        // The thread starts inside the constructor and works on this very object, so the object
        // must not move. The flags have their initial values by then, as member initialisers run
        // before the constructor's body.
        explicit Commission(MatterSrv* matter) : matter_(matter) {
            thread_ = mivo_thread_alloc_ex("Commission", 16384, body, this);
            mivo_thread_start(thread_);
        }
        /** Waits (generously, without moving the clock) for the answer, then
         *  joins, which lets the clock run. */
        void join() {
            mivo_test::wait_until([this] { return done_.load(); });
            ASSERT_TRUE(done_) << "the request was never answered";
            mivo_test::join(thread_);
            mivo_thread_free(thread_);
            thread_ = nullptr;
        }
        ~Commission() {
            // Lets a case that ends early still wait for its thread, which would otherwise write
            // into a destroyed object.
            if(thread_ != nullptr)
                join();
        }
        Commission(const Commission&) = delete;
        Commission& operator=(const Commission&) = delete;
        // Neither of the answers the cases expect, 900 and 0, so reading 12345 shows that the
        // request hasn't returned yet.
        std::atomic<size_t> window_{12345};
        std::atomic<bool> done_{false};
        std::string qr_, manual_;

      private:
        static int32_t body(void* context) {
            auto* self = static_cast<Commission*>(context);
            // Filled beforehand so that the timeout case can tell a cleared string from an
            // untouched one.
            MivoString* qr = mivo_string_alloc_set_str("stale");
            MivoString* manual = mivo_string_alloc_set_str("stale");
            const size_t window = matter_enable_commissioning(self->matter_, qr, manual);
            self->qr_ = mivo_string_get_cstr(qr);
            self->manual_ = mivo_string_get_cstr(manual);
            mivo_string_free(qr);
            mivo_string_free(manual);
            self->window_ = window;
            // Set last: a reader that sees done_ also sees the strings, which are plain members,
            // and the window.
            self->done_ = true;
            return 0;
        }
        MatterSrv* matter_;
        MivoThread* thread_;
    };

    mivo_test::ServiceThread<MatterSrv> service_;
    MatterSrv* matter_ = nullptr;
    MivoPubSubSubscription* subscription_ = nullptr;
    std::mutex events_mutex_;
    std::vector<Event> events_;
};

TEST_F(MatterTest, EachRequestPutsOneFrameOnChannel8AndPublishesNothing) {
    struct Case {
        std::function<void(MatterSrv*)> call;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {[](MatterSrv* m) { matter_set_switch_state(m, true); }, frame(0, {1})},
        {[](MatterSrv* m) { matter_set_switch_state(m, false); }, frame(0, {0})},
        {[](MatterSrv* m) { matter_set_switch_startup_mode(m, MatterSwitchStartupModeOff); },
         frame(1, {0})},
        {[](MatterSrv* m) { matter_set_switch_startup_mode(m, MatterSwitchStartupModeToggle); },
         frame(1, {2})},
        {[](MatterSrv* m) { matter_set_switch_startup_mode(m, MatterSwitchStartupModeLast); },
         frame(1, {3})},
        {[](MatterSrv* m) { matter_factory_reset(m); }, frame(2)},
    };
    size_t count = 0;
    for(const Case& c : cases) {
        mivo_test::run_in_thread([&] {
            c.call(matter_);
            return 0;
        });
        count++;
        // Waiting after each request makes back() the frame of this case and not of an earlier
        // one.
        ASSERT_TRUE(wait_sent(count));
        EXPECT_EQ(sent().back(), c.expected) << "case " << count;
        // The size is written out, so a change of MATTER_FRAME_SIZE shows up here although frame()
        // would follow it.
        EXPECT_EQ(sent().back().size(), 284U);
    }
    EXPECT_EQ(sent().size(), cases.size());
    EXPECT_THAT(link().channels, ::testing::Each(8U));
    EXPECT_TRUE(events().empty());
}

// A co-processor that restarted (reset line, bootloader session, its own
// boot) lost the switch, its start-up mode and the fabric count it reported;
// the link synchronises again after each.
TEST_F(MatterTest, ARestartedCoprocessorIsToldTheSwitchAndStartupModeAgain) {
    struct Case {
        const char* name;
        std::function<void(MatterSrv*)> setup;
        std::vector<Bytes> again;
    };
    // The cases share one service and build on each other. "nothing set" has to come first, as it
    // expects no start-up frame, and one is repeated once a mode has been chosen. The switch frame
    // leads even where the setup chose the mode first.
    const std::vector<Case> cases = {
        {"nothing set", [](MatterSrv*) {}, {frame(0, {0})}},
        {"switch on", [](MatterSrv* m) { matter_set_switch_state(m, true); }, {frame(0, {1})}},
        {"switch on, start-up toggle",
         [](MatterSrv* m) {
             matter_set_switch_startup_mode(m, MatterSwitchStartupModeToggle);
             matter_set_switch_state(m, true);
         },
         {frame(0, {1}), frame(1, {2})}},
        {"switch off, start-up on",
         [](MatterSrv* m) {
             matter_set_switch_state(m, true);
             matter_set_switch_startup_mode(m, MatterSwitchStartupModeOn);
             matter_set_switch_state(m, false);
         },
         {frame(0, {0}), frame(1, {1})}},
    };
    for(const Case& c : cases) {
        mivo_test::run_in_thread([&] {
            c.setup(matter_);
            return 0;
        });
        deliver(frame(MatterIntercomFrameTypeFabricCountUpdate, {2}));
        // Besides checking the count, this round trip sees to it that the setup's own frames are
        // out before they are counted below.
        ASSERT_TRUE(commissioned()) << c.name;
        // Separates the setup's frames from the repeated ones. In the last case ten frames have
        // gone out by here, three of them from its setup, and the wait is for twelve.
        const size_t before = sent().size();
        link_synchronised();
        ASSERT_TRUE(wait_sent(before + c.again.size())) << c.name;
        EXPECT_FALSE(commissioned()) << c.name << ": no count from the new run yet";
        const std::vector<Bytes> all = sent();
        EXPECT_EQ(std::vector<Bytes>(all.begin() + long(before), all.end()), c.again) << c.name;
        // Until the co-processor reports again.
        deliver(frame(MatterIntercomFrameTypeFabricCountUpdate, {1}));
        EXPECT_TRUE(commissioned()) << c.name;
    }
    EXPECT_TRUE(events().empty());
}

// No count of zero is delivered after the reset, so the service itself must have dropped the 3 it
// held.
TEST_F(MatterTest, AFactoryResetLeavesNoFabric) {
    deliver(frame(MatterIntercomFrameTypeFabricCountUpdate, {3}));
    ASSERT_TRUE(commissioned());
    mivo_test::run_in_thread([&] {
        matter_factory_reset(matter_);
        return 0;
    });
    EXPECT_FALSE(commissioned());
}

class MatterBeforeTheLinkTest : public MatterTest {
  protected:
    void SetUp() override {
        // Must precede the base SetUp, which starts the service and doesn't touch this flag.
        link().in_sync = false;
        MatterTest::SetUp();
    }
};

// Started before the link's first synchronisation, the service has told the
// co-processor nothing yet, and what it reports then is the count to keep.
TEST_F(MatterBeforeTheLinkTest, TheFirstSynchronisationIsNoRestart) {
    link_synchronised();
    deliver(frame(MatterIntercomFrameTypeFabricCountUpdate, {2}));
    EXPECT_TRUE(commissioned());
    // Checked after commissioned(), whose round trip gives the service the chance to send
    // something if it were going to.
    EXPECT_TRUE(sent().empty());
    // The second synchronisation does count as a restart: the switch is sent again and the
    // reported count of 2 is forgotten.
    link_synchronised();
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(sent()[0], frame(0, {0}));
    EXPECT_FALSE(commissioned());
}

TEST_F(MatterTest, SwitchStateIsCachedFromBothSidesAndOnlyTheControllersPublishes) {
    EXPECT_FALSE(switch_state());
    mivo_test::run_in_thread([&] {
        matter_set_switch_state(matter_, true);
        return 0;
    });
    EXPECT_TRUE(switch_state());
    deliver(frame(MatterIntercomFrameTypeSwitchState, {0}));
    EXPECT_FALSE(switch_state());
    deliver(frame(MatterIntercomFrameTypeSwitchState, {1}));
    EXPECT_TRUE(switch_state());
    // Just the two delivered frames appear. The local change to on, made before them, altered the
    // cached state without an event.
    EXPECT_THAT(events(), ElementsAre(Event{0, 0}, Event{0, 1}));
}

TEST_F(MatterTest, FramesFromTheCoprocessor) {
    EXPECT_FALSE(commissioned()) << "no count reported yet";
    struct Case {
        Bytes frame;
        bool commissioned;
        std::vector<Event> events;
    };
    // Events are never cleared between rows, so each row lists all events so far, and a row that
    // must be ignored repeats the list before it. The fabric count likewise persists: the status
    // rows after a count of 2 still expect true. The 283 and 285 byte rows miss the frame size by
    // one on either side.
    const std::vector<Case> cases = {
        {frame(MatterIntercomFrameTypeFabricCountUpdate, {2}), true, {}},
        {frame(MatterIntercomFrameTypeCommissionStatus, {0}), true, {{1, 0}}},
        {frame(MatterIntercomFrameTypeCommissionStatus, {1}), true, {{1, 0}, {1, 1}}},
        {frame(MatterIntercomFrameTypeFabricCountUpdate, {0}), false, {{1, 0}, {1, 1}}},
        {frame(MatterIntercomFrameTypeCommissionStatus, {2}), false, {{1, 0}, {1, 1}, {1, 2}}},
        // Nobody asked for these, or they break the channel's contract.
        {codes("MT:X", "123"), false, {{1, 0}, {1, 1}, {1, 2}}},
        {frame(9, {1}), false, {{1, 0}, {1, 1}, {1, 2}}},
        {Bytes(283, 6), false, {{1, 0}, {1, 1}, {1, 2}}},
        {Bytes(285, 6), false, {{1, 0}, {1, 1}, {1, 2}}},
        {Bytes{}, false, {{1, 0}, {1, 1}, {1, 2}}},
    };
    size_t index = 0;
    for(const Case& c : cases) {
        deliver(c.frame);
        EXPECT_EQ(commissioned(), c.commissioned) << "case " << index;
        EXPECT_EQ(events(), c.events) << "case " << index;
        index++;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(MatterTest, CommissionAnsweredAfter300msGivesTheWindowAndTheCodes) {
    Commission commission(matter_);
    // Seeing the request on the link also means the service has settled into its wait, so the 300
    // ms below fall within its 1000 ms limit.
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(sent()[0], frame(MatterIntercomFrameTypeCommission));
    host_kernel_clock_advance(300);
    host_kernel_settle();
    deliver(codes("MT:Y.K9042C00KA0648G00", "34970112332"));
    commission.join();
    EXPECT_EQ(commission.window_, 900U);
    EXPECT_EQ(commission.qr_, "MT:Y.K9042C00KA0648G00");
    EXPECT_EQ(commission.manual_, "34970112332");
}

TEST_F(MatterTest, CodesFillingTheirWholeFieldsAreCutInsideThem) {
    Commission commission(matter_);
    ASSERT_TRUE(wait_sent(1));
    Bytes full = frame(MatterIntercomFrameTypePairingCodes);
    // No zero byte is left in the body to end either code. Of the 283 bytes, 255 and 26 are
    // expected back, 281 together: each field gives up its last byte, and the QR text doesn't run
    // on into the manual code.
    std::fill(full.begin() + 1, full.end(), 'A');
    deliver(full);
    commission.join();
    EXPECT_EQ(commission.window_, 900U);
    EXPECT_EQ(commission.qr_, std::string(255, 'A'));
    EXPECT_EQ(commission.manual_, std::string(26, 'A'));
}

TEST_F(MatterTest, CommissionWithoutAnswerTimesOutAfter1000ms) {
    mivo_test::LogCapture log;
    Commission commission(matter_);
    ASSERT_TRUE(wait_sent(1));
    // Stops one millisecond short of the limit, so a deadline that fires early is caught; the
    // single millisecond that follows must then end the wait.
    host_kernel_clock_advance(999);
    host_kernel_settle();
    EXPECT_EQ(commission.window_, 12345U) << "still waiting";
    host_kernel_clock_advance(1);
    commission.join();
    EXPECT_EQ(commission.window_, 0U);
    EXPECT_EQ(commission.qr_, "");
    EXPECT_EQ(commission.manual_, "");
    EXPECT_THAT(log.text(), ::testing::HasSubstr("Commissioning response timeout"));
}

TEST_F(MatterTest, FramesArrivingDuringTheWaitAreHandledAfterItInArrivalOrder) {
    struct Case {
        bool answered;
    };
    // Both ways out of the wait, by answer and by timeout, must release the frames held back. The
    // two rounds share a service, so events are cleared and the sent frames are counted from where
    // the last round left off.
    for(const Case c : {Case{true}, Case{false}}) {
        {
            std::lock_guard lock(events_mutex_);
            events_.clear();
        }
        const size_t before = sent().size();
        Commission commission(matter_);
        ASSERT_TRUE(wait_sent(before + 1));
        deliver(frame(MatterIntercomFrameTypeSwitchState, {1}));
        deliver(frame(MatterIntercomFrameTypeCommissionStatus, {0}));
        deliver(frame(MatterIntercomFrameTypeSwitchState, {0}));
        // Gives the service time to take the three frames, so the empty list below means they were
        // put aside, not that they were still on their way.
        host_kernel_settle();
        EXPECT_TRUE(events().empty()) << "nothing is handled while the request waits";
        if(c.answered)
            deliver(codes("MT:1", "1"));
        else
            host_kernel_clock_advance(1000);
        commission.join();
        EXPECT_EQ(commission.window_, c.answered ? 900U : 0U);
        // Asked before the events are read: the round trip makes sure that the frames held back
        // have been handled by then.
        EXPECT_FALSE(switch_state()) << "on then off ends off";
        EXPECT_THAT(events(), ElementsAre(Event{0, 1}, Event{1, 0}, Event{0, 0}));
    }
}

TEST_F(MatterTest, ManyFramesDuringTheWaitKeepTheirOrder) {
    Commission commission(matter_);
    ASSERT_TRUE(wait_sent(1));
    std::vector<Event> expected;
    // Twenty frames are far more than the four that the full-queue case below finds room for, so
    // the service has to store them itself while it waits. The values alternate from 0, and the
    // last, for i = 19, is 1, which is why the switch ends on.
    for(uint8_t i = 0; i < 20; i++) {
        deliver(frame(MatterIntercomFrameTypeSwitchState, {static_cast<uint8_t>(i & 1)}));
        expected.push_back({0, static_cast<uint8_t>(i & 1)});
        // Let the service take each one so that none is dropped for room.
        host_kernel_settle();
    }
    deliver(codes("MT:1", "1"));
    commission.join();
    EXPECT_EQ(commission.window_, 900U);
    EXPECT_TRUE(switch_state());
    EXPECT_EQ(events(), expected);
}

TEST_F(MatterTest, LatePairingCodesAreNotTakenByTheNextCommission) {
    {
        Commission first(matter_);
        ASSERT_TRUE(wait_sent(1));
        // Runs the first request into its timeout, so the codes delivered later belong to nobody.
        host_kernel_clock_advance(1000);
        first.join();
        EXPECT_EQ(first.window_, 0U);
    }
    // The late answer is still queued when the next request comes.
    ASSERT_TRUE(service_.hold());
    // With the service held, these codes are queued ahead of the second request, which is the
    // order that could let it take a stale answer.
    deliver(codes("MT:LATE", "999"));
    Commission second(matter_);
    // The request is queued once the caller's thread blocks on it.
    host_kernel_settle();
    service_.release();
    // The second request must send its own frame and start a full wait. That it ends with window 0
    // and an empty code shows that the queued codes were discarded.
    ASSERT_TRUE(wait_sent(2));
    EXPECT_EQ(sent()[1], frame(MatterIntercomFrameTypeCommission));
    host_kernel_clock_advance(1000);
    second.join();
    EXPECT_EQ(second.window_, 0U);
    EXPECT_EQ(second.qr_, "");
}

TEST_F(MatterTest, AFullFrameQueueDropsWithoutStopping) {
    mivo_test::LogCapture log;
    // While held, the service empties nothing, so the queue fills up. The six statuses are 0, 1,
    // 2, 0, 1, 2, and the first four come through: a full queue turns away the newest frames and
    // keeps the oldest.
    ASSERT_TRUE(service_.hold());
    for(int i = 0; i < 6; i++)
        deliver(frame(MatterIntercomFrameTypeCommissionStatus, {static_cast<uint8_t>(i % 3)}));
    service_.release();
    // Its result doesn't matter; the round trip ensures the queued frames are handled before the
    // events are read.
    switch_state();
    EXPECT_THAT(events(), ElementsAre(Event{1, 0}, Event{1, 1}, Event{1, 2}, Event{1, 0}));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("Frame queue full"));
}

TEST_F(MatterTest, StartupModeAboveLastHalts) {
    // The statement runs in a child process, so the halt leaves this process and its service
    // running for TearDown().
    EXPECT_DEATH(matter_set_switch_startup_mode(matter_, MatterSwitchStartupModeMAX),
                 "mivo_check failed");
}

} // namespace
