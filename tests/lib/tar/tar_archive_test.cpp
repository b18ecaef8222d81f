/*
 * Drives the archive code and the tar command through the storage service and checks the outcome
 * on the host's file system. A Python script builds and lists archives, so neither packing nor
 * unpacking is judged by its own counterpart alone. Paths come in two forms: the code under test
 * takes those under /ext, while the shell, the script and the file checks need them translated by
 * host_path(). Calls into the archive code run inside run_as(), and their results come back
 * through variables captured by reference. Each test works in a folder under /ext that bears its
 * name, so tests do not meet each other's files.
 */
#include "tar/tar_archive.h"
#include "tar_command/tar_command.h"
#include "storage_test_env.h"

#include "core/thread.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

// Reads until the child closes its output and then collects the exit status; a status other than 0
// fails the test but still returns the text.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// A missing file gives an empty string. Comparing with text that is not empty therefore also
// proves that the file exists, while an empty file needs a separate check.
std::string slurp(const std::string& host) {
    std::ifstream f(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Shares one storage handle among the tests of a suite and gives each test its own folder. make()
// and unpack() are the two halves most tests consist of.
class TarTest : public testing::Test {
  protected:
    // Runs once per suite, ahead of its first test. TarFormatTest inherits it, so that suite goes
    // through it too. The board has to be prepared before the service starts.
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    void SetUp() override {
        // For a test with parameters the name contains a slash, as in "SomeTest/pax", so the
        // folder has two levels; create_directories makes both.
        name = testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = "/ext/" + name;
        fs::create_directories(storage_test::host_path(dir));
    }
    // Writes an archive with tarfile into this test's folder; its path on /ext.
    std::string make(const std::string& file, const std::string& format,
                     const std::string& entries) {
        // entries goes into the shell command as it is, so callers put single quotes around every
        // item. 'docs/' stands for a folder, 'b.txt=rest' for a file with its content.
        std::string path = dir + "/" + file;
        shell("/usr/bin/python3 " MAKE_ARCHIVE " " + storage_test::host_path(path) + " " + format +
              " " + entries);
        return path;
    }
    // True only if the archive both opened and unpacked. The filter callback is set after the
    // open, and null means no filter. The archive is freed on either outcome.
    bool unpack(const std::string& archive_path, const std::string& to,
                TarOpenMode mode = TarOpenModeRead, tar_unpack_file_cb cb = nullptr) {
        bool ok = false;
        run_as("test", [&] {
            // The result is not looked at, since some tests unpack into the same folder several
            // times.
            storage_simply_mkdir(storage, to.c_str());
            TarArchive* archive = tar_archive_alloc(storage);
            if(tar_archive_open(archive, archive_path.c_str(), mode)) {
                tar_archive_set_file_callback(archive, cb, nullptr);
                ok = tar_archive_unpack_to(archive, to.c_str(), nullptr);
            }
            tar_archive_free(archive);
            return 0;
        });
        return ok;
    }
    static Storage* storage;
    std::string name;
    std::string dir;
};

Storage* TarTest::storage = nullptr;

TEST_F(TarTest, UnpacksTarfileArchives) {
    std::string archive = make("a.tar", "ustar",
                               "'docs/' 'docs/a.txt=focus' 'b.txt=rest' "
                               "'empty=' 'c/' 'c/d/'");
    ASSERT_TRUE(unpack(archive, dir + "/out"));
    std::string out = storage_test::host_path(dir + "/out");
    EXPECT_EQ(slurp(out + "/docs/a.txt"), "focus");
    EXPECT_EQ(slurp(out + "/b.txt"), "rest");
    // Checked by existence, because slurp() returns the same empty string for an empty file and
    // for none.
    EXPECT_TRUE(fs::exists(out + "/empty"));
    EXPECT_TRUE(fs::is_directory(out + "/c/d"));
}

TEST_F(TarTest, ArchivesWrittenHereReadBack) {
    std::string src = storage_test::host_path(dir + "/src");
    fs::create_directories(src + "/sub");
    std::ofstream(src + "/sub/f.txt") << "hello";
    std::ofstream(src + "/top.txt") << "top";
    bool ok = false;
    run_as("test", [&] {
        TarArchive* archive = tar_archive_alloc(storage);
        // The steps are chained, so the archive is finalized only if opening and adding worked.
        // The empty last argument makes names relative to the packed folder: "sub/f.txt", not
        // "src/sub/f.txt".
        ok = tar_archive_open(archive, (dir + "/out.tar").c_str(), TarOpenModeWrite) &&
             tar_archive_add_dir(archive, (dir + "/src").c_str(), "") &&
             tar_archive_finalize(archive);
        tar_archive_free(archive);
        return 0;
    });
    ASSERT_TRUE(ok);
    std::string host_tar = storage_test::host_path(dir + "/out.tar");
    EXPECT_EQ(shell("/usr/bin/python3 " MAKE_ARCHIVE " --list " + host_tar),
              "5 0 - sub\n0 5 hello sub/f.txt\n0 3 top top.txt\n");
    // Unpacked outside /ext, in a folder with the process id in its name, and cleared first so
    // that old files cannot pass for new ones.
    std::string bsd = testing::TempDir() + "bsdtar_" + std::to_string(getpid());
    shell("rm -rf " + bsd + " && mkdir -p " + bsd + " && bsdtar -xf " + host_tar + " -C " + bsd);
    EXPECT_EQ(slurp(bsd + "/sub/f.txt"), "hello");
    // And it unpacks here again.
    ASSERT_TRUE(unpack(dir + "/out.tar", dir + "/again"));
    EXPECT_EQ(slurp(storage_test::host_path(dir + "/again/top.txt")), "top");
}

TEST_F(TarTest, CompressedArchives) {
    std::string plain = make("p.tar", "ustar", "'x/' 'x/y.txt=compressed' 'z.txt=zzz'");
    std::string host_plain = storage_test::host_path(plain);
    std::string host_ths = storage_test::host_path(dir + "/p.tar.ths");
    // Puts the 7-byte header in front of the compressed data. The backslashes are doubled for C++
    // so that printf sees the octal escapes: \012 is 10 and \004 is 4, the same window and
    // lookahead that the encoder gets as arguments. If they differed, the data could not be
    // decoded.
    shell("(printf 'HSDS\\001\\012\\004'; /usr/bin/python3 " HEATSHRINK_ENCODER " 10 4 < " +
          host_plain + ") > " + host_ths);
    EXPECT_EQ(tar_archive_get_mode_for_path((dir + "/p.tar.ths").c_str()),
              TarOpenModeReadHeatshrink);
    // The ending is compared with case, and just at the end of the path: ".THS" does not count,
    // nor does a folder called "a.ths".
    EXPECT_EQ(tar_archive_get_mode_for_path("/ext/x.THS"), TarOpenModeRead);
    EXPECT_EQ(tar_archive_get_mode_for_path("/ext/a.ths/b.tar"), TarOpenModeRead);
    ASSERT_TRUE(unpack(dir + "/p.tar.ths", dir + "/out", TarOpenModeReadHeatshrink));
    EXPECT_EQ(slurp(storage_test::host_path(dir + "/out/x/y.txt")), "compressed");

    // Headers that must be refused, each with one thing wrong. The octal \020 is a window of 16,
    // \012 twice makes both values 10, and the last row has 6 bytes instead of 7.
    struct Bad {
        const char* header;
        const char* why;
    } bad[] = {{"XSDS\\001\\012\\004", "magic"},
               {"HSDS\\001\\020\\004", "window 16"},
               {"HSDS\\001\\012\\012", "lookahead = window"},
               {"HSDS\\001\\012\\002", "lookahead 2"},
               {"HSDS\\001\\012", "short header"}};
    for(const Bad& b : bad) {
        // Overwrites the valid archive with the bare header.
        shell(std::string("printf '") + b.header + "' > " + host_ths);
        EXPECT_FALSE(unpack(dir + "/p.tar.ths", dir + "/bad", TarOpenModeReadHeatshrink)) << b.why;
    }
}

TEST_F(TarTest, EntriesLeavingTheDestinationAreRefused) {
    // Ways out of the destination: parent folders, also behind a normal first part, backslashes as
    // separators, drive numbers and absolute paths.
    const char* names[] = {"../escape.txt", "a/../../escape.txt", "..\\\\escape.txt",
                           "1:escape.txt",  "0:/escape.txt",      "/escape.txt",
                           "\\\\escape.txt"};
    for(const char* n : names) {
        // A harmless entry comes first, so the refusal has to turn the whole result into a failure
        // even though something was already extracted.
        std::string archive =
            make("evil.tar", "gnu", std::string("'ok.txt=fine' '") + n + "=evil'");
        EXPECT_FALSE(unpack(archive, dir + "/out")) << n;
    }
    // The places where such a file could land: beside the destination folder, at the root, and on
    // the other volume.
    EXPECT_FALSE(fs::exists(storage_test::host_path(dir + "/escape.txt")));
    EXPECT_FALSE(fs::exists(storage_test::host_path("/escape.txt")));
    EXPECT_FALSE(fs::exists(storage_test::host_path("/bkp/escape.txt")));
}

TEST_F(TarTest, SkipsWhatItCannotExtract) {
    // The root entry and links are passed over; extraction goes on.
    std::string archive = make("skip.tar", "ustar", "'/' 'link->/etc/passwd' 'after.txt=after'");
    // Skipping an entry is not an error, unlike the refused names in the test above, so the result
    // stays true.
    ASSERT_TRUE(unpack(archive, dir + "/out"));
    EXPECT_EQ(slurp(storage_test::host_path(dir + "/out/after.txt")), "after");
    EXPECT_FALSE(fs::exists(storage_test::host_path(dir + "/out/link")));
    // A filter that refuses everything: success, nothing written.
    auto none = [](const char*, bool, void*) { return false; };
    ASSERT_TRUE(unpack(archive, dir + "/filtered", TarOpenModeRead, none));
    EXPECT_FALSE(fs::exists(storage_test::host_path(dir + "/filtered/after.txt")));
}

// What to expect from one archive format: whether the long name and the name outside ASCII arrive
// whole. When a flag is false, the test demands that no file of that name exists.
struct FormatCase {
    const char* format;
    bool long_name_whole; // USTAR splits it into prefix and name
    bool utf8_name_whole; // pax keeps it only in its extended header
};

// GoogleTest finds this by its name and argument type, so it must stay in the namespace of
// FormatCase. Failure messages then show the format instead of raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.format;
}

// Adds the format parameter to the fixture; the folder, the storage handle and the helpers come
// from TarTest.
class TarFormatTest : public TarTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(TarFormatTest, ExtendedHeadersAreSkippedAndTheRestExtracted) {
    const FormatCase& c = GetParam();
    const std::string hundred(100, 'h');
    // 60 + 1 + 90 + 4 = 155 characters, too many for the 100 of the name field. Split at the
    // slash, the parts of 60 and 94 both fit a USTAR header.
    const std::string long_name = std::string(60, 'p') + "/" + std::string(90, 'l') + ".txt";
    const std::string utf8_name = "\xC3\xA4.txt";
    std::string archive =
        make(std::string(c.format) + ".tar", c.format,
             "'docs/' 'docs/a.txt=focus' '" + hundred + "=hundred' '" + std::string(60, 'p') +
                 "/' '" + long_name + "=long' '" + utf8_name + "=utf' 'after.txt=after'");
    // Has to exist before unpacking starts, since it is there to catch the messages logged
    // meanwhile.
    mivo_test::LogCapture log;
    ASSERT_TRUE(unpack(archive, dir + "/out"));
    const std::string out = storage_test::host_path(dir + "/out");
    EXPECT_EQ(slurp(out + "/docs/a.txt"), "focus");
    EXPECT_EQ(slurp(out + "/" + hundred), "hundred");
    // The last entry of the archive, so finding it shows that the skipped ones did not end the
    // extraction.
    EXPECT_EQ(slurp(out + "/after.txt"), "after");
    EXPECT_EQ(fs::exists(out + "/" + long_name), c.long_name_whole);
    EXPECT_EQ(fs::exists(out + "/" + utf8_name), c.utf8_name_whole);
    // Nothing under a name cut to the header's 100 characters.
    EXPECT_FALSE(fs::exists(out + "/" + long_name.substr(0, 100)));
    // The message must appear for the formats with extension entries and must be absent for ustar,
    // so the comparison works in both directions.
    const bool extended = std::string(c.format) != "ustar";
    EXPECT_EQ(log.text().find("not extracting unsupported type") != std::string::npos, extended)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TarFormatTest,
    testing::Values(FormatCase{"ustar", true, true}, FormatCase{"gnu", false, true},
                    FormatCase{"pax", false, false}, FormatCase{"posix", false, false}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.format); });

TEST_F(TarTest, NamesTooLongForAHeaderAreNotWritten) {
    // 129 characters. Even split at its one slash, 124 would remain for the name field, so no
    // header can hold it.
    const std::string long_name = "long/" + std::string(120, 'n') + ".txt";
    // Starts as true, so the refusal has to come from the call and not from the initial value.
    bool ok = true;
    run_as("test", [&] {
        TarArchive* archive = tar_archive_alloc(storage);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns an
        // int.
        EXPECT_TRUE(tar_archive_open(archive, (dir + "/w.tar").c_str(), TarOpenModeWrite));
        ok = tar_archive_file_add_header(archive, long_name.c_str(), 1);
        tar_archive_free(archive);
        return 0;
    });
    EXPECT_FALSE(ok);
}

// Receives the thread's output in pieces and appends each by its given size, without relying on a
// terminating zero.
void capture(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

// Runs one command line and returns what it printed. The callback is set inside run_as(), on the
// thread that runs the command.
std::string run_tar(const std::string& line) {
    std::string out;
    run_as("test", [&] {
        mivo_thread_set_stdout_callback(capture, &out);
        MivoString* args = mivo_string_alloc_set_str(line.c_str());
        tar_command(nullptr, args, nullptr);
        mivo_string_free(args);
        // Flushed before the callback is taken away; text still in the buffer would otherwise be
        // missing from the result.
        mivo_thread_stdout_flush();
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        return 0;
    });
    return out;
}

TEST_F(TarTest, Command) {
    std::string usage = run_tar("");
    EXPECT_NE(usage.find("tar <cmd> <path> <args>"), std::string::npos) << usage;
    EXPECT_NE(usage.find("\tc\t\t - Compress directory"), std::string::npos) << usage;

    std::string bad = run_tar("x /ext/a.tar /data/x");
    EXPECT_NE(bad.find("Error: Source path must start with /ext or /bkp: /data/x"),
              std::string::npos)
        << bad;
    // The command reports its outcome as printed text, so the tests look for "RET: 1" and "RET: 0"
    // instead of a return value.
    EXPECT_NE(bad.find("RET: 1"), std::string::npos);

    std::string src = storage_test::host_path(dir + "/dir/sub");
    fs::create_directories(src);
    std::ofstream(src + "/f.txt") << "command";
    std::string c = run_tar("c " + dir + "/a.tar " + dir + "/dir");
    EXPECT_NE(c.find("RET: 0"), std::string::npos) << c;
    EXPECT_EQ(shell("/usr/bin/python3 " MAKE_ARCHIVE " --list " +
                    storage_test::host_path(dir + "/a.tar")),
              "5 0 - sub\n0 7 command sub/f.txt\n");
    // Neither "new" nor "deep" exists yet, so the command has to create both levels itself.
    std::string x = run_tar("x " + dir + "/a.tar " + dir + "/new/deep");
    EXPECT_NE(x.find("RET: 0"), std::string::npos) << x;
    EXPECT_EQ(slurp(storage_test::host_path(dir + "/new/deep/sub/f.txt")), "command");
}

TEST_F(TarTest, TheCommandNeverWaitsOnItsOwnArchive) {
    // An entry that would land on the archive being read.
    std::string self = make("self.tar", "ustar", "'self.tar=inner' 'SELF.TAR=upper' 'o.txt=other'");
    // The archive's bytes from before the command, to show afterwards that reading it did not
    // change it.
    const std::string before = slurp(storage_test::host_path(self));
    mivo_test::LogCapture log;
    // The destination is the folder the archive lies in, so its first two entries point back at
    // the archive, one of them in capitals.
    std::string x = run_tar("x " + self + " " + dir);
    // Passing over the archive's own name counts as success, and the entry after it is still
    // extracted.
    EXPECT_NE(x.find("RET: 0"), std::string::npos) << x;
    EXPECT_EQ(slurp(storage_test::host_path(self)), before);
    EXPECT_EQ(slurp(storage_test::host_path(dir + "/o.txt")), "other");

    // The archive being written inside the folder it packs.
    std::ofstream(storage_test::host_path(dir + "/kept.txt")) << "kept";
    std::string c = run_tar("c " + dir + "/in.tar " + dir);
    EXPECT_NE(c.find("RET: 0"), std::string::npos) << c;
    const std::string listing = shell("/usr/bin/python3 " MAKE_ARCHIVE " --list " +
                                      storage_test::host_path(dir + "/in.tar"));
    // The space and the newline enclose the whole name field, so a longer name ending in
    // "kept.txt" would not match.
    EXPECT_NE(listing.find(" kept.txt\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("in.tar"), std::string::npos) << listing;
    // Both spellings have to be reported. A comparison that minded case would let "SELF.TAR"
    // through, which is the same file on a file system that ignores case.
    EXPECT_NE(log.text().find("not extracting the archive onto itself: \"self.tar\""),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("not extracting the archive onto itself: \"SELF.TAR\""),
              std::string::npos);
    EXPECT_NE(log.text().find("not adding the archive to itself"), std::string::npos);
}

} // namespace
