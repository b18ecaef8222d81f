// The command line's "input" over a pipe, against a hub of its own in the
// record "input_events".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "input_fixture.h"
#include "mivo_core_test.h"
#include "toolbox/pipe.h"

namespace input_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compared with the command's whole output, so a changed tab or line end fails the usage cases
// too.
const std::string kUsage = "Usage: input <command>\r\n"
                           "Commands:\r\n"
                           "\tdump - Dumps incoming input events\r\n"
                           "\tsend <key> <type> - Inject input\r\n";

// "input <args>" on a command thread of its own over a pipe.
class Command {
  public:
    // side_ and args_ are set before the thread starts, because body() reads both from it.
    explicit Command(const std::string& args, size_t pipe_size = 4096) {
        PipeSideBundle bundle = pipe_alloc(pipe_size, 1);
        user_ = bundle.alices_side;
        side_ = bundle.bobs_side;
        args_ = mivo_string_alloc_set_str(args.c_str());
        thread_ = mivo_thread_alloc_ex("input", 2048, body, this);
        mivo_thread_start(thread_);
    }
    // The test's end is closed first: a dump still waiting on the pipe then sees it broken and
    // returns, where the join would otherwise wait for good. args_ is freed after the join because
    // the command reads it.
    ~Command() {
        if(user_ != nullptr)
            pipe_free(user_);
        mivo_test::join(thread_);
        mivo_thread_free(thread_);
        mivo_string_free(args_);
    }
    void send(const std::string& bytes) {
        pipe_send(user_, bytes.data(), bytes.size());
    }
    // Takes one byte at a time so that nothing behind the marker is consumed: with two lines
    // queued, two calls return one line each. If the pipe ends first, the text so far is returned
    // without the marker.
    std::string read_until(const std::string& marker) {
        std::string out;
        char c;
        // The size is tested first because the subtraction is unsigned: with one byte read and a
        // two-byte marker it would wrap around.
        while(out.size() < marker.size() ||
              out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
            if(pipe_receive(user_, &c, 1) != 1)
                break;
            out.push_back(c);
        }
        return out;
    }
    /** Everything up to the command's end. */
    std::string finish() {
        std::string out;
        char buffer[256];
        for(;;) {
            // A short count is taken as the end, which body() brings about by freeing its side.
            // Output of exactly 256 bytes takes a second receive, which yields 0.
            size_t got = pipe_receive(user_, buffer, sizeof(buffer));
            out.append(buffer, got);
            if(got < sizeof(buffer))
                break;
        }
        mivo_test::join(thread_);
        return out;
    }
    /** Leaves: the command sees a broken pipe. */
    void hang_up() {
        pipe_free(user_);
        // Null tells the destructor that this end is already freed. send(), read_until() and
        // finish() must not be called from here on.
        user_ = nullptr;
    }
    void wait_end() {
        mivo_test::join(thread_);
    }

  private:
    static int32_t body(void* context) {
        auto* self = static_cast<Command*>(context);
        pipe_install_as_stdio(self->side_);
        input_cli_command(self->side_, self->args_, nullptr);
        // Buffered output has to leave while the pipe still exists. The callbacks go next, so that
        // nothing the thread prints later is led to a freed pipe.
        mivo_thread_stdout_flush();
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        mivo_thread_set_stdin_callback(nullptr, nullptr);
        pipe_free(self->side_);
        return 0;
    }
    PipeSide* user_;
    PipeSide* side_;
    MivoString* args_;
    MivoThread* thread_;
};

class InputCommandTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        hub_ = mivo_pubsub_alloc();
        mivo_record_create(RECORD_INPUT_EVENTS, hub_);
        collector_.attach(hub_);
    }
    void TearDown() override {
        collector_.detach();
        // A Command lives inside the test body, so its thread has been joined by now; a record it
        // left open makes this fail.
        EXPECT_TRUE(mivo_record_destroy(RECORD_INPUT_EVENTS)) << "the command closed the record";
        mivo_pubsub_free(hub_);
    }

    void publish(InputKey key, InputType type) {
        InputEvent event = {key, type, 0, 7};
        mivo_pubsub_publish(hub_, &event);
    }

    MivoPubSub* hub_ = nullptr;
    Collector collector_;
};

struct UsageCase {
    const char* name;
    const char* args;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class UsageTest : public InputCommandTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsTheUsageAndPublishesNothing) {
    // The temporary Command is destroyed at the end of this statement, so its thread is over
    // before the collector is checked.
    EXPECT_EQ(Command(GetParam().args).finish(), kUsage);
    EXPECT_THAT(collector_.seen(), IsEmpty());
}

// Names must match whole and in exact case: InputKeyOkay is refused although it begins with the
// valid InputKeyOk.
INSTANTIATE_TEST_SUITE_P(
    WrongWords, UsageTest,
    ::testing::Values(UsageCase{"NoArgument", ""}, UsageCase{"OnlySpaces", "   "},
                      UsageCase{"UnknownCommand", "list"}, UsageCase{"CommandInCapitals", "DUMP"},
                      UsageCase{"SendAlone", "send"},
                      UsageCase{"SendWithoutType", "send InputKeyOk"},
                      UsageCase{"TypeInLowerCase", "send InputKeyOk inputtypelong"},
                      UsageCase{"KeyInOtherCase", "send InputKeyOK InputTypeLong"},
                      UsageCase{"KeyWithoutPrefix", "send Ok InputTypeLong"},
                      UsageCase{"TypeAndKeySwapped", "send InputTypeLong InputKeyOk"},
                      UsageCase{"KeyPrefixOnly", "send InputKey InputTypeLong"},
                      UsageCase{"NamePlusText", "send InputKeyOkay InputTypePress"}));

struct SendCase {
    const char* name;
    const char* args;
    KeyType event;
};

void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class SendTest : public InputCommandTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, PublishesExactlyThatEventWithNumberZero) {
    EXPECT_EQ(Command(GetParam().args).finish(), "");
    const std::vector<Seen> seen = collector_.seen();
    ASSERT_EQ(seen.size(), 1U);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((KeyType{seen[0].key, seen[0].type}), GetParam().event);
    EXPECT_EQ(seen[0].sequence, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SendTest,
    ::testing::Values(
        SendCase{"OkLong", "send InputKeyOk InputTypeLong", {InputKeyOk, InputTypeLong}},
        SendCase{"UpPress", "send InputKeyUp InputTypePress", {InputKeyUp, InputTypePress}},
        SendCase{"SettingsRepeat",
                 "send InputKeySettings InputTypeRepeat",
                 {InputKeySettings, InputTypeRepeat}},
        SendCase{
            "LeftRelease", "send InputKeyLeft InputTypeRelease", {InputKeyLeft, InputTypeRelease}},
        SendCase{
            "CustomShort", "send InputKeyCustom InputTypeShort", {InputKeyCustom, InputTypeShort}},
        SendCase{"ExtraSpacesAndLineEnd",
                 "  send   InputKeyBack  InputTypeShort \r\n",
                 {InputKeyBack, InputTypeShort}}));

TEST_F(InputCommandTest, DumpPrintsEveryEventUntilCtrlC) {
    Command command("dump");
    // Waiting for the banner is the synchronisation: the test counts on the command being
    // subscribed once it is printed, and an event published earlier could be missed.
    EXPECT_EQ(command.read_until("\r\n"), "Press CTRL+C to stop\r\n");
    publish(InputKeyOk, InputTypePress);
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeyOk type: InputTypePress\r\n");
    // Two events are published before either line is read, so the dump has to queue them and keep
    // their order.
    publish(InputKeySettings, InputTypeRepeat);
    publish(InputKeyUp, InputTypeRelease);
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeySettings type: InputTypeRepeat\r\n");
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeyUp type: InputTypeRelease\r\n");
    command.send("\x03");
    EXPECT_EQ(command.finish(), "");
    // Unsubscribed: a later event meets only the test's own subscriber.
    publish(InputKeyBack, InputTypeShort);
    // Ok, Settings and Up during the dump, and Back after it, make four.
    EXPECT_EQ(collector_.seen().size(), 4U);
}

TEST_F(InputCommandTest, DumpEndsWhenThePeerLeaves) {
    Command command("dump");
    EXPECT_EQ(command.read_until("\r\n"), "Press CTRL+C to stop\r\n");
    command.hang_up();
    command.wait_end();
    // A subscription left behind by the ended command would be called here, with its thread
    // already gone.
    publish(InputKeyBack, InputTypeShort);
}

TEST_F(InputCommandTest, OtherBytesDoNotStopTheDump) {
    Command command("dump");
    EXPECT_EQ(command.read_until("\r\n"), "Press CTRL+C to stop\r\n");
    command.send("q");
    publish(InputKeyStart, InputTypeLong);
    // The text is compared from the banner's end, so an echoed "q" would show up in front of the
    // line.
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeyStart type: InputTypeLong\r\n");
    command.send("\x03");
    EXPECT_EQ(command.finish(), "");
}

TEST_F(InputCommandTest, ADumpNobodyReadsDoesNotHoldUpThePublisher) {
    // A tiny pipe that nobody drains: the dump blocks on its output.
    Command command("dump", 8);
    // The banner alone is 22 bytes and the pipe holds 8, so the dump is stuck before it prints an
    // event. The loop must still get through.
    for(int i = 0; i < 100; i++)
        publish(InputKeyDown, InputTypePress);
    EXPECT_EQ(collector_.seen().size(), 100U);
    // Breaking the pipe releases the blocked write; without it wait_end() would not return.
    command.hang_up();
    command.wait_end();
}

} // namespace
} // namespace input_test
