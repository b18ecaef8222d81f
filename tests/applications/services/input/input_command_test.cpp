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
#include "pipe_command.h"
#include "toolbox/pipe.h"

namespace input_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compared with the whole output, so an additional message before or after it fails the case as
// well.
const std::string kUsage = "Usage: input <command>\r\n"
                           "Commands:\r\n"
                           "\tdump - Dumps incoming input events\r\n"
                           "\tsend <key> <type> - Inject input\r\n";

// "input <args>" on a command thread of its own over a pipe.
struct Command : mivo_test::PipeCommand {
    // The default pipe has room for the output of the ordinary cases; a small size makes the
    // command block on writing.
    explicit Command(const std::string& args, size_t pipe_size = 4096)
        : PipeCommand(input_cli_command, args, "input", 2048, pipe_size) {}
};

// The fixture owns the hub and lends it to the command through the record. Its collector is a
// second subscriber beside the command, so it shows what was published whatever the command
// prints.
class InputCommandTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        // The record must exist before a command opens it, and the collector is attached before a
        // command can publish, so no event is missed.
        CoreTest::SetUp();
        hub_ = mivo_pubsub_alloc();
        mivo_record_create(RECORD_INPUT_EVENTS, hub_);
        collector_.attach(hub_);
    }
    void TearDown() override {
        // The collector leaves before the hub is freed. Destroying the record succeeds once nobody
        // has it open, so each case must let its command end first.
        collector_.detach();
        EXPECT_TRUE(mivo_record_destroy(RECORD_INPUT_EVENTS)) << "the command closed the record";
        mivo_pubsub_free(hub_);
    }

    void publish(InputKey key, InputType type) {
        // The number 7 sets these events apart from those of "send", which carry 0.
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

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct; it has
// to be in the same namespace as the type to be found.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class UsageTest : public InputCommandTest, public ::testing::WithParamInterface<UsageCase> {};

// The output is read to the command's end before the collector is asked, so an event sent by
// mistake would already be there.
TEST_P(UsageTest, PrintsTheUsageAndPublishesNothing) {
    EXPECT_EQ(Command(GetParam().args).finish(), kUsage);
    EXPECT_THAT(collector_.seen(), IsEmpty());
}

// Names must match whole and in their exact case. "InputKeyOkay" starts with a valid key and
// "InputKey" is the start of all of them, so a comparison by prefix would accept one or the other.
// In these two the type is valid, which leaves the key as the reason for the refusal.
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

// A successful send prints nothing, so the empty output also rules out the usage text.
TEST_P(SendTest, PublishesExactlyThatEventWithNumberZero) {
    EXPECT_EQ(Command(GetParam().args).finish(), "");
    const std::vector<Seen> seen = collector_.seen();
    // Stops the case here if nothing came, as the first element is read next.
    ASSERT_EQ(seen.size(), 1U);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((KeyType{seen[0].key, seen[0].type}), GetParam().event);
    EXPECT_EQ(seen[0].sequence, 0U);
}

// The last case has leading, repeated and trailing spaces and a line end, none of which may become
// part of a name.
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
    // The greeting is awaited before anything is published: the dump must be subscribed by then,
    // or the first event would be lost to it.
    EXPECT_EQ(command.read_until("\r\n"), "Press CTRL+C to stop\r\n");
    publish(InputKeyOk, InputTypePress);
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeyOk type: InputTypePress\r\n");
    // Two events in a row without reading in between: the dump has to queue them and keep their
    // order.
    publish(InputKeySettings, InputTypeRepeat);
    publish(InputKeyUp, InputTypeRelease);
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeySettings type: InputTypeRepeat\r\n");
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeyUp type: InputTypeRelease\r\n");
    // Byte 3 is what a terminal sends for CTRL+C.
    command.send("\x03");
    EXPECT_EQ(command.finish(), "");
    // Unsubscribed: a later event meets only the test's own subscriber.
    publish(InputKeyBack, InputTypeShort);
    // Three events were dumped and one came after the end.
    EXPECT_EQ(collector_.seen().size(), 4U);
}

// No CTRL+C is sent here; the closed pipe alone has to end the loop. The event published
// afterwards would run into a subscription left behind by the ended command.
TEST_F(InputCommandTest, DumpEndsWhenThePeerLeaves) {
    Command command("dump");
    EXPECT_EQ(command.read_until("\r\n"), "Press CTRL+C to stop\r\n");
    command.hang_up();
    command.wait_end();
    publish(InputKeyBack, InputTypeShort);
}

TEST_F(InputCommandTest, OtherBytesDoNotStopTheDump) {
    Command command("dump");
    EXPECT_EQ(command.read_until("\r\n"), "Press CTRL+C to stop\r\n");
    // Sent before the event, so that the line printed for the event shows the dump outlived the
    // byte.
    command.send("q");
    publish(InputKeyStart, InputTypeLong);
    EXPECT_EQ(command.read_until("\r\n"), "key: InputKeyStart type: InputTypeLong\r\n");
    command.send("\x03");
    EXPECT_EQ(command.finish(), "");
}

// One line, "key: InputKeyDown type: InputTypePress" with its line end, is 40 bytes, and even the
// greeting is 22, so neither fits into the 8 bytes of the pipe. If publishing waited for the
// dump's output, the loop would hang.
TEST_F(InputCommandTest, ADumpNobodyReadsDoesNotHoldUpThePublisher) {
    // A tiny pipe that nobody drains: the dump blocks on its output.
    Command command("dump", 8);
    for(int i = 0; i < 100; i++)
        publish(InputKeyDown, InputTypePress);
    EXPECT_EQ(collector_.seen().size(), 100U);
    // Nobody will read, so closing the pipe is what frees the dump from its blocked write; without
    // it the wait for its end would not return.
    command.hang_up();
    command.wait_end();
}

} // namespace
} // namespace input_test
