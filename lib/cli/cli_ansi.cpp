#include "cli/cli_ansi.h"

#include "core/memmgr_allocator.h"

namespace {

// Marks a modifier parameter that no terminal sends ('0', or not a digit):
// the sequence is still consumed up to its final byte, then dropped.
constexpr uint8_t kInvalidModifiers = 0xFF;

CliAnsiParserResult done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    return {true, {modifiers, key}};
}

CliAnsiParserResult pending(CliAnsiParser* parser, CliAnsiParserState next) {
    parser->state = next;
    return {false, {CliModKeyNo, CliKeyUnrecognized}};
}

// Plain bytes stand for themselves, except that bytes of 128 and above are
// never key codes: they are UTF-8 text the line editor cannot take, and
// passing them through would make them act as cursor or history keys.
CliKey key_from_byte(uint8_t c) {
    return c >= CliKeySpecial ? CliKeyUnrecognized : static_cast<CliKey>(c);
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// The terminal sends 1 + (Shift 1 | Alt 2 | Ctrl 4 | Meta 8). Shift has no
// representation here, so it is dropped rather than read as another key.
uint8_t modifiers_from_parameter(uint8_t c) {
    if(c < '1' || c > '9')
        return kInvalidModifiers;
    return static_cast<uint8_t>((c - '1') & ~1u);
}

} // namespace

CliAnsiParser* cli_ansi_parser_alloc() {
    return mivo_new<CliAnsiParser>(CliAnsiParser{CliAnsiParserStateInitial, CliModKeyNo});
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    mivo_delete(parser);
}

CliKey cli_ansi_key_from_mnemonic(char c) {
    switch(c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char ch) {
    const uint8_t c = static_cast<uint8_t>(ch);

    switch(parser->state) {
        case CliAnsiParserStateInitial:
            if(c == CliKeyEsc)
                return pending(parser, CliAnsiParserStateEscape);
            return done(parser, CliModKeyNo, key_from_byte(c));

        case CliAnsiParserStateEscape:
            if(c == CliKeyEsc)
                return done(parser, CliModKeyNo, CliKeyEsc);
            if(c == '[')
                return pending(parser, CliAnsiParserStateEscapeBrace);
            return done(parser, CliModKeyAlt, key_from_byte(c));

        case CliAnsiParserStateEscapeBrace:
            if(c == '1')
                return pending(parser, CliAnsiParserStateEscapeBraceOne);
            // Keys such as Delete, Insert and Page Up send ESC [ <number> ~:
            // swallow the whole sequence, or its "~" would be typed in.
            if(is_digit(c)) {
                parser->modifiers = static_cast<CliModKey>(kInvalidModifiers);
                return pending(parser, CliAnsiParserStateEscapeBraceOne);
            }
            return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(ch));

        case CliAnsiParserStateEscapeBraceOne:
            if(c == ';')
                return pending(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
            if(is_digit(c)) {
                parser->modifiers = static_cast<CliModKey>(kInvalidModifiers);
                return pending(parser, CliAnsiParserStateEscapeBraceOne);
            }
            return done(parser, CliModKeyNo, CliKeyUnrecognized);

        case CliAnsiParserStateEscapeBraceOneSemicolon:
            if(parser->modifiers != kInvalidModifiers)
                parser->modifiers = static_cast<CliModKey>(modifiers_from_parameter(c));
            return pending(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);

        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers: {
            // A second digit (Meta with Shift sends 10 and up): not a
            // combination this decoder knows, but still one sequence.
            if(is_digit(c)) {
                parser->modifiers = static_cast<CliModKey>(kInvalidModifiers);
                return pending(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
            }
            const uint8_t modifiers = parser->modifiers;
            if(modifiers == kInvalidModifiers)
                return done(parser, CliModKeyNo, CliKeyUnrecognized);
            return done(parser, static_cast<CliModKey>(modifiers), cli_ansi_key_from_mnemonic(ch));
        }
    }

    // A corrupted state byte: start over rather than act on garbage.
    return done(parser, CliModKeyNo, CliKeyUnrecognized);
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    if(lone_escape)
        return {true, {CliModKeyNo, CliKeyEsc}};
    return {false, {CliModKeyNo, CliKeyUnrecognized}};
}
