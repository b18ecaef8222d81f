#pragma once

// Terminal input decoder: turns the bytes a terminal sends into key
// combinations. A lone ESC stays pending until the owner reports that no
// further byte arrived in time (cli_ansi_parser_feed_timeout).

#include <cstdint>

enum CliKey : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
};

enum CliModKey : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
};

struct CliKeyCombo {
    CliModKey modifiers;
    CliKey key;
};

inline bool operator==(const CliKeyCombo& a, const CliKeyCombo& b) {
    return a.modifiers == b.modifiers && a.key == b.key;
}

enum CliAnsiParserState : uint8_t {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
};

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

struct CliAnsiParserResult {
    bool is_done;
    CliKeyCombo result;
};

CliAnsiParser* cli_ansi_parser_alloc();
void cli_ansi_parser_free(CliAnsiParser* parser);

// Feeds one received byte.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);

// Called when no byte followed within the escape time-out: a pending lone
// ESC completes as the Escape key; any other partial sequence is dropped.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

// Final letter of a cursor sequence ("A" Up, "B" Down, ...) to its key.
CliKey cli_ansi_key_from_mnemonic(char c);
