/*
 * Checks how the escape-sequence parser turns terminal bytes into keys with modifiers. Most of the
 * work is in one table: decode() feeds a case's bytes to a fresh parser, gathers the completed
 * keys, and the test compares them in order with the expected ones. A case may end with the escape
 * time-out, which settles whether a pending ESC was a key of its own. Two further tests cover a
 * parser used again after a time-out and the mapping of final letters.
 */
#include "cli/cli_ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Decoded {
    bool done;
    CliModKey modifiers;
    CliKey key;
};

// Feeds the bytes one by one; collects every completed result and, with
// `timeout`, the result of the escape time-out after the last byte.
std::vector<Decoded> decode(const std::string& bytes, bool timeout = false) {
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    std::vector<Decoded> out;
    for(char c : bytes) {
        CliAnsiParserResult r = cli_ansi_parser_feed(parser, c);
        if(r.is_done)
            out.push_back({true, r.result.modifiers, r.result.key});
    }
    if(timeout) {
        // Stands for the silence after the last byte. A lone ESC becomes the Esc key here, while a
        // half-received sequence such as ESC [ 1 ; is dropped without a key.
        CliAnsiParserResult r = cli_ansi_parser_feed_timeout(parser);
        if(r.is_done)
            out.push_back({true, r.result.modifiers, r.result.key});
    }
    // After a time-out nothing may stay pending.
    if(timeout) {
        EXPECT_EQ(parser->state, CliAnsiParserStateInitial) << "parser left mid-sequence";
    }
    cli_ansi_parser_free(parser);
    return out;
}

struct KeyCase {
    const char* name;
    std::string bytes;
    // Without it a trailing ESC stays pending and yields no key, as in no_timeout_no_key.
    bool timeout;
    // In order of completion; empty when the bytes must produce nothing.
    std::vector<std::pair<CliModKey, CliKey>> keys;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class AnsiKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(AnsiKeys, DecodesToKeys) {
    const KeyCase& c = GetParam();
    std::vector<Decoded> got = decode(c.bytes, c.timeout);
    // Ends the test on a different count, since the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.keys.size());
    for(size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].modifiers, c.keys[i].first) << "key " << i;
        EXPECT_EQ(got[i].key, c.keys[i].second) << "key " << i;
    }
}

// A std::string, so that the cases can join it to literals with +.
const std::string ESC = "\x1b";

// The number after "1;" is one more than a sum of modifier bits: Shift 1, Alt 2, Ctrl 4, Meta 8.
// So 5 is Ctrl, 9 is Meta, and 7 gives 6, Ctrl with Alt, which has no name of its own here and is
// cast. Shift is masked out: 4 gives 3, of which Alt is left. 10 would be Meta with Shift, but a
// parameter of two digits is not accepted. Rejected sequences still yield one unrecognised key,
// and it comes at their last byte, so that the text behind them is read normally.
INSTANTIATE_TEST_SUITE_P(
    Table, AnsiKeys,
    testing::Values(
        KeyCase{"printable", "a", false, {{CliModKeyNo, static_cast<CliKey>('a')}}},
        KeyCase{"control_c", "\x03", false, {{CliModKeyNo, CliKeyETX}}},
        KeyCase{"cr", "\r", false, {{CliModKeyNo, CliKeyCR}}},
        KeyCase{"del", "\x7f", false, {{CliModKeyNo, CliKeyDEL}}},
        KeyCase{"up", ESC + "[A", false, {{CliModKeyNo, CliKeyUp}}},
        KeyCase{"down", ESC + "[B", false, {{CliModKeyNo, CliKeyDown}}},
        KeyCase{"right", ESC + "[C", false, {{CliModKeyNo, CliKeyRight}}},
        KeyCase{"left", ESC + "[D", false, {{CliModKeyNo, CliKeyLeft}}},
        KeyCase{"end", ESC + "[F", false, {{CliModKeyNo, CliKeyEnd}}},
        KeyCase{"home", ESC + "[H", false, {{CliModKeyNo, CliKeyHome}}},
        KeyCase{"unknown_final", ESC + "[Z", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"ctrl_left", ESC + "[1;5D", false, {{CliModKeyCtrl, CliKeyLeft}}},
        KeyCase{"ctrl_right", ESC + "[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
        KeyCase{"alt_right", ESC + "[1;3C", false, {{CliModKeyAlt, CliKeyRight}}},
        KeyCase{"meta_up", ESC + "[1;9A", false, {{CliModKeyMeta, CliKeyUp}}},
        KeyCase{"no_modifier_param", ESC + "[1;1A", false, {{CliModKeyNo, CliKeyUp}}},
        // Shift is dropped: it must neither look like Alt nor, with Alt,
        // like Ctrl (which would move by words).
        KeyCase{"shift_right", ESC + "[1;2C", false, {{CliModKeyNo, CliKeyRight}}},
        KeyCase{"shift_alt_left", ESC + "[1;4D", false, {{CliModKeyAlt, CliKeyLeft}}},
        KeyCase{"ctrl_shift_left", ESC + "[1;6D", false, {{CliModKeyCtrl, CliKeyLeft}}},
        KeyCase{"ctrl_alt_left", ESC + "[1;7D", false, {{static_cast<CliModKey>(6), CliKeyLeft}}},
        // Parameters no terminal sends: the whole sequence is swallowed.
        KeyCase{"zero_param", ESC + "[1;0C", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"letter_param", ESC + "[1;xC", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"one_then_other", ESC + "[1x", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        // Editing keys of the numbered form are one unrecognised key, so
        // no "~" or digit leaks out as typed text.
        KeyCase{"delete_key", ESC + "[3~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"home_tilde_form", ESC + "[1~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{
            "function_key_two_digits", ESC + "[15~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"ctrl_delete", ESC + "[3;5~", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"numbered_with_letter", ESC + "[2;5C", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"meta_shift_two_digit_param",
                ESC + "[1;10A",
                false,
                {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"delete_then_text",
                ESC + "[3~x",
                false,
                {{CliModKeyNo, CliKeyUnrecognized}, {CliModKeyNo, static_cast<CliKey>('x')}}},
        KeyCase{"alt_letter", ESC + "x", false, {{CliModKeyAlt, static_cast<CliKey>('x')}}},
        KeyCase{"double_escape", ESC + ESC, false, {{CliModKeyNo, CliKeyEsc}}},
        KeyCase{"lone_escape_timeout", ESC, true, {{CliModKeyNo, CliKeyEsc}}},
        KeyCase{"no_timeout_no_key", ESC, false, {}},
        KeyCase{"partial_sequence_timeout", ESC + "[1;", true, {}},
        KeyCase{"timeout_when_idle", "", true, {}},
        // UTF-8 text: never key codes, so it cannot move the cursor.
        KeyCase{"utf8_bytes",
                "\xd0\x96",
                false,
                {{CliModKeyNo, CliKeyUnrecognized}, {CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"byte_129", "\x81", false, {{CliModKeyNo, CliKeyUnrecognized}}},
        KeyCase{"alt_high_byte", ESC + "\x83", false, {{CliModKeyAlt, CliKeyUnrecognized}}},
        KeyCase{"sequence_then_text",
                ESC + "[Aab",
                false,
                {{CliModKeyNo, CliKeyUp},
                 {CliModKeyNo, static_cast<CliKey>('a')},
                 {CliModKeyNo, static_cast<CliKey>('b')}}}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Unlike the table's cases, this one goes on feeding the same parser after the time-out, which
// shows that no state is carried over.
TEST(AnsiParser, TimeoutAfterPartialSequenceRestartsCleanly) {
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    cli_ansi_parser_feed(parser, '\x1b');
    cli_ansi_parser_feed(parser, '[');
    // ESC [ alone is no key, so the time-out reports nothing and just resets.
    EXPECT_FALSE(cli_ansi_parser_feed_timeout(parser).is_done);
    // The letter after the dropped sequence is plain text again.
    CliAnsiParserResult r = cli_ansi_parser_feed(parser, 'A');
    // Had the "[" been remembered, this "A" would complete the Up key instead.
    EXPECT_TRUE(r.is_done);
    EXPECT_EQ(r.result.modifiers, CliModKeyNo);
    EXPECT_EQ(r.result.key, static_cast<CliKey>('A'));
    cli_ansi_parser_free(parser);
}

TEST(AnsiParser, Mnemonics) {
    // Case matters: "A" is Up while "a" is unknown. "~" ends the numbered sequences and names no
    // key itself.
    const std::pair<char, CliKey> table[] = {
        {'A', CliKeyUp},  {'B', CliKeyDown}, {'C', CliKeyRight},        {'D', CliKeyLeft},
        {'F', CliKeyEnd}, {'H', CliKeyHome}, {'a', CliKeyUnrecognized}, {'~', CliKeyUnrecognized}};
    for(auto [c, key] : table)
        EXPECT_EQ(cli_ansi_key_from_mnemonic(c), key) << c;
}

} // namespace
