/*
 * Implements a C string interface on top of std::basic_string, with the C++ object hidden behind
 * an opaque handle. Handles are turned into text by text_of and C texts pass through checked, so a
 * null of either kind halts before it is used. The printf family meets in format_into, which
 * measures first and then writes. Larger edits are built from smaller ones: replace_str from a
 * search and replace_at, mid from right and left.
 */
#include "core/mivo_string.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/memmgr_allocator.h"

namespace {

// The text lives on the system heap like every other firmware allocation;
// std::string keeps short texts inside the object.
using Text = std::basic_string<char, std::char_traits<char>, MivoHeapAllocator<char>>;

// Independent of the locale: 'A' (65) becomes 'a' (97), and bytes of 0x80 and above pass
// unchanged.
unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Stops at the first difference or at the shared terminator. Bytes are compared unsigned, so those
// from 0x80 up sort after ASCII. "Ab" against "aC" matches on the first byte and then returns 98 -
// 99 = -1.
int compare_ignoring_case(const char* a, const char* b) {
    for(;; a++, b++) {
        const unsigned char ca = ascii_lower(static_cast<unsigned char>(*a));
        const unsigned char cb = ascii_lower(static_cast<unsigned char>(*b));
        if(ca != cb || ca == '\0')
            return ca - cb;
    }
}

} // namespace

struct MivoString {
    Text text;
};

namespace {

Text& text_of(MivoString* string) {
    mivo_check(string != nullptr);
    return string->text;
}

const Text& text_of(const MivoString* string) {
    mivo_check(string != nullptr);
    return string->text;
}

// Returns its argument so that the check can sit inside the expression that uses the text.
const char* checked(const char* text) {
    mivo_check(text != nullptr);
    return text;
}

size_t position_or_failure(size_t position) {
    return position == Text::npos ? MIVO_STRING_FAILURE : position;
}

// vsnprintf into `out` (replacing its content); returns the characters
// formatted, or a negative value on a bad format.
int format_into(Text& out, const char* format, va_list args) {
    mivo_check(format != nullptr);
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves `args` for the second
    // pass.
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if(length < 0) {
        // A bad format leaves `out` empty, so callers that swap or append it need no branch of
        // their own.
        out.clear();
        return length;
    }
    // This may move the text before `args` is read again, so no argument may point into `out`. The
    // terminator lands in the extra byte that the string keeps behind its size: "%d" with 42 gives
    // length 2, and 3 bytes are written.
    out.resize(static_cast<size_t>(length));
    vsnprintf(out.data(), static_cast<size_t>(length) + 1, format, args);
    return length;
}

} // namespace

extern "C" {

MivoString* mivo_string_alloc(void) {
    return mivo_new<MivoString>();
}

MivoString* mivo_string_alloc_set(const MivoString* source) {
    MivoString* string = mivo_string_alloc();
    string->text = text_of(source);
    return string;
}

MivoString* mivo_string_alloc_set_str(const char* text) {
    MivoString* string = mivo_string_alloc();
    string->text = checked(text);
    return string;
}

MivoString* mivo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    MivoString* string = mivo_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

MivoString* mivo_string_alloc_vprintf(const char* format, va_list args) {
    MivoString* string = mivo_string_alloc();
    // The length is dropped, so a bad format yields an empty string, not a null handle.
    format_into(string->text, format, args);
    return string;
}

void mivo_string_free(MivoString* string) {
    mivo_check(string != nullptr);
    mivo_delete(string);
}

void mivo_string_move(MivoString* destination, MivoString* source) {
    Text& into = text_of(destination);
    Text& from = text_of(source);
    // Moving a string onto itself has to stop here, or the free below would destroy the
    // destination.
    if(destination == source)
        return;
    // A long text changes owner without being copied. The source handle is dead after the free.
    into = std::move(from);
    mivo_string_free(source);
}

void mivo_string_reserve(MivoString* string, size_t capacity) {
    text_of(string).reserve(capacity);
}

void mivo_string_reset(MivoString* string) {
    // Swapping with a fresh string is what reliably gives the block back.
    Text().swap(text_of(string));
}

// The pointer belongs to the string and holds only until the string is next changed or freed.
const char* mivo_string_get_cstr(const MivoString* string) {
    return text_of(string).c_str();
}

size_t mivo_string_size(const MivoString* string) {
    return text_of(string).size();
}

bool mivo_string_empty(const MivoString* string) {
    return text_of(string).empty();
}

char mivo_string_get_char(const MivoString* string, size_t index) {
    const Text& text = text_of(string);
    mivo_assert(index < text.size());
    return text[index];
}

// The index must be below the size, so the terminator at the size itself is not a valid target.
void mivo_string_set_char(MivoString* string, size_t index, char c) {
    Text& text = text_of(string);
    mivo_assert(index < text.size());
    text[index] = c;
}

// Stops at the first zero byte, unlike mivo_string_equal, which covers the full size. Two strings
// that differ only after an embedded zero therefore compare as 0 here but are not equal there.
int mivo_string_cmp(const MivoString* string, const MivoString* other) {
    return std::strcmp(text_of(string).c_str(), text_of(other).c_str());
}

int mivo_string_cmp_str(const MivoString* string, const char* text) {
    return std::strcmp(text_of(string).c_str(), checked(text));
}

int mivo_string_cmpi_str(const MivoString* string, const char* text) {
    return compare_ignoring_case(text_of(string).c_str(), checked(text));
}

bool mivo_string_equal(const MivoString* string, const MivoString* other) {
    return text_of(string) == text_of(other);
}

bool mivo_string_equal_str(const MivoString* string, const char* text) {
    return text_of(string) == checked(text);
}

bool mivo_string_start_with(const MivoString* string, const MivoString* prefix) {
    return text_of(string).starts_with(std::string_view(text_of(prefix)));
}

bool mivo_string_start_with_str(const MivoString* string, const char* prefix) {
    return text_of(string).starts_with(checked(prefix));
}

bool mivo_string_end_with_str(const MivoString* string, const char* suffix) {
    return text_of(string).ends_with(checked(suffix));
}

// Covers the full size, embedded zeros included, so strings that mivo_string_equal accepts hash
// alike.
size_t mivo_string_hash(const MivoString* string) {
    return std::hash<std::string_view>{}(std::string_view(text_of(string)));
}

void mivo_string_set(MivoString* string, const MivoString* source) {
    Text& text = text_of(string);
    if(string != source)
        text = text_of(source);
}

void mivo_string_set_str(MivoString* string, const char* text) {
    // assign() copes with a text that points into the string itself.
    text_of(string).assign(checked(text));
}

void mivo_string_set_n(MivoString* string, const MivoString* source, size_t start, size_t length) {
    Text& text = text_of(string);
    const Text& from = text_of(source);
    mivo_assert(start <= from.size());
    // Built apart from the target, so `string` and `source` may be the same. The length is
    // clipped: "abcdef" from 4 with length 10 gives "ef".
    Text slice = from.substr(start, length);
    text.swap(slice);
}

void mivo_string_push_back(MivoString* string, char c) {
    text_of(string).push_back(c);
}

void mivo_string_cat(MivoString* string, const MivoString* source) {
    Text& text = text_of(string);
    const Text& from = text_of(source);
    if(string == source) {
        // Doubling a string reads from a copy, so the source stays put while the text grows: "ab"
        // becomes "abab".
        Text copy = from;
        text += copy;
    } else {
        text += from;
    }
}

void mivo_string_cat_str(MivoString* string, const char* text) {
    text_of(string).append(checked(text));
}

int mivo_string_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = mivo_string_vprintf(string, format, args);
    va_end(args);
    return length;
}

int mivo_string_vprintf(MivoString* string, const char* format, va_list args) {
    // Formatted into a fresh string first: an argument may be this string's
    // own text.
    Text& text = text_of(string);
    Text formatted;
    // On a bad format `formatted` is empty, so the swap clears the string and the negative value
    // is returned.
    const int length = format_into(formatted, format, args);
    text.swap(formatted);
    return length;
}

int mivo_string_cat_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = mivo_string_cat_vprintf(string, format, args);
    va_end(args);
    return length;
}

int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args) {
    Text& text = text_of(string);
    Text formatted;
    const int length = format_into(formatted, format, args);
    // Nothing is added after a bad format. Formatting apart first also lets an argument be this
    // string's own text.
    text += formatted;
    return length;
}

// A start equal to the size is allowed; only an empty needle is found there.
size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start) {
    const Text& text = text_of(string);
    mivo_assert(start <= text.size());
    return position_or_failure(text.find(checked(needle), start));
}

size_t mivo_string_search_char(const MivoString* string, char c, size_t start) {
    const Text& text = text_of(string);
    mivo_assert(start <= text.size());
    return position_or_failure(text.find(c, start));
}

size_t mivo_string_search_rchar(const MivoString* string, char c, size_t start) {
    const Text& text = text_of(string);
    mivo_assert(start <= text.size());
    // The search covers the whole text from the end, so a last hit before `start` means there is
    // none after it. For '/' in "a/b/c", start 2 gives 3 and start 4 gives a failure.
    const size_t position = text.rfind(c);
    return (position == Text::npos || position < start) ? MIVO_STRING_FAILURE : position;
}

void mivo_string_replace_at(MivoString* string, size_t position, size_t length,
                            const char* replacement) {
    Text& text = text_of(string);
    mivo_assert(position <= text.size());
    // Copied first: the replacement may point into the string itself.
    const Text copy(checked(replacement));
    text.replace(position, length, copy);
}

size_t mivo_string_replace_str(MivoString* string, const char* needle, const char* replacement,
                               size_t start) {
    const size_t position = mivo_string_search_str(string, needle, start);
    if(position == MIVO_STRING_FAILURE)
        return MIVO_STRING_FAILURE;
    // The search has already halted on a null needle, so its length can be taken. An empty needle
    // matches at `start`, which turns the replacement into an insertion.
    mivo_string_replace_at(string, position, std::strlen(needle), replacement);
    return position;
}

void mivo_string_left(MivoString* string, size_t length) {
    Text& text = text_of(string);
    // The guard keeps this from growing the text, as resize would pad it with zero bytes.
    if(length < text.size())
        text.resize(length);
}

void mivo_string_right(MivoString* string, size_t position) {
    Text& text = text_of(string);
    if(position >= text.size()) {
        text.clear();
    } else {
        text.erase(0, position);
    }
}

// The order matters, because `length` counts from `position`: "abcdef" with 2 and 3 becomes
// "cdef", then "cde".
void mivo_string_mid(MivoString* string, size_t position, size_t length) {
    mivo_string_right(string, position);
    mivo_string_left(string, length);
}

void mivo_string_trim(MivoString* string, const char* characters) {
    Text& text = text_of(string);
    const std::string_view set(checked(characters));
    const size_t last = text.find_last_not_of(set.data(), Text::npos, set.size());
    // No byte outside the set: the text is empty or consists of trimmed characters only.
    if(last == Text::npos) {
        text.clear();
        return;
    }
    // The tail goes first. The byte at `last` stays, so the search for the first kept byte cannot
    // fail. With spaces, " ab " has last 2, becomes " ab", then "ab".
    text.resize(last + 1);
    text.erase(0, text.find_first_not_of(set.data(), 0, set.size()));
}

void mivo_string_to_upper_in_place(MivoString* string) {
    for(char& c : text_of(string)) {
        if(c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    }
}

size_t mivo_string_utf8_length(const MivoString* string) {
    const Text& text = text_of(string);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t count = 0;
    size_t i = 0;
    while(i < size) {
        const unsigned char lead = bytes[i];
        count++;
        if(lead < 0x80) {
            i++;
            continue;
        }
        // Length and the allowed range of the second byte, which rules out
        // overlong forms, surrogates and values above U+10FFFF.
        size_t length = 0;
        // The range for a second byte unless the lead narrows it below.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if(lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if(lead == 0xE0) {
            length = 3;
            // E0 with a second byte under A0 would encode a value below U+0800, which fits in two
            // bytes.
            low = 0xA0;
        } else if(lead == 0xED) {
            length = 3;
            // ED with A0 or more would give the surrogates U+D800 to U+DFFF.
            high = 0x9F;
        } else if(lead >= 0xE1 && lead <= 0xEF) {
            length = 3;
        } else if(lead == 0xF0) {
            length = 4;
            // F0 with less than 90 would stay below U+10000, which fits in three bytes.
            low = 0x90;
        } else if(lead == 0xF4) {
            length = 4;
            high = 0x8F;
        } else if(lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else {
            i++; // not a lead byte
            continue;
        }
        // A valid sequence, or its longest valid beginning, counts once;
        // the byte that breaks it starts the next count.
        size_t taken = 1;
        // The bytes E2 82 41 count as 2: E2 82 is a cut-off beginning and 41 starts afresh. E0 80
        // also counts as 2, since 80 is outside the range for E0 and is left for the next round.
        if(i + 1 < size && bytes[i + 1] >= low && bytes[i + 1] <= high) {
            taken = 2;
            while(taken < length && i + taken < size && (bytes[i + taken] & 0xC0) == 0x80)
                taken++;
        }
        i += taken;
    }
    return count;
}

} // extern "C"
