/*
 * Runs the path helpers over a table and checks how parts are joined. Each row gives one path and
 * what every extraction should return for it; the same output string serves call after call, so
 * each call must replace the old content rather than append to it.
 */
#include "toolbox/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Frees its MivoString at the end of the scope. Pass the s member to the helpers and do not copy
// the object, since both copies would free one string.
struct Str {
    MivoString* s;
    explicit Str(const char* text = "") : s(mivo_string_alloc_set_str(text)) {}
    ~Str() {
        mivo_string_free(s);
    }
    std::string get() const {
        return mivo_string_get_cstr(s);
    }
};

struct PathCase {
    const char* path;
    const char* cleaned;
    const char* filename;
    const char* filename_trimmed;
    const char* filename_no_ext;
    const char* extension; // "" : buffer left unchanged
    const char* dirname;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class PathTable : public testing::TestWithParam<PathCase> {};

TEST_P(PathTable, Extracts) {
    const PathCase& c = GetParam();
    Str path(c.path);
    Str out;
    path_extract_filename(path.s, out.s, false);
    EXPECT_EQ(out.get(), c.filename);
    path_extract_filename(path.s, out.s, true);
    EXPECT_EQ(out.get(), c.filename_trimmed);
    path_extract_filename_no_ext(c.path, out.s);
    EXPECT_EQ(out.get(), c.filename_no_ext);
    // Five bytes hold four characters and the terminator, so .hidden comes back as .hid; the
    // preset text reveals whether the call wrote at all.
    char ext[5] = "keep";
    path_extract_extension(path.s, ext, sizeof(ext));
    EXPECT_EQ(std::string(ext), *c.extension ? c.extension : "keep");
    path_extract_dirname(c.path, out.s);
    EXPECT_EQ(out.get(), c.dirname);
    // Changes the path in place, so it comes after the extractions that need the raw text.
    path_cleanup(path.s);
    EXPECT_EQ(path.get(), c.cleaned);
}

// Only the last dot splits a name: name.tar.ths becomes name.tar. Without a slash the whole name
// is its own dirname, while /ext has an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, PathTable,
    testing::Values(PathCase{"/ext/a/b.txt", "/ext/a/b.txt", "b.txt", "b", "b", ".txt", "/ext/a"},
                    // Extraction does not clean up; only dirname does.
                    PathCase{" /ext/a/b/ \n", "/ext/a/b", " \n", " \n", " \n", "", "/ext/a"},
                    PathCase{"/ext", "/ext", "ext", "ext", "ext", "", ""},
                    PathCase{"/ext/.hidden", "/ext/.hidden", ".hidden", ".hidden", "", ".hid",
                             "/ext"},
                    PathCase{"/ext/a.b/c", "/ext/a.b/c", "c", "c", "c", "", "/ext/a.b"},
                    PathCase{"name.tar.ths", "name.tar.ths", "name.tar.ths", "name.tar", "name.tar",
                             "", "name.tar.ths"},
                    PathCase{"/ext/x.THS", "/ext/x.THS", "x.THS", "x", "x", ".THS", "/ext"}));

TEST(Path, AppendTrimsTheSuffix) {
    Str p("/ext/apps_data/");
    path_append(p.s, " /foo/ ");
    EXPECT_EQ(p.get(), "/ext/apps_data/foo");
    Str out;
    path_concat("/ext/", "a/b/", out.s);
    EXPECT_EQ(out.get(), "/ext/a/b");
}

} // namespace
