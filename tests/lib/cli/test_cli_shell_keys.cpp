// Key-by-key behaviour of the shell as a terminal sees it, on a manual clock
// so that the 10 ms escape time-out is exact.
#include "cli_shell_harness.h"
#include "cli_test_support.h"

#include "cli/cli.h"
#include "cli/cli_shell.h"
#include "cli_shell_i.h"
#include "host_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using cli_test::ShellHarness;

// Time moves only when a test advances it, so no escape sequence times out because the machine is
// slow.
const bool core_ready = cli_test::register_core_environment(cli_test::Clock::Manual);

const std::string ESC = "\x1b";
const std::string UP = ESC + "[A";
const std::string DOWN = ESC + "[B";
const std::string RIGHT = ESC + "[C";
const std::string LEFT = ESC + "[D";
const std::string HOME = ESC + "[H";
const std::string END = ESC + "[F";
// In the terminal's arrow sequences the parameter 5 after "1;" stands for a held Ctrl key.
const std::string CTRL_LEFT = ESC + "[1;5D";
const std::string CTRL_RIGHT = ESC + "[1;5C";

// Not reset between tests, so a test that expects no run first stores a marker here.
std::string last_args;

void record_args(PipeSide*, MivoString* args, void*) {
    last_args = mivo_string_get_cstr(args);
}

// Pads on the right to the 30 columns of a list cell: "echo" becomes 4 letters and 26 spaces. The
// width is a minimum, so a longer name would not be cut at 30.
std::string padded(const std::string& name) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%-30s", name.c_str());
    return buffer;
}

class ShellKeys : public testing::Test {
  protected:
    void SetUp() override {
        registry = cli_registry_alloc();
        // Inline commands only: nothing here needs a command thread.
        for(const char* name : {"storage", "status_lights", "sysctl", "echo", "record"})
            cli_registry_add_command(registry, name, CliCommandFlagUseShellThread, record_args,
                                     nullptr);
        harness = new ShellHarness(registry);
        // Consumes the greeting and the first prompt, so the output a test reads begins with its
        // own keys.
        EXPECT_EQ(harness->start(), std::string(cli_test::kMotd) + "\r\n>: ");
    }
    void TearDown() override {
        delete harness;
        cli_registry_free(registry);
    }

    // Order in which the shell lists names: registry 0, then the built-ins,
    // each in its dictionary's own order.
    std::vector<std::string> names_with_prefix(const std::string& prefix) {
        // Expected positions are taken from the dictionary and not from a sorted list, because the
        // shell shows names in that order. Only the registry is searched, which is enough for the
        // prefixes used here: none of the built-ins help, ? and exit begins with s or m.
        std::vector<std::string> out;
        cli_registry_lock(registry);
        // A name shorter than the prefix compares unequal, so it is left out.
        for(const auto& entry : *cli_registry_get_commands(registry))
            if(entry.first.compare(0, prefix.size(), prefix) == 0)
                out.emplace_back(entry.first);
        cli_registry_unlock(registry);
        return out;
    }

    CliRegistry* registry = nullptr;
    ShellHarness* harness = nullptr;
};

// --- Editing keys -----------------------------------------------------------

struct KeyCase {
    const char* name;
    std::string setup;  // typed first
    std::string key;    // the key under test
    std::string output; // exactly what the key prints
    std::string line;   // shown line afterwards
    size_t cursor;      // cursor afterwards
};

// Found by the test library through the argument's type; failures then show the case name instead
// of raw escape bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class ShellEditKeys : public ShellKeys, public testing::WithParamInterface<KeyCase> {};

TEST_P(ShellEditKeys, OutputLineAndCursor) {
    const KeyCase& c = GetParam();
    harness->type(c.setup);
    // Takes away what the preparation printed, so the next output belongs to the tested key alone.
    harness->sync();
    harness->type(c.key);
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(s.output, c.output);
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.cursor, c.cursor);
}

// Columns count from 1 and the prompt ">: " takes three, so cursor n sits in column n + 4: Home
// goes to column 4, End on "abc" to 7. Typing inside a line switches the terminal's insert mode on
// and off around the character. Erasing inside steps left, reprints the tail, clears the rest and
// steps back over the tail. Word moves stop where word and other characters meet: from the end of
// "ab/.." to cursor 2, column 6. Ctrl+W inside "foo bar" removes only the part before the cursor,
// the b, leaving "foo ar".
INSTANTIATE_TEST_SUITE_P(
    Table, ShellEditKeys,
    testing::Values(
        KeyCase{"insert_at_end", "ab", "c", "c", "abc", 3},
        KeyCase{"insert_inside", "ac" + LEFT, "b", "\033[4hb\033[4l", "abc", 2},
        KeyCase{"insert_at_start", "bc" + HOME, "a", "\033[4ha\033[4l", "abc", 1},
        KeyCase{"del_at_end", "abc", "\x7f", "\033[1D\033[0K", "ab", 2},
        KeyCase{"backspace_inside", "abc" + LEFT, "\x08", "\033[1Dc\033[0K\033[1D", "ac", 1},
        KeyCase{"del_inside_two_after", "abcd" + LEFT + LEFT, "\x7f", "\033[1Dcd\033[0K\033[2D",
                "acd", 1},
        KeyCase{"backspace_at_start_rings", "", "\x7f", "\a", "", 0},
        KeyCase{"backspace_at_start_keeps_text", "ab" + HOME, "\x08", "\a", "ab", 0},
        KeyCase{"left", "ab", LEFT, "\033[1D", "ab", 1},
        KeyCase{"left_at_start", "", LEFT, "", "", 0},
        KeyCase{"right", "ab" + HOME, RIGHT, "\033[1C", "ab", 1},
        KeyCase{"right_at_end", "ab", RIGHT, "", "ab", 2},
        KeyCase{"home", "abc", HOME, "\033[4G", "abc", 0},
        KeyCase{"end", "abc" + HOME, END, "\033[7G", "abc", 3},
        KeyCase{"ctrl_l", "abc" + LEFT, "\x0c", "\033[2J\033[3J\033[1;1H>: abc\033[6G", "abc", 2},
        KeyCase{"word_left_single_word", "hello", CTRL_LEFT, "\033[4G", "hello", 0},
        KeyCase{"word_left_second_word", "ab cd", CTRL_LEFT, "\033[7G", "ab cd", 3},
        KeyCase{"word_left_over_spaces", "ab  ", CTRL_LEFT, "\033[6G", "ab  ", 2},
        KeyCase{"word_left_over_punctuation", "ab/..", CTRL_LEFT, "\033[6G", "ab/..", 2},
        KeyCase{"word_left_at_start", "ab" + HOME, CTRL_LEFT, "\033[4G", "ab", 0},
        KeyCase{"word_right", "ab.cd" + HOME, CTRL_RIGHT, "\033[6G", "ab.cd", 2},
        KeyCase{"word_right_underscore_is_word", "a_b c" + HOME, CTRL_RIGHT, "\033[7G", "a_b c", 3},
        KeyCase{"word_right_at_end", "ab", CTRL_RIGHT, "\033[6G", "ab", 2},
        KeyCase{"ctrl_w_single_word", "hello", "\x17", "\033[4G\033[0K\033[4G", "", 0},
        KeyCase{"ctrl_w_last_word", "foo bar", "\x17", "\033[8G\033[0K\033[8G", "foo ", 4},
        KeyCase{"ctrl_w_inside", "foo bar" + LEFT + LEFT, "\x17", "\033[8Gar\033[0K\033[8G",
                "foo ar", 4},
        KeyCase{"ctrl_c", "abc" + LEFT, "\x03", "^C\r\n>: ", "", 0},
        KeyCase{"enter_on_empty_line", "", "\r", "\r\n>: ", "", 0},
        KeyCase{"enter_on_blank_line", "   ", "\r", "\r\n>: ", "", 0},
        // The byte some clients send after CR means nothing and says nothing.
        KeyCase{"line_feed_ignored", "ab", "\n", "", "ab", 2},
        KeyCase{"nul_ignored", "ab", std::string(1, '\0'), "", "ab", 2},
        // Keys without a meaning change nothing and ring the bell, once per byte.
        KeyCase{"soh_rings", "ab", "\x01", "\a", "ab", 2},
        KeyCase{"bel_rings", "ab", "\x07", "\a", "ab", 2},
        KeyCase{"alt_letter_rings", "ab", ESC + "x", "\a", "ab", 2},
        KeyCase{"shift_arrow_is_arrow", "ab", ESC + "[1;2D", "\033[1D", "ab", 1},
        KeyCase{"utf8_rings_per_byte", "ab", "\xc3\xa9", "\a\a", "ab", 2},
        // As key codes these bytes would be Up and Left.
        KeyCase{"utf8_no_history_no_cursor", "record q\rab", "\xc2\x83\xc2\x81", "\a\a\a\a", "ab",
                2},
        KeyCase{"delete_key_types_nothing", "ab", ESC + "[3~", "\a", "ab", 2},
        KeyCase{"unknown_sequence_rings", "ab", ESC + "[Z", "\a", "ab", 2}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// --- Refused characters ----------------------------------------------------------

// A line from which a character was refused does not run: Enter says so and
// shows a fresh prompt. Keys that are no characters (an unknown escape
// sequence) only ring.
struct RefusalCase {
    const char* name;
    std::string typed; // ends with the Enter under test
    bool runs;
    std::string args; // what the command got when it ran
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ShellRefusals : public ShellKeys, public testing::WithParamInterface<RefusalCase> {};

// How the output must end after a refused Enter: the notice on its own line, then a new prompt.
const std::string kRefusedLine = std::string("\r\n") + cli_shell_line_refused_text + "\r\n>: ";

TEST_P(ShellRefusals, RefusedLinesDoNotRun) {
    const RefusalCase& c = GetParam();
    // Put in place before typing, so a command that ran, even without arguments, would overwrite
    // it.
    last_args = "(not run)";
    harness->type(c.typed);
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(last_args, c.runs ? c.args : std::string("(not run)"));
    // Compares only the end, since the echo and bells before it differ from case to case. The size
    // is checked first because the subtraction would wrap around on a shorter output.
    const bool refused = s.output.size() >= kRefusedLine.size() &&
                         s.output.compare(s.output.size() - kRefusedLine.size(),
                                          kRefusedLine.size(), kRefusedLine) == 0;
    EXPECT_EQ(refused, !c.runs) << s.output;
    // Whether the line ran or was refused, Enter leaves an empty line.
    EXPECT_EQ(s.line, "");
}

// The refusal belongs to the line and not to the text: in "record q", 0xc3, DEL, the erase removes
// the q, yet Enter still refuses. Ctrl+C or the refused Enter itself clears the mark, so the next
// line runs. An unknown sequence such as ESC [3~ rings without marking the line.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellRefusals,
    testing::Values(RefusalCase{"utf8_letters", "record /ext/\xc3\xa9t\xc3\xa9\r", false, ""},
                    RefusalCase{"control_character", "rec\x01ord q\r", false, ""},
                    RefusalCase{"bel_character", "record \x07q\r", false, ""},
                    RefusalCase{"alt_letter", "record " + ESC + "q\r", false, ""},
                    RefusalCase{"high_byte_after_escape", "record " + ESC + "\x83q\r", false, ""},
                    RefusalCase{"refused_then_erased", "record q\xc3\x7f\r", false, ""},
                    RefusalCase{"unknown_sequence_only_rings", "record q" + ESC + "[3~\r", true,
                                "q"},
                    RefusalCase{"line_feed_after_enter", "record q\r\n", true, "q"},
                    RefusalCase{"ctrl_c_starts_afresh", "rec\xc3\x03record q\r", true, "q"},
                    RefusalCase{"next_line_runs", "record \xc3\rrecord q\r", true, "q"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ShellKeys, RefusedLineOutputAndHistory) {
    // The two bytes of the letter are refused one by one, hence two bells and no echo of either.
    harness->type("record \xc3\xa9\r");
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(s.output,
              "record \a\a\r\nLine refused: it held characters the shell does not take\r\n>: ");
    // Not kept either: Up would bring back a command other than the one typed.
    EXPECT_EQ(harness->history(), (std::vector<CliString>{""}));
}

// --- History ------------------------------------------------------------------

TEST_F(ShellKeys, HistoryKeepsNoDuplicatesMostRecentFirst) {
    harness->type("record one\r");
    harness->type("record two\r");
    harness->type("record one\r");
    harness->sync();
    EXPECT_EQ(harness->history(), (std::vector<CliString>{"", "record one", "record two"}));
}

TEST_F(ShellKeys, HistoryHoldsNineCommands) {
    // Ten commands are one too many: "record 1" drops out, and 10 down to 2 remain behind the
    // edited line.
    for(int i = 1; i <= 10; i++)
        harness->type("record " + std::to_string(i) + "\r");
    harness->sync();
    std::vector<CliString> expected{""};
    for(int i = 10; i >= 2; i--)
        expected.push_back(CliString("record ") + std::to_string(i).c_str());
    EXPECT_EQ(harness->history(), expected);
}

TEST_F(ShellKeys, BlankLinesAreNotStored) {
    // Two lines are entered here, one of two spaces and one that is empty.
    harness->type("  \r\r");
    harness->sync();
    EXPECT_EQ(harness->history(), (std::vector<CliString>{""}));
}

TEST_F(ShellKeys, UpAndDownBrowseWithoutCopying) {
    harness->type("record a\r");
    harness->type("record b\r");
    // Left without Enter, so browsing starts from a half-typed line that has to be there on the
    // way back.
    harness->type("par");
    harness->sync();

    harness->type(UP);
    ShellHarness::Sync s = harness->sync();
    // A browsed line is redrawn whole: back to column 1, prompt, text, then clear what a longer
    // line left behind. The cursor goes to the end of the text.
    EXPECT_EQ(s.output, "\033[1G>: record b\033[0K");
    EXPECT_EQ(s.line, "record b");
    EXPECT_EQ(s.cursor, 8u);

    harness->type(UP);
    s = harness->sync();
    EXPECT_EQ(s.output, "\033[1G>: record a\033[0K");

    // At the oldest entry Up neither wraps nor redraws.
    harness->type(UP);
    s = harness->sync();
    EXPECT_EQ(s.output, "") << "nothing older";
    EXPECT_EQ(s.line, "record a");

    // Both keys go out together, so the output holds two redraws: first "record b", then the typed
    // "par".
    harness->type(DOWN + DOWN);
    s = harness->sync();
    EXPECT_EQ(s.output, "\033[1G>: record b\033[0K\033[1G>: par\033[0K");
    EXPECT_EQ(s.line, "par") << "the typed line survives browsing";
    EXPECT_EQ(s.cursor, 3u);

    harness->type(DOWN);
    EXPECT_EQ(harness->sync().output, "") << "nothing newer";
}

TEST_F(ShellKeys, EditingABrowsedEntryLeavesHistoryAlone) {
    harness->type("record a\r");
    // The first edit turns the browsed text into the edited line: entry 0 becomes "record ax",
    // while "record a" stays stored as it was entered.
    harness->type(UP + "x");
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(s.line, "record ax");
    EXPECT_EQ(harness->history(), (std::vector<CliString>{"record ax", "record a"}));
}

TEST_F(ShellKeys, EnterOnABrowsedEntryMovesItToTheFront) {
    harness->type("record a\r");
    harness->type("record b\r");
    harness->type("record c\r");
    // From the empty line, two steps up reach "record b". Running it moves that entry to the
    // front, so it is not listed twice.
    harness->type(UP + UP + "\r");
    harness->sync();
    EXPECT_EQ(last_args, "b");
    EXPECT_EQ(harness->history(), (std::vector<CliString>{"", "record b", "record c", "record a"}));
}

TEST_F(ShellKeys, ArgumentsArePassedAsTyped) {
    // Trimming gives "record  two  spaces"; the name ends at the first space, and the second one
    // stays at the head of the arguments.
    harness->type("  record  two  spaces \r");
    harness->sync();
    // The line is trimmed; after the first space everything is kept.
    EXPECT_EQ(last_args, " two  spaces");
}

TEST_F(ShellKeys, UnknownCommand) {
    harness->type("nosuch thing\r");
    ShellHarness::Sync s = harness->sync();
    // Only the first word is named in the message; the argument is left out.
    EXPECT_EQ(s.output,
              "nosuch thing\r\n\033[31mcould not find command `nosuch`, try `help`\033[0m\r\n>: ");
}

// --- Built-in commands -----------------------------------------------------------

TEST_F(ShellKeys, HelpAndQuestionMarkListEveryCommand) {
    harness->type("help\r");
    const std::string help = harness->sync().output;
    harness->type("?\r");
    const std::string question = harness->sync().output;

    const std::string head = "help\r\nAvailable commands:\r\n\033[32m";
    const std::string tail = "\033[0m\r\nFind out more: [insert docs link here]\r\n>: ";
    ASSERT_EQ(help.compare(0, head.size(), head), 0) << testing::PrintToString(help);
    // Ensures that head and tail do not overlap, since the length of the body is computed below by
    // unsigned subtraction.
    ASSERT_GE(help.size(), head.size() + tail.size());
    ASSERT_EQ(help.compare(help.size() - tail.size(), tail.size(), tail), 0)
        << testing::PrintToString(help);
    // Cuts off the echo of the typed command, one character for "?" and four for "help", before
    // comparing.
    EXPECT_EQ(question.substr(1), help.substr(4)) << "? prints the same list";

    // Eight names, 30 columns each, a line break after every third.
    std::string body = help.substr(head.size(), help.size() - head.size() - tail.size());
    std::set<std::string> names;
    size_t count = 0;
    size_t pos = 0;
    // Walks over the list by position: either a line break of two characters or a cell of 30. A
    // break after the eighth name would fail the check, as 8 is not a multiple of three.
    while(pos < body.size()) {
        if(body.compare(pos, 2, "\r\n") == 0) {
            EXPECT_EQ(count % 3, 0u) << "break after every third name";
            pos += 2;
            continue;
        }
        std::string cell = body.substr(pos, 30);
        // The name ends at the first space; the rest of the cell is padding.
        names.insert(cell.substr(0, cell.find(' ')));
        count++;
        pos += 30;
    }
    // Counting the cells as well catches a name printed twice, which the set alone would hide.
    // Five registered commands and three built-ins make eight.
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(names, (std::set<std::string>{"storage", "status_lights", "sysctl", "echo", "record",
                                            "help", "?", "exit"}));
}

TEST_F(ShellKeys, ExitEndsWithoutAPrompt) {
    harness->type("exit\r");
    EXPECT_TRUE(harness->wait_stopped());
    // The echo and its line break are the last output; no prompt follows.
    EXPECT_EQ(harness->read_available(), "exit\r\n");
    EXPECT_EQ(pipe_state(harness->user()), PipeStateBroken) << "the shell freed its pipe end";
}

TEST_F(ShellKeys, CtrlDEndsWithoutAPrompt) {
    // Text is waiting on the line, and Ctrl+D still ends the shell without running it or adding a
    // line break.
    harness->type("abc\x04");
    EXPECT_TRUE(harness->wait_stopped());
    EXPECT_EQ(harness->read_available(), "abc^D");
    EXPECT_EQ(pipe_state(harness->user()), PipeStateBroken);
}

// --- Escape time-out ----------------------------------------------------------------

TEST_F(ShellKeys, SequenceSplitWithinTenMillisecondsStaysOneKey) {
    harness->type("record a\r");
    harness->sync();
    // The clock moves 27 ms in all, well past 10, so the limit applies to each gap between bytes
    // and not to the whole sequence.
    for(char c : UP) {
        harness->type(std::string(1, c));
        host_kernel_clock_advance(9);
    }
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(s.output, "\033[1G>: record a\033[0K");
}

// --- Completion menu --------------------------------------------------------------------

TEST_F(ShellKeys, TabWithOneMatchCompletesInPlace) {
    harness->type("ec");
    harness->sync();
    harness->type("\t");
    ShellHarness::Sync s = harness->sync();
    // The word is rewritten from its own start, column 4, and the cursor stays behind it.
    EXPECT_EQ(s.output, "\033[4Gecho\033[0K");
    EXPECT_EQ(s.line, "echo");
    EXPECT_EQ(s.cursor, 4u);
    // No menu: Enter runs the line.
    harness->type("\r");
    // The command prints nothing, so the line break of Enter is followed directly by the one
    // before the prompt.
    EXPECT_EQ(harness->sync().output, "\r\n\r\n>: ");
}

TEST_F(ShellKeys, TabWithOneMatchKeepsLeadingBlanksAndTextAfter) {
    // The line has six characters, so two steps left put the cursor at 4, right behind "ec".
    // Completion replaces just that word: two blanks and four letters give cursor 6, which is
    // column 10.
    harness->type("  ec x" + LEFT + LEFT);
    harness->sync();
    harness->type("\t");
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(s.line, "  echo x");
    EXPECT_EQ(s.cursor, 6u);
    EXPECT_EQ(s.output, "\033[4G  echo x\033[0K\033[10G");
}

TEST_F(ShellKeys, TabWithNoMatch) {
    harness->type("zz");
    harness->sync();
    harness->type("\t");
    ShellHarness::Sync s = harness->sync();
    // The message is drawn on the row below, then the cursor goes up one row and back to column 6,
    // its place behind "zz".
    EXPECT_EQ(s.output, "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[6G");
    // The next key closes the menu, then is typed.
    harness->type("z");
    s = harness->sync();
    // Closing returns to the cursor's column and clears from there downwards, which removes the
    // menu; after that the key is handled as usual.
    EXPECT_EQ(s.output, "\033[6G\033[0J\033[6Gz");
    EXPECT_EQ(s.line, "zzz");
}

TEST_F(ShellKeys, ArgumentsHaveNoCompletions) {
    // Completion offers command names only. The cursor stands at 10 behind "storage li", hence
    // column 14.
    harness->type("storage li");
    harness->sync();
    harness->type("\t");
    EXPECT_EQ(harness->sync().output, "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[14G");
}

TEST_F(ShellKeys, TabWithSeveralMatchesDrawsTheGrid) {
    const std::vector<std::string> variants = names_with_prefix("s");
    // The expected grid below is a single full row, so it depends on exactly three matches.
    ASSERT_EQ(variants.size(), 3u);
    harness->type("s");
    harness->sync();
    harness->type("\t");
    ShellHarness::Sync s = harness->sync();
    // The first name is shown in reverse video. The grid begins one row down and the break after
    // the third name adds another, so the cursor goes up two rows.
    const std::string expected = "\n\r\033[7m" + padded(variants[0]) + "\033[0m" +
                                 padded(variants[1]) + padded(variants[2]) +
                                 "\r\n\033[0J\033[2A\033[5G";
    EXPECT_EQ(s.output, expected);
    EXPECT_EQ(s.line, "s");
    // The notification redraws the open menu below the line.
    EXPECT_NE(s.after.find("\033[7m" + padded(variants[0])), std::string::npos);

    // Right moves the highlight; Enter takes it and closes the menu.
    harness->type(RIGHT);
    s = harness->sync();
    // Only two cells are redrawn: the old one without highlight at column 1 and the new one at
    // column 31, which is one cell width further.
    EXPECT_EQ(s.output, "\n\r\033[1G" + padded(variants[0]) + "\033[1G\033[31G\033[7m" +
                            padded(variants[1]) + "\033[0m\033[1A\033[5G");
    // With the menu open, Enter only puts the name on the line; it does not run it.
    harness->type("\r");
    s = harness->sync();
    const std::string& chosen = variants[1];
    EXPECT_EQ(s.output, "\033[4G" + chosen + "\033[0K" + "\033[" +
                            std::to_string(4 + chosen.size()) + "G\033[0J\033[" +
                            std::to_string(4 + chosen.size()) + "G");
    EXPECT_EQ(s.line, chosen);
    EXPECT_EQ(s.cursor, chosen.size());
}

TEST_F(ShellKeys, LoneEscapeClosesTheMenuAfterTenMilliseconds) {
    harness->type("s\t");
    harness->sync();
    harness->type(ESC);
    // One millisecond short of the time-out, so the shell may not act yet; the single step below
    // completes the ten.
    host_kernel_clock_advance(9);
    EXPECT_EQ(harness->read_available(), "") << "still waiting for the rest of a sequence";
    host_kernel_clock_advance(1);
    host_kernel_settle();
    ShellHarness::Sync s = harness->sync();
    EXPECT_EQ(s.output, "\033[5G\033[0J\033[5G");
    // Closed: Up now browses history (empty) instead of moving in the menu.
    harness->type(UP);
    // An open menu would redraw its highlight here, so silence shows that the key went to the
    // history.
    EXPECT_EQ(harness->sync().output, "");
}

TEST_F(ShellKeys, ArrowSplitWithinTenMillisecondsMovesInTheMenu) {
    const std::vector<std::string> variants = names_with_prefix("s");
    harness->type("s\t");
    harness->sync();
    // If the first byte were taken for a lone Escape, the menu would close before the rest of the
    // arrow arrived.
    for(char c : DOWN) {
        harness->type(std::string(1, c));
        host_kernel_clock_advance(9);
    }
    ShellHarness::Sync s = harness->sync();
    // Down from the only row of column 0 goes to the top of column 1.
    EXPECT_NE(s.output.find("\033[7m" + padded(variants[1])), std::string::npos)
        << testing::PrintToString(s.output);
    // Closing clears downwards with this sequence, while moving the highlight does not use it.
    EXPECT_EQ(s.output.find("\033[0J"), std::string::npos) << "menu not closed";
}

// Movement in a grid of seven names: three columns of 3, 2 and 2 rows.
struct MoveCase {
    const char* name;
    std::vector<std::string> keys;
    size_t expected;
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.name;
}

class ShellMenuMoves : public ShellKeys, public testing::WithParamInterface<MoveCase> {
  protected:
    void SetUp() override {
        // Comes first because it creates the registry. The shell is already running when the seven
        // names are added, and the menu still has to find them.
        ShellKeys::SetUp();
        for(int i = 1; i <= 7; i++)
            cli_registry_add_command(registry, ("m" + std::to_string(i)).c_str(),
                                     CliCommandFlagUseShellThread, record_args, nullptr);
    }
};

TEST_P(ShellMenuMoves, SelectsTheExpectedCell) {
    const MoveCase& c = GetParam();
    const std::vector<std::string> variants = names_with_prefix("m");
    ASSERT_EQ(variants.size(), 7u);
    // The menu opens with cell 0 highlighted, so the moves are counted from there.
    harness->type("m\t");
    harness->sync();
    for(const std::string& key : c.keys)
        harness->type(key);
    harness->type("\r");
    // Enter has copied the highlighted name to the line without running it, so the line tells
    // which cell was selected.
    EXPECT_EQ(harness->sync().line, variants[c.expected]);
}

// Left and Right follow the index and wrap between 6 and 0. Down follows a column and goes on at
// the top of the next: 0, 3, 6, then 1. Column 1 ends at 4, so Down from there goes to 2, and from
// 5, the end of the last column, back to 0. Up is the reverse: from 0 it goes to 5, the end of the
// last column.
INSTANTIATE_TEST_SUITE_P(
    Grid, ShellMenuMoves,
    testing::Values(MoveCase{"right", {RIGHT}, 1}, MoveCase{"tab_is_right", {"\t", "\t"}, 2},
                    MoveCase{"left_wraps_to_last", {LEFT}, 6},
                    MoveCase{"right_wraps_to_first", {LEFT, RIGHT}, 0},
                    MoveCase{"down_same_column", {DOWN}, 3}, MoveCase{"down_down", {DOWN, DOWN}, 6},
                    MoveCase{"down_from_last_row_to_next_column", {DOWN, DOWN, DOWN}, 1},
                    MoveCase{"down_in_short_column", {RIGHT, DOWN}, 4},
                    MoveCase{"down_from_short_column_end", {RIGHT, DOWN, DOWN}, 2},
                    MoveCase{"down_after_last_column_wraps", {RIGHT, RIGHT, DOWN, DOWN}, 0},
                    MoveCase{"up_from_top_goes_to_previous_column_end", {RIGHT, UP}, 6},
                    MoveCase{"up_from_first_column_top", {UP}, 5},
                    MoveCase{"up_same_column", {DOWN, DOWN, UP}, 3}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST_F(ShellKeys, MenuMoveOutputForARowChange) {
    for(int i = 1; i <= 7; i++)
        cli_registry_add_command(registry, ("m" + std::to_string(i)).c_str(),
                                 CliCommandFlagUseShellThread, record_args, nullptr);
    const std::vector<std::string> v = names_with_prefix("m");
    harness->type("m");
    harness->sync();
    harness->type("\t");
    const std::string grid = harness->sync().output;
    // Seven names give two full rows and a third with one name. One row down to the grid and two
    // row breaks make three rows up.
    EXPECT_NE(grid.find("\033[0J\033[3A\033[5G"), std::string::npos) << "three rows up";
    harness->type(DOWN);
    // The old cell is in the top row, so it is redrawn at once; one step down leads to the new
    // one. From there it is two rows up to the line.
    EXPECT_EQ(harness->sync().output, "\n\r\033[1G" + padded(v[0]) +
                                          "\033[1G\033[1B\033[1G\033[7m" + padded(v[3]) +
                                          "\033[0m\033[2A\033[5G");
    harness->type(DOWN);
    // Now the old cell lies in the second row: one step down, redraw, and back up to the top row.
    // The way to the new cell is counted from the top again, two down, and the return takes three.
    EXPECT_EQ(harness->sync().output, "\n\r\033[1B\033[1G" + padded(v[3]) +
                                          "\033[1A\033[1G\033[2B\033[1G\033[7m" + padded(v[6]) +
                                          "\033[0m\033[3A\033[5G");
}

// --- Notifications -------------------------------------------------------------------------

TEST_F(ShellKeys, NotificationPrintsAboveTheLineAndRedrawsIt) {
    harness->type("abc" + LEFT);
    harness->sync();
    // The line break inside the text must give two complete notification lines, each with its own
    // label.
    MivoString* text = mivo_string_alloc_set_str("first\r\nsecond");
    cli_shell_notification_print(harness->shell(), text);
    mivo_string_free(text);
    // The text overwrites the typed line from column 1, clearing leftovers, and the line is drawn
    // again below. The cursor was at 2, so it returns to column 6.
    EXPECT_EQ(harness->read_available(),
              "\033[1G\033[96m[notification]\033[0m first\033[0m\033[0K\r\n"
              "\033[96m[notification]\033[0m second\033[0m\033[0K\r\n"
              "\033[1G>: abc\033[0K\033[6G");
}

TEST(ShellPrompt, PromptNamesNotificationsAndLongPromptsAreCut) {
    CliRegistry* registry = cli_registry_alloc();
    {
        ShellHarness harness(registry, "matter");
        EXPECT_EQ(harness.start(), std::string(cli_test::kMotd) + "\r\nmatter>: ");
        EXPECT_STREQ(cli_shell_get_prompt(harness.shell()), "matter");
        harness.type("x");
        ShellHarness::Sync s = harness.sync();
        EXPECT_EQ(s.line, "x");
        // The cursor counts from the end of the prompt, so a longer prompt does not shift it.
        EXPECT_EQ(s.cursor, 1u);
    }
    {
        // Forty characters exceed the limit by themselves, so the cut also removes the ">: " that
        // normally follows.
        const std::string long_prompt(40, 'p');
        ShellHarness harness(registry, long_prompt.c_str());
        // At most 31 characters of "<prompt>>: ".
        EXPECT_EQ(harness.start(), std::string(cli_test::kMotd) + "\r\n" + std::string(31, 'p'));
    }
    cli_registry_free(registry);
}

// --- Halts -----------------------------------------------------------------------------------

void motd_noop(void*) {}

TEST(ShellDeathTest, MissingPartsAtCreationHalt) {
    CliRegistry* registry = cli_registry_alloc();
    PipeSideBundle pipe = pipe_alloc(64, 1);
    // The halt happens in a child process, so the parent still owns both pipe ends and the
    // registry and frees them below.
    EXPECT_DEATH(cli_shell_alloc(nullptr, nullptr, pipe.bobs_side, registry, nullptr),
                 "mivo_check failed");
    EXPECT_DEATH(cli_shell_alloc(motd_noop, nullptr, nullptr, registry, nullptr),
                 "mivo_check failed");
    EXPECT_DEATH(cli_shell_alloc(motd_noop, nullptr, pipe.bobs_side, nullptr, nullptr),
                 "mivo_check failed");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
    cli_registry_free(registry);
}

TEST_F(ShellKeys, ConfiguringARunningShellHalts) {
    // The prompt and the handling of the pipe end can be set only before the shell is started; the
    // fixture has already started this one.
    EXPECT_DEATH(cli_shell_set_prompt(harness->shell(), "x"), "mivo_check failed");
    EXPECT_DEATH(cli_shell_free_pipe_on_exit(harness->shell()), "mivo_check failed");
}

} // namespace
