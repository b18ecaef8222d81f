// Record registry, publish/subscribe hubs and state cells.
#include "loop_test_env.h"

#include "core/pubsub.h"
#include "core/record.h"
#include "core/scoped.h"
#include "core/state.h"

#include <type_traits>

#include <gmock/gmock.h>

using loop_test::advance;
using loop_test::Journal;
using loop_test::settle_until;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

class RecordTest : public testing::Test {
  protected:
    // Runs before each test, so the tests find the environment started.
    void SetUp() override {
        loop_test::env_start();
    }
};

/** An opener in a thread of its own. */
class Opener {
  public:
    // The thread starts within the initializer list. `worker_` is therefore declared last:
    // `result_` exists before the thread can write it and outlives `worker_` on destruction. Only
    // the pointer to the name is kept, so the name must outlive the thread.
    explicit Opener(const char* name)
        : worker_([this, name] { result_ = mivo_record_open(name); }) {}
    // Needed beside result(), because a null result can mean either that the open is still waiting
    // or that the record carries no data.
    bool done() const {
        return worker_.done();
    }
    void* result() const {
        return result_.load();
    }

  private:
    std::atomic<void*> result_{nullptr};
    loop_test::Worker worker_;
};

TEST_F(RecordTest, OpenBeforeCreateBlocksUntilCreateAndEveryOpenerGetsThePointer) {
    int object = 42;
    Opener first("gui");
    Opener second("gui");
    // Lets both threads reach their wait first; otherwise "not done" could merely mean that they
    // had not started.
    host_kernel_settle();
    advance(100);
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    // A name that only has waiting openers exists.
    EXPECT_TRUE(mivo_record_exists("gui"));

    mivo_record_create("gui", &object);
    // One create has to release every waiter, not just the first.
    ASSERT_TRUE(settle_until([&] { return first.done() && second.done(); }));
    EXPECT_EQ(first.result(), &object);
    EXPECT_EQ(second.result(), &object);

    // Both count as holders until they close.
    EXPECT_FALSE(mivo_record_destroy("gui"));
    // Holders are a count and not tied to a thread: the test thread closes for both openers. The
    // count goes 2, 1, 0, and destroy succeeds only at 0.
    mivo_record_close("gui");
    EXPECT_FALSE(mivo_record_destroy("gui"));
    mivo_record_close("gui");
    EXPECT_TRUE(mivo_record_destroy("gui"));
    EXPECT_FALSE(mivo_record_exists("gui"));
}

TEST_F(RecordTest, DestroyIsRefusedWhileHeldAndANameCanBeCreatedAgain) {
    int first = 1, second = 2;
    EXPECT_FALSE(mivo_record_exists("storage"));
    mivo_record_create("storage", &first);
    EXPECT_TRUE(mivo_record_exists("storage"));
    EXPECT_EQ(mivo_record_open("storage"), &first);
    // A refused destroy changes nothing: the record still exists and can be closed normally.
    EXPECT_FALSE(mivo_record_destroy("storage"));
    EXPECT_TRUE(mivo_record_exists("storage"));
    mivo_record_close("storage");
    EXPECT_TRUE(mivo_record_destroy("storage"));
    EXPECT_FALSE(mivo_record_exists("storage"));

    // Created with another object, so that a pointer left over from the first life of the name
    // would be noticed.
    mivo_record_create("storage", &second);
    EXPECT_EQ(mivo_record_open("storage"), &second);
    mivo_record_close("storage");
    EXPECT_TRUE(mivo_record_destroy("storage"));
}

TEST_F(RecordTest, NamesAreComparedByContent) {
    int object = 3;
    mivo_record_create("loader", &object);
    // An array has an address of its own, so a registry that compared pointers would not find the
    // record and the open would block.
    char other_copy[] = "loader";
    EXPECT_EQ(mivo_record_open(other_copy), &object);
    mivo_record_close("loader");
    EXPECT_TRUE(mivo_record_destroy(other_copy));
}

TEST_F(RecordTest, ARecordWithoutDataTellsItsServiceIsUp) {
    Opener opener("network");
    host_kernel_settle();
    EXPECT_FALSE(opener.done());
    mivo_record_create("network", nullptr);
    // Completion is the only signal here, as result() is null before and after the open.
    ASSERT_TRUE(settle_until([&] { return opener.done(); }));
    EXPECT_EQ(opener.result(), nullptr);
    mivo_record_close("network");
}

struct Published {
    int value;
};
// Ties the name to the type. The C functions take the bare name through `.name`.
constexpr mivo::Record<Published> published_record{"published"};

// A record's constant fixes the type it is opened as: asking for another
// type, or opening by a bare name, does not compile.
static_assert(std::is_constructible_v<mivo::OpenRecord<Published>, mivo::Record<Published>>);
static_assert(!std::is_constructible_v<mivo::OpenRecord<int>, mivo::Record<Published>>);
static_assert(!std::is_constructible_v<mivo::OpenRecord<Published>, const char*>);

// The typed opener counts a holder like mivo_record_open and gives it back
// where its scope ends; the plain open and close by constant pair the same.
TEST_F(RecordTest, TypedOpenHoldsTheRecordUntilItsScopeEnds) {
    Published object{7};
    mivo_record_create(published_record.name, &object);
    {
        // The type is deduced from the constant. The inner braces end the holder's life before the
        // plain open below.
        mivo::OpenRecord held(published_record);
        EXPECT_EQ(held.get(), &object);
        EXPECT_FALSE(mivo_record_destroy(published_record.name));
    }
    Published* opened = mivo::record_open(published_record);
    EXPECT_EQ(opened->value, 7);
    EXPECT_FALSE(mivo_record_destroy(published_record.name));
    mivo::record_close(published_record);
    // This also proves that the scoped holder was given back: had it not been, the count would
    // still be 1 after the close and destroy would be refused.
    EXPECT_TRUE(mivo_record_destroy(published_record.name));
}

/** A bounded opener in a thread of its own. */
class TimedOpener {
  public:
    // As in Opener, the thread starts here and the atomics are declared before it. The out
    // parameter goes through a local, since the C function cannot write to an atomic.
    TimedOpener(const char* name, uint32_t timeout_ms)
        : worker_([this, name, timeout_ms] {
              void* data = nullptr;
              opened_ = mivo_record_open_timeout(name, timeout_ms, &data);
              result_ = data;
          }) {}
    bool done() const {
        return worker_.done();
    }
    // Tells a timeout from a record without data, as both leave a null result. Meaningful only
    // once done() is true.
    bool opened() const {
        return opened_.load();
    }
    void* result() const {
        return result_.load();
    }

  private:
    std::atomic<bool> opened_{false};
    std::atomic<void*> result_{nullptr};
    loop_test::Worker worker_;
};

TEST_F(RecordTest, BoundedOpenGivesUpAtItsLimitAndLeavesNoTrace) {
    TimedOpener opener("CANVAS", 1000);
    host_kernel_settle();
    // 900 of 1000 ms keeps the opener waiting; the next 200 bring the total to 1100 and past the
    // limit.
    advance(900);
    EXPECT_FALSE(opener.done());
    EXPECT_TRUE(mivo_record_exists("CANVAS"));
    advance(200);
    ASSERT_TRUE(settle_until([&] { return opener.done(); }));
    EXPECT_FALSE(opener.opened());
    // Nobody waits and nothing was made: the name is free again.
    EXPECT_FALSE(mivo_record_exists("CANVAS"));

    int object = 7;
    mivo_record_create("CANVAS", &object);
    // Succeeds without a close, so the opener that gave up has not been counted as a holder.
    EXPECT_TRUE(mivo_record_destroy("CANVAS"));
}

TEST_F(RecordTest, BoundedOpenTakesARecordMadeWithinItsLimitAndHoldsIt) {
    int object = 5;
    TimedOpener waiting("CANVAS", 5000);
    host_kernel_settle();
    // The record is made after 100 of the 5000 ms, well within the limit.
    advance(100);
    EXPECT_FALSE(waiting.done());
    mivo_record_create("CANVAS", &object);
    ASSERT_TRUE(settle_until([&] { return waiting.done(); }));
    EXPECT_TRUE(waiting.opened());
    EXPECT_EQ(waiting.result(), &object);

    // An existing record is taken at once, also with no time to wait.
    void* data = nullptr;
    EXPECT_TRUE(mivo_record_open_timeout("CANVAS", 0, &data));
    EXPECT_EQ(data, &object);
    // Two holders at this point, the waiting opener and the open with timeout 0, hence the two
    // closes that follow.
    EXPECT_FALSE(mivo_record_destroy("CANVAS"));
    mivo_record_close("CANVAS");
    mivo_record_close("CANVAS");
    EXPECT_TRUE(mivo_record_destroy("CANVAS"));
}

using RecordDeathTest = RecordTest;

// The alias gives the same fixture a suite name ending in DeathTest, which googletest runs ahead
// of other suites. Each statement runs in a child process, so a record made in one is unknown to
// the next and names can be used again.
TEST_F(RecordDeathTest, MisuseHalts) {
    int object = 0;
    // A second create halts, whether the first one published data or not.
    EXPECT_EXIT(
        {
            mivo_record_create("network", nullptr);
            mivo_record_create("network", nullptr);
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    // A record without data counts as created, so data cannot be supplied by a second create.
    EXPECT_EXIT(
        {
            mivo_record_create("network", nullptr);
            mivo_record_create("network", &object);
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    EXPECT_EXIT(
        {
            mivo_record_create("gui", &object);
            mivo_record_create("gui", &object);
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    EXPECT_EXIT(mivo_record_close("unknown"), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
    // Destroying an unknown name halts, while destroying a held record only returns false.
    EXPECT_EXIT(mivo_record_destroy("unknown"), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
    EXPECT_EXIT(mivo_record_open(nullptr), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
    // More closes than opens.
    EXPECT_EXIT(
        {
            mivo_record_create("input", &object);
            mivo_record_close("input");
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
}

// --- Hubs ------------------------------------------------------------------------

struct Subscriber {
    // Serves as context for both hub and state callbacks; the name becomes the prefix of each
    // journal entry. It must stay alive as long as its subscription.
    const char* name;
    Journal* journal;
};

// Every message in these tests is an int, so value 2 for subscriber C is noted as "C2".
void on_message(void* message, void* context) {
    Subscriber* s = static_cast<Subscriber*>(context);
    s->journal->add(std::string(s->name) + std::to_string(*static_cast<int*>(message)));
}

TEST_F(RecordTest, HubCallsTheNewestSubscriberFirstInThePublishersThread) {
    Journal journal;
    Subscriber a{"A", &journal}, b{"B", &journal}, c{"C", &journal};
    MivoPubSub* hub = mivo_pubsub_alloc();
    int message = 1;
    mivo_pubsub_publish(hub, &message); // nobody listens
    MivoPubSubSubscription* sa = mivo_pubsub_subscribe(hub, on_message, &a);
    MivoPubSubSubscription* sb = mivo_pubsub_subscribe(hub, on_message, &b);
    MivoPubSubSubscription* sc = mivo_pubsub_subscribe(hub, on_message, &c);
    message = 2;
    mivo_pubsub_publish(hub, &message);
    // Read directly after publish without letting other threads run: the callbacks have finished
    // by the time publish returns. take() also empties the journal, so each check sees only what
    // is new.
    EXPECT_THAT(journal.take(), ElementsAre("C2", "B2", "A2"));

    // Takes out the middle one of three; the other two must keep their order.
    mivo_pubsub_unsubscribe(hub, sb);
    message = 3;
    mivo_pubsub_publish(hub, &message);
    EXPECT_THAT(journal.take(), ElementsAre("C3", "A3"));

    mivo_pubsub_unsubscribe(hub, sc);
    mivo_pubsub_unsubscribe(hub, sa);
    // The hub outlives its subscribers, and publishing to it is still allowed. It is freed only
    // when no subscription is left.
    mivo_pubsub_publish(hub, &message);
    EXPECT_THAT(journal.take(), IsEmpty());
    mivo_pubsub_free(hub);
}

TEST_F(RecordDeathTest, HubMisuseHalts) {
    EXPECT_EXIT(mivo_pubsub_subscribe(mivo_pubsub_alloc(), nullptr, nullptr),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    // A subscription belongs to the hub that issued it, and handing it to another hub halts. The
    // null context does no harm, because nothing is published.
    EXPECT_EXIT(
        {
            MivoPubSub* one = mivo_pubsub_alloc();
            MivoPubSub* other = mivo_pubsub_alloc();
            MivoPubSubSubscription* s = mivo_pubsub_subscribe(one, on_message, nullptr);
            mivo_pubsub_unsubscribe(other, s);
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    EXPECT_EXIT(mivo_pubsub_publish(nullptr, nullptr),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
}

// --- State cells -------------------------------------------------------------------

struct Pair {
    uint32_t a;
    uint32_t b;
};

// Writes the pair as "a,b" behind the name, so subscriber "1:" with 5 and 6 gives "1:5,6".
void on_state(const void* value, void* context) {
    Subscriber* s = static_cast<Subscriber*>(context);
    const Pair* pair = static_cast<const Pair*>(value);
    s->journal->add(std::string(s->name) + std::to_string(pair->a) + "," + std::to_string(pair->b));
}

TEST_F(RecordTest, StateSubscriberSeesTheValueAtSubscribeThenEveryChangeOldestFirst) {
    Journal journal;
    Subscriber first{"1:", &journal}, second{"2:", &journal};
    MivoState* state = mivo_state_alloc(sizeof(Pair));

    // Subscribing calls the callback at once with the current value, before any set.
    MivoStateSub* s1 = mivo_state_subscribe(state, on_state, &first);
    EXPECT_THAT(journal.take(), ElementsAre("1:0,0")); // a fresh cell is zero

    Pair value{5, 6};
    mivo_state_set(state, &value);
    MivoStateSub* s2 = mivo_state_subscribe(state, on_state, &second);
    // Two separate events: the set reached only the first subscriber, then the second got the
    // value on subscribing. The first is not called again for that.
    EXPECT_THAT(journal.take(), ElementsAre("1:5,6", "2:5,6"));

    // Changed in place: the subscribers run at release.
    Pair* in_place = static_cast<Pair*>(mivo_state_acquire(state));
    // Writes into the cell itself. The other field keeps its 5, so release reports 5,9 and not a
    // fresh pair.
    in_place->b = 9;
    EXPECT_THAT(journal.take(), IsEmpty());
    mivo_state_release(state);
    // Oldest first, the reverse of the hub's order.
    EXPECT_THAT(journal.take(), ElementsAre("1:5,9", "2:5,9"));

    Pair read{};
    mivo_state_get(state, &read);
    EXPECT_EQ(read.a, 5u);
    EXPECT_EQ(read.b, 9u);

    // Takes only the subscription, whereas a hub's unsubscribe needs the hub as well.
    mivo_state_unsubscribe(s1);
    value = {1, 2};
    mivo_state_set(state, &value);
    EXPECT_THAT(journal.take(), ElementsAre("2:1,2"));
    mivo_state_unsubscribe(s2);
    mivo_state_free(state);
}

TEST_F(RecordTest, StateLockHeldJustUnderTheLimitIsWaitedFor) {
    MivoState* state = mivo_state_alloc(sizeof(uint32_t));
    std::atomic<bool> got{false};
    ASSERT_NE(mivo_state_acquire(state), nullptr);
    loop_test::Worker reader([&] {
        // Starts at 1 so that reading 0 proves that get really wrote the fresh cell's value.
        uint32_t value = 1;
        mivo_state_get(state, &value);
        got = value == 0;
    });
    // One millisecond short of the limit: the reader must still be waiting, neither served nor
    // halted.
    advance(MIVO_STATE_LOCK_TIMEOUT_MS - 1);
    EXPECT_FALSE(got.load());
    mivo_state_release(state);
    // The flag is checked only after the reader has ended; right after the release it might not be
    // set yet.
    reader.wait();
    EXPECT_TRUE(got.load());
}

// Body of a halt case. The lock is never released, so the reader's get runs into the limit and
// halts the process from its own thread.
void hold_state_past_the_limit() {
    MivoState* state = mivo_state_alloc(sizeof(uint32_t));
    mivo_state_acquire(state);
    loop_test::Worker reader([state] {
        uint32_t value = 0;
        mivo_state_get(state, &value);
    });
    advance(MIVO_STATE_LOCK_TIMEOUT_MS);
    // The condition is never true; the call only gives the reader time to reach its halt. If that
    // fails to happen, the function returns and EXPECT_EXIT reports a failure.
    settle_until([] { return false; });
}

TEST_F(RecordDeathTest, StateMisuseHalts) {
    // A cell locked for 5000 ms halts the next locker.
    EXPECT_EXIT(hold_state_past_the_limit(), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
    // Release without a preceding acquire halts.
    EXPECT_EXIT(mivo_state_release(mivo_state_alloc(4)),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    EXPECT_EXIT(mivo_state_alloc(0), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "mivo_check failed");
}

} // namespace
