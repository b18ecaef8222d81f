/*
 * Takes words, integers and quoted texts off the front of a mutable argument string, so that a
 * command can parse its line by calling one reader after another. A reader first finds where the
 * leading item ends, then converts or copies it, and only on success rewrites the argument string
 * with the trimmed remainder. A failed read therefore leaves the text for a different reader to
 * try. Words end at a space alone; tabs and line breaks matter only when the remainder is trimmed.
 */
#include "cli/cli_args.h"

#include "cli/cli_registry.h"
#include "core/check.h"

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view view_of(MivoString* s) {
    return {mivo_string_get_cstr(s), mivo_string_size(s)};
}

void assign(MivoString* s, std::string_view text) {
    // Copies before writing because `text` may be a view into `s` itself, as in consume_and_trim,
    // and because a view has no terminator of its own.
    mivo_string_set_str(s, CliString(text).c_str());
}

// Drops the first `consumed` bytes of `args`, then trims what is left.
void consume_and_trim(MivoString* args, size_t consumed) {
    std::string_view rest = view_of(args).substr(consumed);
    const size_t first = rest.find_first_not_of(kBlanks);
    if(first == std::string_view::npos) {
        assign(args, {});
        return;
    }
    const size_t last = rest.find_last_not_of(kBlanks);
    assign(args, rest.substr(first, last - first + 1));
}

// A decimal signed 32-bit number that spans the whole word: a word such as
// "12abc" is not a number, so it is refused rather than read as 12.
std::optional<int32_t> parse_int32(std::string_view word) {
    size_t i = 0;
    bool negative = false;
    if(i < word.size() && (word[i] == '-' || word[i] == '+')) {
        negative = word[i] == '-';
        i++;
    }
    if(i == word.size())
        return std::nullopt;
    int64_t magnitude = 0;
    // The negative side reaches one further: 2147483648 is accepted after "-" and refused without
    // it.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    for(; i < word.size(); i++) {
        const char c = word[i];
        if(c < '0' || c > '9')
            return std::nullopt;
        // Checking the limit after each digit keeps the 64-bit value from overflowing, however
        // long the word is.
        magnitude = magnitude * 10 + (c - '0');
        if(magnitude > limit)
            return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

} // namespace

size_t args_get_first_word_length(MivoString* args) {
    mivo_check(args);
    const std::string_view text = view_of(args);
    // A leading space gives length 0, which the readers take as "no word"; blanks in front are not
    // skipped here.
    const size_t space = text.find(' ');
    return space == std::string_view::npos ? text.size() : space;
}

bool args_read_string_and_trim(MivoString* args, MivoString* word) {
    mivo_check(args);
    mivo_check(word);
    const size_t length = args_get_first_word_length(args);
    if(length == 0)
        return false;
    assign(word, view_of(args).substr(0, length));
    consume_and_trim(args, length);
    return true;
}

bool args_read_int_and_trim(MivoString* args, int* value) {
    mivo_check(args);
    mivo_check(value);
    const size_t length = args_get_first_word_length(args);
    if(length == 0)
        return false;
    const std::optional<int32_t> number = parse_int32(view_of(args).substr(0, length));
    if(!number)
        return false;
    *value = *number;
    consume_and_trim(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(MivoString* args, MivoString* word) {
    mivo_check(args);
    mivo_check(word);
    const std::string_view text = view_of(args);
    // For `"a b" c` the closing quote is at index 4, so the word becomes `a b` and `c` remains.
    // `""` succeeds with an empty word, while a lone `"` is read as an ordinary word.
    if(text.size() >= 2 && text[0] == '"') {
        const size_t closing = text.find('"', 1);
        if(closing == std::string_view::npos)
            return false;
        assign(word, text.substr(1, closing - 1));
        consume_and_trim(args, closing + 1);
        return true;
    }
    return args_read_string_and_trim(args, word);
}
