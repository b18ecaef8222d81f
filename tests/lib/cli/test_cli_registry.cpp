/*
 * Checks the command registry, the argument readers, the usage printer and the stop test that
 * long-running commands poll. Registry tests share a fixture that allocates an empty registry
 * before a test and frees it afterwards, so no registration carries over. Stored state is read
 * back through two helpers: one looks up a single name through a temporary key, the other copies
 * the names out under the lock. The argument readers run over tables of input, expected result and
 * expected remaining text. Broken rules are checked as death tests, which run the call in a child
 * process.
 */
#include "cli/cli.h"
#include "cli_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The initialiser runs during static initialisation, so the environment is registered before the
// first test starts.
const bool core_ready = cli_test::register_core_environment(cli_test::Clock::Real);

// The two handlers differ only in their address, which is how the tests tell whose registration
// the registry kept. Nothing here runs them.
void command_a(PipeSide*, MivoString*, void*) {}
void command_b(PipeSide*, MivoString*, void*) {}

class Registry : public testing::Test {
  protected:
    void SetUp() override {
        registry = cli_registry_alloc();
    }
    void TearDown() override {
        cli_registry_free(registry);
    }

    // The registry takes its key as a string object, so the name is wrapped for the one call and
    // freed whether or not it was found.
    bool get(const char* name, CliRegistryCommand* out) {
        MivoString* key = mivo_string_alloc_set_str(name);
        const bool found = cli_registry_get_command(registry, key, out);
        mivo_string_free(key);
        return found;
    }

    // Copies the names while the lock is held; the set then stays valid after unlocking, whatever
    // happens to the registry. A set also makes the comparison independent of the dictionary's
    // order.
    std::set<std::string> names() {
        std::set<std::string> out;
        cli_registry_lock(registry);
        for(const auto& entry : *cli_registry_get_commands(registry))
            out.insert(std::string(entry.first));
        cli_registry_unlock(registry);
        return out;
    }

    CliRegistry* registry = nullptr;
};

TEST_F(Registry, StoresEverythingAboutACommand) {
    int context = 0;
    // The address of a local stands in as context, to show that the registry hands back the same
    // pointer.
    cli_registry_add_command_ex(registry, "tar", CliCommandFlagDontAttachStdio, command_a, &context,
                                2048);
    // This form takes no stack size, so the lookup below must report the default one.
    cli_registry_add_command(registry, "echo", CliCommandFlagParallelSafe, command_b, nullptr);

    CliRegistryCommand tar = {};
    ASSERT_TRUE(get("tar", &tar));
    EXPECT_EQ(tar.execute_callback, command_a);
    EXPECT_EQ(tar.context, &context);
    EXPECT_EQ(tar.flags, CliCommandFlagDontAttachStdio);
    EXPECT_EQ(tar.stack_depth, 2048u);

    CliRegistryCommand echo = {};
    ASSERT_TRUE(get("echo", &echo));
    EXPECT_EQ(echo.stack_depth, CLI_REGISTRY_DEFAULT_STACK_SIZE);
    EXPECT_EQ(names(), (std::set<std::string>{"tar", "echo"}));
}

TEST_F(Registry, MissingCommandLeavesOutputUntouched) {
    CliRegistryCommand out = {};
    // A marker value: if a failed lookup cleared or filled the structure, 1234 would be gone.
    out.stack_depth = 1234;
    EXPECT_FALSE(get("nope", &out));
    EXPECT_EQ(out.stack_depth, 1234u);
    // Lookups are exact: no trimming or prefix match.
    cli_registry_add_command(registry, "top", CliCommandFlagDefault, command_a, nullptr);
    // With "top" registered, "to" would match only by prefix and " top" only after trimming.
    EXPECT_FALSE(get("to", &out));
    EXPECT_FALSE(get(" top", &out));
}

TEST_F(Registry, SecondRegistrationReplacesTheFirst) {
    cli_registry_add_command_ex(registry, "log", CliCommandFlagDefault, command_a, nullptr, 2048);
    // Callback, flags and stack size all differ from the first registration, so a replacement that
    // kept an old field would show.
    cli_registry_add_command_ex(registry, "log", CliCommandFlagUseShellThread, command_b, nullptr,
                                1024);
    CliRegistryCommand out = {};
    ASSERT_TRUE(get("log", &out));
    EXPECT_EQ(out.execute_callback, command_b);
    EXPECT_EQ(out.flags, CliCommandFlagUseShellThread);
    EXPECT_EQ(out.stack_depth, 1024u);
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(Registry, DeleteNormalisesTheName) {
    const char* registered[] = {"my_cmd", "other", "keep"};
    for(const char* name : registered)
        cli_registry_add_command(registry, name, CliCommandFlagDefault, command_a, nullptr);

    // A space in the given name matches the underscore in "my_cmd".
    cli_registry_delete_command(registry, "my cmd");
    // Outer white space is dropped, and that has to happen before spaces become underscores, or
    // the leading blanks would turn into part of the name.
    cli_registry_delete_command(registry, " \t other\r\n");
    // Deleting a name that was never registered changes nothing and does not halt.
    cli_registry_delete_command(registry, "absent");
    EXPECT_EQ(names(), (std::set<std::string>{"keep"}));
}

TEST_F(Registry, LockIsRecursiveForIterators) {
    cli_registry_add_command(registry, "a", CliCommandFlagDefault, command_a, nullptr);
    cli_registry_lock(registry);
    // A lookup inside an iteration takes the lock again on the same thread.
    CliRegistryCommand out = {};
    // With a plain mutex this call would wait for a lock its own thread holds, and the test would
    // hang.
    EXPECT_TRUE(get("a", &out));
    cli_registry_unlock(registry);
}

using RegistryDeathTest = Registry;

TEST_F(RegistryDeathTest, RuleViolationsHalt) {
    // A name with a space halts here, although deletion accepts one and converts it.
    EXPECT_DEATH(
        cli_registry_add_command(registry, "my cmd", CliCommandFlagDefault, command_a, nullptr),
        "mivo_check failed");
    // The two flags exclude each other; either one alone is accepted, as a later test shows.
    EXPECT_DEATH(cli_registry_add_command(
                     registry, "both", CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio,
                     command_a, nullptr),
                 "mivo_check failed");
    EXPECT_DEATH(
        cli_registry_add_command(registry, nullptr, CliCommandFlagDefault, command_a, nullptr),
        "mivo_check failed");
    EXPECT_DEATH(cli_registry_add_command(registry, "x", CliCommandFlagDefault, nullptr, nullptr),
                 "mivo_check failed");
    EXPECT_DEATH(cli_registry_add_command(nullptr, "x", CliCommandFlagDefault, command_a, nullptr),
                 "mivo_check failed");
}

TEST_F(RegistryDeathTest, StackSizesAThreadCannotHaveHalt) {
    // 0 is no stack at all, 1022 is not a multiple of four, and 262144 lies four above the largest
    // size accepted in these tests, 262140.
    for(size_t bad : {size_t{0}, size_t{1022}, size_t{262144}})
        EXPECT_DEATH(cli_registry_add_command_ex(registry, "x", CliCommandFlagDefault, command_a,
                                                 nullptr, bad),
                     "mivo_check failed")
            << bad;
}

TEST_F(Registry, InlineCommandsNeedNoStack) {
    // A stack size of 0 halts for a default command but passes here, because an inline command
    // gets no thread of its own.
    cli_registry_add_command_ex(registry, "x", CliCommandFlagUseShellThread, command_a, nullptr, 0);
    cli_registry_add_command_ex(registry, "y", CliCommandFlagDefault, command_a, nullptr, 262140);
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(Registry, EachRuleFlagAloneIsAccepted) {
    cli_registry_add_command(registry, "inline", CliCommandFlagUseShellThread, command_a, nullptr);
    cli_registry_add_command(registry, "raw", CliCommandFlagDontAttachStdio, command_a, nullptr);
    EXPECT_EQ(names().size(), 2u);
}

// ---------------------------------------------------------------------------
// Argument readers

struct Args {
    MivoString* args;
    MivoString* word;
    explicit Args(const char* text)
        : args(mivo_string_alloc_set_str(text)), word(mivo_string_alloc_set_str("unchanged")) {}
    ~Args() {
        mivo_string_free(args);
        mivo_string_free(word);
    }
    std::string rest() const {
        return mivo_string_get_cstr(args);
    }
    std::string got() const {
        return mivo_string_get_cstr(word);
    }
};

// One reader call: the flag picks the reader, and the last three fields are the expected return
// value, output word and text left in the arguments.
struct WordCase {
    const char* input;
    bool quoted_reader;
    bool ok;
    const char* word;
    const char* rest;
};

class ArgsWords : public testing::TestWithParam<WordCase> {};

TEST_P(ArgsWords, ReadsTheFrontWord) {
    const WordCase& c = GetParam();
    Args a(c.input);
    const bool ok = c.quoted_reader ? args_read_probably_quoted_string_and_trim(a.args, a.word)
                                    : args_read_string_and_trim(a.args, a.word);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(a.got(), c.word);
    EXPECT_EQ(a.rest(), c.rest);
}

// A successful read removes the word and trims what is left: "list   /ext  \r\n" gives "list" and
// "/ext". A closing quote ends the word even without a space, so "a" in quotes followed by b c
// leaves "b c". An unclosed quote fails and leaves both strings as they were, yet a lone quote
// character is read as a plain word.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsWords,
    testing::Values(WordCase{"list /ext", false, true, "list", "/ext"},
                    WordCase{"list   /ext  \r\n", false, true, "list", "/ext"},
                    WordCase{"single", false, true, "single", ""},
                    WordCase{"", false, false, "unchanged", ""},
                    // A leading space makes the first word empty; nothing is consumed.
                    WordCase{" list", false, false, "unchanged", " list"},
                    WordCase{"\"two words\" third", true, true, "two words", "third"},
                    WordCase{"\"\" rest", true, true, "", "rest"},
                    WordCase{"\"open quote", true, false, "unchanged", "\"open quote"},
                    WordCase{"\"", true, true, "\"", ""},
                    WordCase{"plain word", true, true, "plain", "word"},
                    WordCase{"\"a\"b c", true, true, "a", "b c"}));

// The value is ignored when ok is false; the test then expects its own marker.
struct IntCase {
    const char* input;
    bool ok;
    int value;
    const char* rest;
};

class ArgsInt : public testing::TestWithParam<IntCase> {};

TEST_P(ArgsInt, ReadsTheFrontNumber) {
    const IntCase& c = GetParam();
    Args a(c.input);
    // No row of the table uses 555, so any write on failure is seen.
    int value = 555;
    EXPECT_EQ(args_read_int_and_trim(a.args, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 555);
    EXPECT_EQ(a.rest(), c.rest);
}

// The limits of a 32-bit int are accepted and one step beyond either fails with the text left in
// place. The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int before
// the minus sign is applied.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsInt,
    testing::Values(IntCase{"42 word", true, 42, "word"}, IntCase{"-7", true, -7, ""},
                    IntCase{"+8 x", true, 8, "x"}, IntCase{"2147483647", true, 2147483647, ""},
                    IntCase{"-2147483648", true, -2147483647 - 1, ""},
                    IntCase{"2147483648", false, 0, "2147483648"},
                    IntCase{"-2147483649", false, 0, "-2147483649"}, IntCase{"", false, 0, ""},
                    IntCase{"x1", false, 0, "x1"}, IntCase{"-", false, 0, "-"},
                    IntCase{"--1", false, 0, "--1"},
                    // The whole word must be the number.
                    IntCase{"255x 1", false, 0, "255x 1"}, IntCase{"12abc", false, 0, "12abc"}));

TEST(ArgsLength, FirstWord) {
    Args a("storage list");
    EXPECT_EQ(args_get_first_word_length(a.args), 7u);
    Args b("nospace");
    // Without a space the word runs to the end of the string, so the length is that of the whole
    // text.
    EXPECT_EQ(args_get_first_word_length(b.args), 7u);
    Args c("");
    EXPECT_EQ(args_get_first_word_length(c.args), 0u);
}

// ---------------------------------------------------------------------------
// Usage message

TEST(Usage, PrintsTheFixedText) {
    const std::string out =
        cli_test::run_in_thread([] { cli_print_usage("sysctl debug", "<1|0>", "7"); });
    EXPECT_EQ(out, "sysctl debug: illegal option -- 7\r\nusage: sysctl debug <1|0>");
}

TEST(UsageDeathTest, MissingTextHalts) {
    EXPECT_DEATH(cli_print_usage(nullptr, "u", "a"), "mivo_check failed");
    EXPECT_DEATH(cli_print_usage("c", nullptr, "a"), "mivo_check failed");
    EXPECT_DEATH(cli_print_usage("c", "u", nullptr), "mivo_check failed");
}

// ---------------------------------------------------------------------------
// Stop test of long-running commands

TEST(EtxTest, ConsumesOneByteAndSeesBrokenPipes) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    PipeSide* user = pipe.alices_side;
    PipeSide* command = pipe.bobs_side;

    // Nothing has been sent yet, so the test must answer false at once; a blocking read would hang
    // here.
    EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(command)) << "nothing typed";
    // Each call takes one byte: the first removes 'a' and answers false, the second removes 0x03
    // and answers true. A command that polls this way therefore loses other keys typed meanwhile.
    pipe_send(user, "a\x03", 2);
    EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(command)) << "'a' is not ETX";
    EXPECT_EQ(pipe_bytes_available(command), 1u) << "'a' was consumed";
    EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(command));
    EXPECT_EQ(pipe_bytes_available(command), 0u);

    // Freeing one side only breaks the pipe; the other side stays valid and needs its own free.
    pipe_free(user);
    EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(command));
    pipe_free(command);
}

} // namespace
