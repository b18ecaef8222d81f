// MivoString against references: std::string for the text operations,
// Python's UTF-8 decoder for code point counts, the heap figures for
// storage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/memmgr.h"
#include "core/mivo_string.h"

namespace {

// Freeing null halts, but unique_ptr does not call its deleter for a null pointer, so an emptied
// Str is fine.
struct StringDeleter {
    void operator()(MivoString* s) const {
        mivo_string_free(s);
    }
};
using Str = std::unique_ptr<MivoString, StringDeleter>;

Str make(const char* text) {
    return Str(mivo_string_alloc_set_str(text));
}

// Built from the stored size and not from the terminator, so a wrong length or an embedded zero
// byte shows up in comparisons.
std::string text(const Str& s) {
    return std::string(mivo_string_get_cstr(s.get()), mivo_string_size(s.get()));
}

// Comparison functions promise only the sign of their result, so 7 and 1 must count as equal: both
// become 1, and -3 becomes -1.
int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

TEST(MivoString, EmptyOnAllocation) {
    Str s(mivo_string_alloc());
    EXPECT_TRUE(mivo_string_empty(s.get()));
    EXPECT_EQ(mivo_string_size(s.get()), 0U);
    EXPECT_STREQ(mivo_string_get_cstr(s.get()), "");
}

TEST(MivoString, ShortTextsStayInsideTheObject) {
    const size_t baseline = memmgr_get_free_heap();
    MivoString* empty = mivo_string_alloc();
    // The object's cost is measured, not assumed, so the test does not depend on the size of
    // MivoString.
    const size_t object = baseline - memmgr_get_free_heap();
    mivo_string_free(empty);
    // The later differences are all taken against this baseline, so they mean nothing unless the
    // free restored it.
    ASSERT_EQ(memmgr_get_free_heap(), baseline);

    Str s = make("1234567");
    // Seven characters and the terminator make 8 bytes.
    EXPECT_EQ(baseline - memmgr_get_free_heap(), object) << "7 bytes need no second block";

    // 7 + 42 = 49 characters, too long to stay in the object.
    mivo_string_cat_str(s.get(), "890123456789012345678901234567890123456789");
    EXPECT_GT(baseline - memmgr_get_free_heap(), object) << "a long text takes a heap block";
    EXPECT_EQ(text(s), "1234567890123456789012345678901234567890123456789");

    mivo_string_reset(s.get());
    EXPECT_TRUE(mivo_string_empty(s.get()));
    EXPECT_EQ(baseline - memmgr_get_free_heap(), object) << "reset gives the block back";

    // This is unique_ptr's reset, which frees the object itself; mivo_string_reset above only
    // emptied the text.
    s.reset();
    EXPECT_EQ(memmgr_get_free_heap(), baseline);
}

TEST(MivoString, AllocationForms) {
    Str a = make("alpha");
    Str b(mivo_string_alloc_set(a.get()));
    EXPECT_EQ(text(b), "alpha");
    // 3.25 is exact in binary and lies halfway between 3.2 and 3.3; the tie goes to the even
    // digit, and padding to width 5 gives 003.2. The double dash is the separator followed by the
    // minus sign.
    Str c(mivo_string_alloc_printf("%s-%d-%05.1f", "x", -42, 3.25));
    EXPECT_EQ(text(c), "x--42-003.2");

    // move: the destination takes the text, the source is gone.
    const size_t before = memmgr_get_free_heap();
    MivoString* source = mivo_string_alloc_set_str("a text long enough to live on the heap");
    // Move also disposes of the source object, so `source` must be neither used nor freed after
    // this. That is why it is a raw pointer and not a Str.
    mivo_string_move(b.get(), source);
    EXPECT_EQ(text(b), "a text long enough to live on the heap");
    EXPECT_LE(memmgr_get_free_heap(), before);

    // Reserving changes the storage only; text and length must come through untouched.
    mivo_string_reserve(a.get(), 500);
    EXPECT_EQ(text(a), "alpha");
}

TEST(MivoString, FormattingReturnsTheCharacterCount) {
    Str s = make("old");
    EXPECT_EQ(mivo_string_printf(s.get(), "%u items", 12U), 8);
    EXPECT_EQ(text(s), "12 items");
    // Counts only the appended part: ", done" is 6 characters, although the string now has 14.
    EXPECT_EQ(mivo_string_cat_printf(s.get(), ", %s", "done"), 6);
    EXPECT_EQ(text(s), "12 items, done");
    // The string's own text as an argument.
    EXPECT_EQ(mivo_string_printf(s.get(), "[%s]", mivo_string_get_cstr(s.get())), 16);
    // 14 characters and two brackets make 16. The argument pointed into the string being
    // overwritten, so the old text has to be read completely before its storage changes.
    EXPECT_EQ(text(s), "[12 items, done]");
    // Far longer than the current text, so the output has to grow the storage and must not be cut
    // to a fixed buffer.
    const std::string long_text(3000, 'q');
    EXPECT_EQ(mivo_string_cat_printf(s.get(), "%s", long_text.c_str()), 3000);
    EXPECT_EQ(mivo_string_size(s.get()), 3016U);
}

TEST(MivoString, Comparison) {
    struct Case {
        const char* a;
        const char* b;
    };
    // Includes bytes from 0x80 up. strcmp compares them as unsigned, so 0x7F sorts before 0x80; a
    // comparison of signed chars would turn that around.
    const Case cases[] = {{"", ""},   {"a", ""},         {"abc", "abd"},     {"abc", "ab"},
                          {"B", "a"}, {"\xC3\xA4", "a"}, {"Hello", "hello"}, {"\x7F", "\x80"}};
    for(const Case& c : cases) {
        Str a = make(c.a);
        Str b = make(c.b);
        EXPECT_EQ(sign(mivo_string_cmp(a.get(), b.get())), sign(std::strcmp(c.a, c.b))) << c.a;
        EXPECT_EQ(sign(mivo_string_cmp_str(a.get(), c.b)), sign(std::strcmp(c.a, c.b))) << c.a;
        EXPECT_EQ(mivo_string_equal(a.get(), b.get()), std::strcmp(c.a, c.b) == 0);
        EXPECT_EQ(mivo_string_equal_str(a.get(), c.b), std::strcmp(c.a, c.b) == 0);
    }
    Str hello = make("Hello");
    EXPECT_EQ(mivo_string_cmpi_str(hello.get(), "hELLO"), 0);
    // Case is folded first, then "hello" and "help" differ at the fourth letter, where l comes
    // before p.
    EXPECT_LT(mivo_string_cmpi_str(hello.get(), "help"), 0);
    Str umlaut = make("\xC3\x84");
    EXPECT_NE(mivo_string_cmpi_str(umlaut.get(), "\xC3\xA4"), 0) << "only ASCII folds";

    EXPECT_TRUE(mivo_string_start_with_str(hello.get(), "He"));
    EXPECT_TRUE(mivo_string_start_with_str(hello.get(), ""));
    // The prefix is longer than the string, so the answer must be false without comparing beyond
    // the end. The suffix check below covers the same at the other side.
    EXPECT_FALSE(mivo_string_start_with_str(hello.get(), "Hello!"));
    EXPECT_TRUE(mivo_string_end_with_str(hello.get(), "llo"));
    EXPECT_FALSE(mivo_string_end_with_str(hello.get(), "xHello"));
    Str prefix = make("Hel");
    EXPECT_TRUE(mivo_string_start_with(hello.get(), prefix.get()));

    Str same = make("Hello");
    // Two objects with equal text must hash alike. Nothing is claimed about different texts, which
    // may collide.
    EXPECT_EQ(mivo_string_hash(hello.get()), mivo_string_hash(same.get()));
}

TEST(MivoString, EdgeCases) {
    Str ten = make("0123456789");
    mivo_string_mid(ten.get(), 3, 4);
    EXPECT_EQ(text(ten), "3456");

    Str s = make("abc");
    // The failure value is the largest size_t, so it cannot be mistaken for a position; a bare
    // truth test on a result would be wrong, as 0 is a valid hit.
    EXPECT_EQ(mivo_string_search_char(s.get(), 'z', 0), MIVO_STRING_FAILURE);
    EXPECT_EQ(MIVO_STRING_FAILURE, static_cast<size_t>(-1));

    // Bytes outside ASCII must pass through unchanged while the z after them is still raised. The
    // last escape ends before z only because z is no hex digit; a letter from a to f there would
    // be swallowed.
    Str mixed = make("abc-XYZ 09_{}\xE4\xC3\xB6z");
    mivo_string_to_upper_in_place(mixed.get());
    EXPECT_EQ(text(mixed), "ABC-XYZ 09_{}\xE4\xC3\xB6Z");

    Str utf8 = make("\xC3\xA4\xC3\xB6x");
    // Size counts bytes and utf8_length code points: two characters of two bytes each and an x
    // give 5 and 3.
    EXPECT_EQ(mivo_string_size(utf8.get()), 5U);
    EXPECT_EQ(mivo_string_utf8_length(utf8.get()), 3U);

    Str chars = make("hello");
    EXPECT_EQ(mivo_string_get_char(chars.get(), 1), 'e');
    mivo_string_set_char(chars.get(), 0, 'j');
    EXPECT_EQ(text(chars), "jello");
    // A zero byte is a character like any other here: the length is stored and not found by
    // looking for the terminator, so it goes from 5 to 6.
    mivo_string_push_back(chars.get(), '\0');
    EXPECT_EQ(mivo_string_size(chars.get()), 6U);
}

// Random edits applied both to a MivoString and to a std::string that
// follows the interface's definitions directly.
TEST(MivoString, RandomEditsMatchTheReference) {
    // A fixed seed makes the sequence repeatable, so a reported step number leads to the same
    // failure again.
    std::mt19937 random(99);
    // Few characters, so that searches hit often; blanks for the trim case and lower-case letters
    // for the upper-case one.
    const std::string alphabet = "ab/ \t\r\nxyZ";
    // Length 0 to max inclusive, so empty operands and needles occur as well.
    auto random_text = [&](size_t max) {
        std::string t;
        const size_t n = random() % (max + 1);
        for(size_t i = 0; i < n; i++)
            t += alphabet[random() % alphabet.size()];
        return t;
    };
    Str s(mivo_string_alloc());
    std::string ref;
    for(int step = 0; step < 20000; step++) {
        const size_t size = ref.size();
        // 0 to size inclusive. The end itself is a valid position, while one past it halts, as the
        // misuse cases below show.
        const size_t position = random() % (size + 1);
        // 0 to 5 and not limited to what is left, so edits often reach past the end and must be
        // cut off there.
        const size_t length = random() % 6;
        const std::string operand = random_text(4);
        // The modulus has to match the number of cases: a new case needs a larger one or it is
        // never drawn.
        switch(random() % 14) {
            case 0:
                mivo_string_set_str(s.get(), operand.c_str());
                ref = operand;
                break;
            case 1:
                mivo_string_cat_str(s.get(), operand.c_str());
                ref += operand;
                break;
            case 2:
                mivo_string_push_back(s.get(), 'q');
                ref += 'q';
                break;
            case 3:
                mivo_string_left(s.get(), length);
                // resize would lengthen a shorter text with zero bytes, whereas left leaves it as
                // it is.
                if(length < ref.size())
                    ref.resize(length);
                break;
            case 4:
                // The argument is where the kept part begins, not how long it is: right(2) on
                // "abcde" leaves "cde".
                mivo_string_right(s.get(), position);
                ref = ref.substr(position);
                break;
            case 5:
                mivo_string_mid(s.get(), position, length);
                ref = ref.substr(position, length);
                break;
            case 6: {
                mivo_string_trim(s.get(), " \t\r\n");
                // For " ab\t" first is 1 and the last kept index 2, giving length 2 - 1 + 1 = 2.
                // If nothing but blanks is present, the result is empty.
                const size_t first = ref.find_first_not_of(" \t\r\n");
                ref = first == std::string::npos
                          ? ""
                          : ref.substr(first, ref.find_last_not_of(" \t\r\n") - first + 1);
                break;
            }
            case 7:
                mivo_string_replace_at(s.get(), position, length, operand.c_str());
                ref.replace(position, length, operand);
                break;
            case 8: {
                const std::string needle = random_text(2);
                // Looked up before the edit, since both the return value and the place of the
                // change refer to the old text. An empty needle is found at `position` itself, so
                // the operand is inserted there.
                const size_t found = ref.find(needle, position);
                const size_t result =
                    mivo_string_replace_str(s.get(), needle.c_str(), operand.c_str(), position);
                ASSERT_EQ(result, found == std::string::npos ? MIVO_STRING_FAILURE : found);
                // Only the first hit at or after `position` is replaced; without a hit the text
                // stays unchanged.
                if(found != std::string::npos)
                    ref.replace(found, needle.size(), operand);
                break;
            }
            case 9: {
                const std::string needle = random_text(3);
                const size_t found = ref.find(needle, position);
                ASSERT_EQ(mivo_string_search_str(s.get(), needle.c_str(), position),
                          found == std::string::npos ? MIVO_STRING_FAILURE : found);
                break;
            }
            case 10: {
                const char c = alphabet[random() % alphabet.size()];
                const size_t found = ref.find(c, position);
                ASSERT_EQ(mivo_string_search_char(s.get(), c, position),
                          found == std::string::npos ? MIVO_STRING_FAILURE : found);
                // The last occurrence, provided it is at or after start.
                const size_t last = ref.rfind(c);
                // With "abxa", 'b' and start 2 the last b is at 1, before the start, so the search
                // fails.
                ASSERT_EQ(mivo_string_search_rchar(s.get(), c, position),
                          last == std::string::npos || last < position ? MIVO_STRING_FAILURE
                                                                       : last);
                break;
            }
            case 11: {
                Str source = make(operand.c_str());
                const size_t start = random() % (operand.size() + 1);
                // Replaces the whole target with a slice of the source; the start refers to the
                // source and the length is cut at its end.
                mivo_string_set_n(s.get(), source.get(), start, length);
                ref = operand.substr(start, length);
                break;
            }
            case 12:
                mivo_string_to_upper_in_place(s.get());
                for(char& c : ref) {
                    if(c >= 'a' && c <= 'z')
                        c = static_cast<char>(c - 32);
                }
                break;
            case 13:
                // Source and destination are the same object, so growing may move the very bytes
                // that are being copied.
                mivo_string_cat(s.get(), s.get());
                ref += ref;
                // Each such step doubles the text. Without the cut back to 50 it would grow out of
                // hand over 20000 steps.
                if(ref.size() > 200) {
                    mivo_string_left(s.get(), 50);
                    ref.resize(50);
                }
                break;
        }
        ASSERT_EQ(text(s), ref) << "step " << step;
        // Checked separately, because text() reads by size and would not notice a missing
        // terminator.
        ASSERT_EQ(mivo_string_get_cstr(s.get())[ref.size()], '\0');
    }
}

TEST(MivoString, TrimWithASeparator) {
    Str path = make("//ext/apps_data//");
    // Only the two ends are trimmed; the slash between the words stays.
    mivo_string_trim(path.get(), "/");
    EXPECT_EQ(text(path), "ext/apps_data");
    Str only = make("////");
    mivo_string_trim(only.get(), "/");
    EXPECT_TRUE(mivo_string_empty(only.get()));
    Str none = make(" x ");
    mivo_string_trim(none.get(), "");
    EXPECT_EQ(text(none), " x ");
}

// Code point counts against Python's decoder (invalid parts count as one
// replacement character each), on hand-made and random byte strings.
TEST(MivoString, Utf8LengthMatchesPython) {
    // The order matters: Python's answers come back as bare numbers and are matched to the samples
    // by position alone.
    std::vector<std::string> samples = {
        "",
        "abc",
        "\xC3\xA4",
        "\xE2\x96\xB9\xE2\x97\x83",
        "\xE2\x88\x9E",
        "\xF0\x9F\x98\x80",
        "\xD0\x9F\xD1\x80\xD0\xB8", // Cyrillic
        "\x80",
        "\xC3",
        "\xE2\x96",
        "\xF0\x9F\x98",
        "\xC0\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xFF\xFE",
        "a\xE2\x96z",
        "\xE0\x80\x80",
        "\xF0\x80\x80\x80",
        "\xC2\x80\xC2",
    };
    std::mt19937 random(7);
    for(int i = 0; i < 300; i++) {
        std::string bytes;
        const size_t n = random() % 12;
        for(size_t j = 0; j < n; j++) {
            // Bias towards bytes that make UTF-8 sequences.
            const unsigned r = random() % 4;
            // A quarter of the bytes are ASCII, a quarter lie in 0x80 to 0xBF and half in 0xC0 to
            // 0xFF, so complete, cut and misplaced sequences all turn up.
            bytes += static_cast<char>(r == 0   ? random() % 0x80
                                       : r == 1 ? 0x80 + random() % 0x40
                                                : 0xC0 + random() % 0x40);
        }
        samples.push_back(bytes);
    }

    // The script is passed in double quotes on the shell command line, so it may itself use only
    // single quotes.
    std::string script = "import sys\nfor line in sys.stdin:\n"
                         "    print(len(bytes.fromhex(line.strip()).decode('utf-8', 'replace')))\n";
    // A writable array, since mkstemp replaces the X's with the name it actually created.
    char path[] = "/tmp/orlume-utf8-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        std::string input;
        for(const std::string& sample : samples) {
            // Hex keeps each sample on one line whatever it contains: a raw newline among the
            // random bytes would split it. The unsigned type matters, as a negative char would
            // print more than two digits.
            for(unsigned char c : sample) {
                char hex[3];
                snprintf(hex, sizeof(hex), "%02x", c);
                input += hex;
            }
            input += '\n';
        }
        ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // Closed before Python starts, and the command opens the file anew by its path, reading it
        // from the beginning.
        close(fd);
    }
    const std::string command =
        std::string(STRING_TEST_PYTHON) + " -c \"" + script + "\" < " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    for(const std::string& sample : samples) {
        unsigned long expected = 0;
        // Stops at the first missing number, as everything after it would be compared with the
        // wrong sample.
        ASSERT_EQ(fscanf(pipe, "%lu", &expected), 1);
        Str s(mivo_string_alloc());
        // Added byte by byte because a random sample can contain a zero byte, at which a C string
        // would end.
        for(char c : sample)
            mivo_string_push_back(s.get(), c);
        // Only for the failure message; the bytes appear in decimal, so 0xC3 reads 195.
        std::string hex;
        for(unsigned char c : sample)
            hex += std::to_string(c) + " ";
        EXPECT_EQ(mivo_string_utf8_length(s.get()), expected) << hex;
    }
    // A nonzero status would mean that Python itself failed, even if enough numbers had arrived.
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);
}

TEST(MivoStringDeathTest, MisuseHalts) {
    struct Case {
        const char* what;
        void (*call)();
        const char* message;
    };
    // Null arguments are expected to end in mivo_check, positions out of range in mivo_assert.
    const Case cases[] = {
        {"null string", [] { (void)mivo_string_size(nullptr); }, "mivo_check failed"},
        {"null text", [] { (void)mivo_string_alloc_set_str(nullptr); }, "mivo_check failed"},
        {"free null", [] { mivo_string_free(nullptr); }, "mivo_check failed"},
        {"get past the end",
         [] {
             // The text has indices 0 and 1. Index 2 holds the terminator, which get_char does not
             // hand out.
             MivoString* s = mivo_string_alloc_set_str("ab");
             (void)mivo_string_get_char(s, 2);
         },
         "mivo_assert failed"},
        {"set past the end",
         [] {
             // Setting a character cannot lengthen a string, so even index 0 is out of range in an
             // empty one.
             MivoString* s = mivo_string_alloc();
             mivo_string_set_char(s, 0, 'x');
         },
         "mivo_assert failed"},
        {"search from past the end",
         [] {
             // Start 2 would still be valid for a text of size 2, being its end; 3 is the first
             // that halts. The next two cases use the same boundary.
             MivoString* s = mivo_string_alloc_set_str("ab");
             (void)mivo_string_search_char(s, 'a', 3);
         },
         "mivo_assert failed"},
        {"replace past the end",
         [] {
             MivoString* s = mivo_string_alloc_set_str("ab");
             mivo_string_replace_at(s, 3, 1, "x");
         },
         "mivo_assert failed"},
        {"slice past the end",
         [] {
             // The target is empty, but the start is measured against the source, whose size is 2.
             MivoString* s = mivo_string_alloc();
             MivoString* source = mivo_string_alloc_set_str("ab");
             mivo_string_set_n(s, source, 3, 1);
         },
         "mivo_assert failed"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(70), c.message) << c.what;
    }
}
