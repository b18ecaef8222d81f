/*
 * Runs the storage command against a running storage service and compares what it prints, often
 * byte for byte, with the expected text. The service starts once and is shared by the tests, while
 * each test gets a folder of its own under /ext. Tests prepare files through the host's file
 * system, run the command by its /ext or /bkp path, then look at the host files again to see what
 * really happened. Commands that need no input go through run(); those that ask or take data are
 * held open as a CommandRun, where the test waits for a prompt, sends its bytes and lets the
 * command end before it checks the file. The last tests send the same command lines through a real
 * shell.
 */
#include "cli_shell_harness.h"
#include "storage/storage_cli.h"
#include "storage_command_runner.h"
#include "storage_test_env.h"

#include "mivo_hal_power.h"
#include "power_i.h"

#include "core/message_queue.h"
#include "core/record.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using storage_command_test::CommandRun;
using storage_command_test::run;

namespace {

// Compared as a whole, tabs and line ends included, so a change to the command's help text has to
// be made here as well.
const char* const kUsage =
    "Usage:\r\n"
    "storage <cmd> <path> <args>\r\n"
    "The path must start with /bkp or /ext\r\n"
    "Cmd list:\r\n"
    "\twrite_chunk\t - read data from cli and append it to file, <args> should contain how many "
    "bytes you want to write\r\n"
    "\tread_chunks\t - read data from file and print file size and content to cli, <args> should "
    "contain how many bytes you want to read in block\r\n"
    "\tlist\t\t - list files and dirs\r\n"
    "\tmd5\t\t - md5 hash of the file\r\n"
    "\tstat\t\t - info about file or dir\r\n"
    "\tinfo\t\t - get FS info\r\n"
    "\ttree\t\t - list files and dirs, recursive\r\n"
    "\tread\t\t - read text from file and print file size and content to cli\r\n"
    "\twrite\t\t - read text from cli and append it to file, stops by ctrl+c\r\n"
    "\tcopy\t\t - copy file to new file, <args> must contain new path\r\n"
    "\tremove\t\t - delete the file or directory\r\n"
    "\trename\t\t - move file to new file, <args> must contain new path\r\n"
    "\tmkdir\t\t - creates a new directory\r\n"
    "\ttimestamp\t - last modification timestamp\r\n"
    "\textract\t\t - extract tar archive to destination\r\n"
    "\tformat\t\t - format filesystem on specified partition\r\n"
    "\tmkfs\t\t - create filesystem, path must be \"/\"\r\n";

// Runs a host command and returns its standard output. Reading goes on to the end of the stream
// before pclose, so a child with much output cannot block on a full pipe. A non-zero exit status
// fails the test but the output is still returned.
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

// A file that cannot be opened gives an empty string, the same as an empty file. Tests where that
// difference matters ask fs::exists as well.
std::string slurp(const std::string& host) {
    std::ifstream f(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Creates missing parent folders and replaces any earlier content. The stream is a temporary,
// closed at the end of its statement, so the bytes have been handed to the host before a command
// looks for them.
void put(const std::string& host, const std::string& content) {
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << content;
}

// Bytes 0..255 over and over: every byte value, no text by accident.
std::string binary(size_t size) {
    std::string s(size, '\0');
    // Neighbouring bytes differ by 7, or by 8 where a new run of 256 starts: indexes 0, 1, 2 give
    // 0, 7, 14, and index 256 gives 1792 + 1, which is 1 after the mask. The shift makes a piece
    // sent twice or out of place show up. The steps also mean that "\r\n" and ">:" cannot occur
    // inside the data, so read_until does not stop there by mistake.
    for(size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

class StorageCommandTest : public testing::Test {
  protected:
    // googletest calls this for each suite that inherits the fixture. The null check keeps the
    // board, the service and the "loader" record to one creation per process.
    static void SetUpTestSuite() {
        if(storage != nullptr)
            return;
        storage_test::prepare_board();
        storage = storage_test::start_service();
        // The shell runs commands only once the loader exists.
        mivo_record_create("loader", nullptr);
    }
    static Storage* storage;
    // The folder is named after the running test, so listings and counts are not disturbed by
    // files of other tests. It is made anew before every test, which also matters after a test has
    // formatted /ext.
    void SetUp() override {
        name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Table cases carry "/<index>" in their names.
        for(char& c : name)
            if(c == '/')
                c = '_';
        // For a table case "PrintsTheUsage/3" has become "PrintsTheUsage_3" by now, which gives
        // one folder directly under /ext instead of a nested one.
        dir = "/ext/" + name;
        fs::create_directories(host(dir));
    }
    // Turns a path as the command knows it into the place on the host where the same file lies.
    static std::string host(const std::string& path) {
        return storage_test::host_path(path);
    }
    std::string name;
    std::string dir;
};

Storage* StorageCommandTest::storage = nullptr;

// ---- usage

struct UsageCase {
    const char* args;
};

// The quotes keep the case with no arguments visible in a failure message.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << '"' << c.args << '"';
}

class StorageCommandUsage : public StorageCommandTest,
                            public testing::WithParamInterface<UsageCase> {};

TEST_P(StorageCommandUsage, PrintsTheUsage) {
    EXPECT_EQ(run(GetParam().args), kUsage);
}

// The cases cover a missing command or path, an unknown command, a name in the wrong case, an open
// quote, a missing second argument and sizes that are not plain decimal digits. The size
// 4294967296 is 2^32, one more than 32 bits can hold. All of them must end in the usage text
// before any file is touched.
INSTANTIATE_TEST_SUITE_P(
    Arguments, StorageCommandUsage,
    testing::Values(UsageCase{""}, UsageCase{"list"}, UsageCase{"unknown /ext"},
                    UsageCase{"List /ext"}, UsageCase{"read \"/ext/unterminated"},
                    UsageCase{"copy /ext/a"}, UsageCase{"rename /ext/a"},
                    UsageCase{"extract /ext/a.tar"}, UsageCase{"read_chunks /ext/a"},
                    UsageCase{"read_chunks /ext/a x"}, UsageCase{"read_chunks /ext/a 12x"},
                    UsageCase{"read_chunks /ext/a -1"}, UsageCase{"read_chunks /ext/a 0x10"},
                    UsageCase{"write_chunk /ext/a"}, UsageCase{"write_chunk /ext/a 4294967296"},
                    UsageCase{"write_chunk /ext/a +5"}));

// ---- list, tree, stat

TEST_F(StorageCommandTest, ListsAFolder) {
    put(host(dir + "/abc.txt"), "12345");
    put(host(dir + "/empty"), "");
    fs::create_directories(host(dir + "/sub"));
    // 255 characters is the longest name FAT and exFAT allow, so this checks that the listing does
    // not cut a name of full length.
    const std::string long_name(255, 'n');
    put(host(dir + "/" + long_name), "x");
    const std::string out = run("list " + dir);
    // Listing order is the volume's: check every line, then the count.
    EXPECT_NE(out.find("\t[F] abc.txt 5b\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t[F] empty 0b\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t[D] sub\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t[F] " + long_name + " 1b\r\n"), std::string::npos) << out;
    // Four entries were made: abc.txt, empty, sub and the long name. The count catches extra lines
    // that the searches above would miss.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

TEST_F(StorageCommandTest, ListsEmptyAndMissingFolders) {
    EXPECT_EQ(run("list " + dir), "\tEmpty\r\n");
    EXPECT_EQ(run("list " + dir + "/missing"), "Storage error: file/dir not exist\r\n");
    // The same folder in quotes must give the same answer, although the path has no space that
    // needs them.
    EXPECT_EQ(run("list \"" + dir + "\""), "\tEmpty\r\n");
}

TEST_F(StorageCommandTest, ListsAFolderWithSpacesInQuotes) {
    put(host(dir + "/my folder/a b.txt"), "ab");
    EXPECT_EQ(run("list \"" + dir + "/my folder\""), "\t[F] a b.txt 2b\r\n");
}

TEST_F(StorageCommandTest, TreeListsFullPaths) {
    put(host(dir + "/a/b/c.txt"), "abc");
    // Each folder here holds a single entry, so the order does not depend on the volume and the
    // whole output can be compared. A folder's line comes before the lines of what it holds.
    const std::string out = run("tree " + dir);
    EXPECT_EQ(out,
              "\t[D] " + dir + "/a\r\n\t[D] " + dir + "/a/b\r\n\t[F] " + dir + "/a/b/c.txt 3b\r\n");
    // The path goes on below a file as if it were a folder, and is reported like any other missing
    // path.
    EXPECT_EQ(run("tree " + dir + "/a/b/c.txt/x"), "Storage error: file/dir not exist\r\n");
    EXPECT_EQ(run("tree " + dir + "/none"), "Storage error: file/dir not exist\r\n");
    fs::create_directories(host(dir + "/hollow"));
    EXPECT_EQ(run("tree " + dir + "/hollow"), "\tEmpty\r\n");
}

TEST_F(StorageCommandTest, TreeOfTheRootWalksBothVolumes) {
    put(host(dir + "/f"), "1");
    const std::string out = run("tree /");
    ASSERT_EQ(out.rfind("\t[D] bkp\r\n", 0), 0u) << out;
    const size_t ext = out.find("\t[D] ext\r\n");
    ASSERT_NE(ext, std::string::npos) << out;
    EXPECT_NE(out.find("\t[F] " + dir + "/f 1b\r\n", ext), std::string::npos) << out;
    // Both searches must find the same place: the first from the start of the output, the second
    // from the ext line. If a path under /ext were printed before that line, the first search
    // would give a smaller position.
    EXPECT_EQ(out.find("/ext/"), out.find("/ext/", ext)) << "ext entries only after its folder";
}

TEST_F(StorageCommandTest, StatOfFilesFoldersAndVolumes) {
    put(host(dir + "/f"), "hello");
    EXPECT_EQ(run("stat " + dir + "/f"), "File, size: 5b\r\n");
    EXPECT_EQ(run("stat " + dir), "Directory\r\n");
    EXPECT_EQ(run("stat " + dir + "/none"), "Storage error: file/dir not exist\r\n");
    EXPECT_EQ(run("stat /"), "Storage\r\n");
    EXPECT_EQ(run("stat /nowhere"), "Storage error: invalid name/path\r\n");

    // The first group matches only when the volume is read-only, so m[1].matched tells the locked
    // state; groups 2 and 3 are the total and the free size.
    const std::regex volume("Storage(, read-only)?, ([0-9]+)KiB total, ([0-9]+)KiB free\r\n");
    std::smatch m;
    const std::string bkp = run("stat /bkp");
    ASSERT_TRUE(std::regex_match(bkp, m, volume)) << bkp;
    EXPECT_TRUE(m[1].matched) << "the backup volume is locked after a normal start";
    EXPECT_LE(std::stoull(m[3]), std::stoull(m[2]));
    // 0x80000 sectors of 512 bytes, less what the file system keeps.
    EXPECT_LE(std::stoull(m[2]), 0x80000ull / 2);
    // Half the sector count is the size in KiB: 0x80000 is 524288 sectors, so 262144 KiB. The
    // total has to lie above nine tenths of that, 235929 KiB, which leaves room for the file
    // system's own tables.
    EXPECT_GT(std::stoull(m[2]), 0x80000ull / 2 * 9 / 10);

    const std::string ext = run("stat /ext");
    ASSERT_TRUE(std::regex_match(ext, m, volume)) << ext;
    EXPECT_FALSE(m[1].matched);
    // The card has 1000000 sectors and the backup takes the first share, so 475712 sectors or
    // 237856 KiB remain here. The lower bound is 214070 KiB.
    EXPECT_LE(std::stoull(m[2]), (1000000ull - 0x80000) / 2);
    EXPECT_GT(std::stoull(m[2]), (1000000ull - 0x80000) / 2 * 9 / 10);
}

TEST_F(StorageCommandTest, InfoDescribesTheCard) {
    const std::string out = run("info /ext");
    const std::regex info(
        "Label: [^\r]*\r\nType: (FAT12|FAT16|FAT32|EXFAT)\r\nTotal: ([0-9]+)KiB\r\n"
        "Free: ([0-9]+)KiB\r\nUsed: ([0-9]+)KiB\r\n"
        "ID: 15OL ORLMC v[0-9]+\\.[0-9]+\r\nSN: [0-9a-f]{4,8} [0-9]{2}/2026\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, info)) << testing::PrintToString(out);
    // The three figures are printed separately in whole KiB and must still add up exactly.
    EXPECT_EQ(std::stoull(m[2]) - std::stoull(m[3]), std::stoull(m[4]));
    EXPECT_EQ(run("info /nowhere"), "Storage error: invalid name/path\r\n");
}

TEST_F(StorageCommandTest, Timestamp) {
    const std::string out = run("timestamp /ext");
    EXPECT_TRUE(std::regex_match(out, std::regex("Timestamp [0-9]+\r\n"))) << out;
    // An unknown volume gets a different message here than from stat and info, which answer with a
    // storage error.
    EXPECT_EQ(run("timestamp /nowhere"), "Invalid arguments\r\n");
}

// ---- read and write

TEST_F(StorageCommandTest, ReadPrintsSizeAndBytes) {
    put(host(dir + "/three"), "abc");
    EXPECT_EQ(run("read " + dir + "/three"), "Size: 3\r\nabc\r\n");
    put(host(dir + "/empty"), "");
    // The content is followed by its own line end even when there is none, hence two line ends in
    // a row.
    EXPECT_EQ(run("read " + dir + "/empty"), "Size: 0\r\n\r\n");
    // More than one 128-byte piece, every byte value.
    const std::string data = binary(1000);
    // 1000 bytes make seven full pieces of 128 and a last one of 104, so both the repeated and the
    // short read are used.
    put(host(dir + "/bin"), data);
    EXPECT_EQ(run("read " + dir + "/bin"), "Size: 1000\r\n" + data + "\r\n");
    EXPECT_EQ(run("read " + dir + "/none"), "Storage error: file/dir not exist\r\n");
    EXPECT_EQ(run("read " + dir), "Storage error: file/dir not exist\r\n") << "a folder";
}

const char* const kWritePrompt =
    "Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n";

// One run of the write command. The echo and the file differ when the file had content before:
// with "12" stored and "34\r\n" typed, the echo is "34\r\n" and the file ends as "1234\r\n".
struct WriteCase {
    const char* label;
    std::string before; // file content before, or "-" for no file
    std::string typed;
    std::string echoed;
    std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.label;
}

class StorageCommandWrite : public StorageCommandTest,
                            public testing::WithParamInterface<WriteCase> {};

// All input is sent at once, Ctrl+C included, so the command finds its end without another
// exchange. What follows Ctrl+C must be neither echoed nor stored.
TEST_P(StorageCommandWrite, StoresWhatWasTypedBeforeCtrlC) {
    const WriteCase& c = GetParam();
    const std::string path = dir + "/text";
    if(c.before != "-")
        put(host(path), c.before);
    CommandRun command("write " + path);
    command.send(c.typed);
    EXPECT_EQ(command.finish(), kWritePrompt + c.echoed + "\r\n");
    // Needed beside the content check: when Ctrl+C comes first the expected content is empty, and
    // slurp would return the same for a file that was never created.
    ASSERT_TRUE(fs::exists(host(path)));
    EXPECT_EQ(slurp(host(path)), c.after);
}

// Ctrl+C is the byte 3, which would end the text early. Binary data for the write command
// therefore has it replaced by a dot, and the length stays the same.
std::string without_ctrl_c(std::string s) {
    for(char& c : s)
        if(c == '\x03')
            c = '.';
    return s;
}

// The command stores text in buffers of 512 bytes. "ExactBuffer" ends just as one is full and
// nothing is left over; "SeveralBuffers" has 1300 bytes, two full buffers and a rest of 276.
INSTANTIATE_TEST_SUITE_P(
    Input, StorageCommandWrite,
    testing::Values(WriteCase{"abc", "-", "abc\x03", "abc", "abc"},
                    WriteCase{"CtrlCFirst", "-", "\x03", "", ""},
                    WriteCase{"RestIgnored", "-", "ab\x03zz", "ab", "ab"},
                    WriteCase{"Appends", "12", "34\r\n\x03", "34\r\n", "1234\r\n"},
                    WriteCase{"ExactBuffer", "-", std::string(512, 'q') + "\x03",
                              std::string(512, 'q'), std::string(512, 'q')},
                    WriteCase{"SeveralBuffers", "-", without_ctrl_c(binary(1300)) + "\x03",
                              without_ctrl_c(binary(1300)), without_ctrl_c(binary(1300))}));

TEST_F(StorageCommandTest, WriteEndedByAClosedPipeKeepsOnlyFullBuffers) {
    const std::string path = dir + "/text";
    {
        CommandRun command("write " + path);
        EXPECT_EQ(command.read_until(kWritePrompt), kWritePrompt);
        // 600 bytes fill one buffer of 512 and leave 88. The full buffer is already in the file
        // when the pipe closes; the 88 bytes are dropped because no Ctrl+C ended the text.
        const std::string typed(600, 'w');
        command.send(typed);
        // Waiting for the whole echo proves that the command took all 600 bytes before the
        // hang-up, so the missing 88 were not simply left unread in the pipe.
        EXPECT_EQ(command.read_until(typed), typed);
        command.close();
    }
    EXPECT_EQ(slurp(host(path)), std::string(512, 'w'));
}

// One session writes a file while another removes it under other spellings
// of its name: the volume resolves them to the same file, which stays.
TEST_F(StorageCommandTest, AFileBeingWrittenIsNotRemovedUnderAnotherSpelling) {
    const std::string path = dir + "/cw2.txt";
    CommandRun writer("write " + path);
    // The prompt comes only after the file was opened; a refused open prints the error in its
    // place. Without this wait the removals could run before the writer holds the file.
    EXPECT_EQ(writer.read_until(kWritePrompt), kWritePrompt);
    // The spellings are upper case, a doubled slash, and a trailing dot and space, which FAT drops
    // from a name.
    for(const std::string& other : {dir + "/CW2.TXT", dir + "//cw2.txt", dir + "/cw2.txt. "})
        EXPECT_EQ(run("remove " + other), "Storage error: file is already open\r\n") << other;
    writer.send("kept\x03");
    EXPECT_EQ(writer.finish(), "kept\r\n");
    EXPECT_EQ(slurp(host(path)), "kept");
}

// The refusal comes before the prompt or "Ready", so no input is needed and run() returns by
// itself.
TEST_F(StorageCommandTest, WriteRefusedOnTheLockedBackupVolume) {
    EXPECT_EQ(run("write /bkp/x"), "Storage error: access denied\r\n");
    EXPECT_EQ(run("write_chunk /bkp/x 1"), "Storage error: access denied\r\n");
    EXPECT_FALSE(fs::exists(host("/bkp/x")));
}

// ---- chunk protocol

TEST_F(StorageCommandTest, ReadChunksWithBlockZeroPrintsOnlyTheSize) {
    // With a block size of zero the command does not ask "Ready?" and does not wait for an answer.
    put(host(dir + "/f"), "0123456789");
    EXPECT_EQ(run("read_chunks " + dir + "/f 0"), "Size: 10\r\n\r\n");
}

// Ten bytes in blocks of 4 go out as 4, 4 and 2. Each block waits for one byte from the reader,
// and any byte will do, here "a", a line feed and "x". After the last block there is no further
// "Ready?", only a line end.
TEST_F(StorageCommandTest, ReadChunksSendsABlockPerAcknowledgement) {
    const std::string data = binary(10);
    put(host(dir + "/f"), data);
    CommandRun command("read_chunks " + dir + "/f 4");
    EXPECT_EQ(command.read_until("\r\nReady?\r\n"), "Size: 10\r\n\r\nReady?\r\n");
    command.send("a");
    EXPECT_EQ(command.read_until("\r\nReady?\r\n"), data.substr(0, 4) + "\r\nReady?\r\n");
    command.send("\n");
    EXPECT_EQ(command.read_until("\r\nReady?\r\n"), data.substr(4, 4) + "\r\nReady?\r\n");
    command.send("x");
    EXPECT_EQ(command.finish(), data.substr(8) + "\r\n");
}

TEST_F(StorageCommandTest, ReadChunksBlockLargerThanTheFile) {
    // A block far larger than memory: sent from a small buffer.
    const std::string data = binary(3000);
    put(host(dir + "/f"), data);
    // 4294967295 is the largest 32-bit value. One answer is enough for all 3000 bytes, since they
    // belong to a single block.
    CommandRun command("read_chunks " + dir + "/f 4294967295");
    EXPECT_EQ(command.read_until("\r\nReady?\r\n"), "Size: 3000\r\n\r\nReady?\r\n");
    command.send("y");
    EXPECT_EQ(command.finish(), data + "\r\n");
}

TEST_F(StorageCommandTest, ReadChunksStopsWhenThePipeCloses) {
    put(host(dir + "/f"), binary(100));
    {
        CommandRun command("read_chunks " + dir + "/f 10");
        // The command now waits for its first answer. The close comes while it waits for the
        // second, with 90 of the 100 bytes still unsent.
        command.read_until("\r\nReady?\r\n");
        command.send("a");
        EXPECT_EQ(command.read_until("\r\nReady?\r\n"), binary(10) + "\r\nReady?\r\n");
        command.close();
    } // joins: the command ended
    // The file was closed again: it opens for writing.
    EXPECT_EQ(run("write_chunk " + dir + "/f 0"), "Ready\r\n");
    EXPECT_EQ(run("read_chunks " + dir + "/none 10"), "Storage error: file/dir not exist\r\n");
}

TEST_F(StorageCommandTest, WriteChunkTakesExactlyTheSize) {
    const std::string path = dir + "/chunk";
    // The data holds every byte value, Ctrl+C among them, so only the count may end this command.
    const std::string data = binary(2000);
    CommandRun command("write_chunk " + path + " 2000");
    EXPECT_EQ(command.read_until("Ready\r\n"), "Ready\r\n");
    command.send(data);
    // The command ends by itself after the 2000th byte.
    EXPECT_EQ(command.finish(), "");
    EXPECT_EQ(slurp(host(path)), data);
}

TEST_F(StorageCommandTest, WriteChunkAppends) {
    const std::string path = dir + "/chunk";
    put(host(path), "head");
    CommandRun command("write_chunk " + path + " 3");
    command.read_until("Ready\r\n");
    command.send("abc");
    // Nothing is printed after "Ready", so the test reads no closing message; the end of the
    // command is the only sign that the data was taken.
    EXPECT_EQ(command.finish(), "");
    EXPECT_EQ(slurp(host(path)), "headabc");
}

TEST_F(StorageCommandTest, WriteChunkCutShortKeepsOnlyWholePieces) {
    // 2000 bytes go as a piece of 1024 and one of 976; the pipe closes
    // inside the second, whose bytes must not reach the file.
    const std::string path = dir + "/chunk";
    const std::string data = binary(1500);
    {
        CommandRun command("write_chunk " + path + " 2000");
        command.read_until("Ready\r\n");
        command.send(data);
        command.close();
    }
    // Of the 1500 bytes sent, the first 1024 made a whole piece and were written. The other 476
    // belong to the unfinished piece and are left out.
    EXPECT_EQ(slurp(host(path)), data.substr(0, 1024));
}

TEST_F(StorageCommandTest, WriteChunkOfZeroCreatesAnEmptyFile) {
    EXPECT_EQ(run("write_chunk " + dir + "/zero 0"), "Ready\r\n");
    // slurp could not tell an empty file from a missing one, so existence and size are checked on
    // their own.
    EXPECT_TRUE(fs::exists(host(dir + "/zero")));
    EXPECT_EQ(fs::file_size(host(dir + "/zero")), 0u);
}

// ---- md5

TEST_F(StorageCommandTest, Md5MatchesMd5sum) {
    // The sizes are an empty file, a single byte, one byte less than 4096, and a file longer than
    // 64 KiB that has to be read in several steps.
    for(size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{70000}}) {
        const std::string path = dir + "/f" + std::to_string(size);
        put(host(path), binary(size));
        // md5sum prints 32 hex digits and then the file name; only the digits are kept for the
        // comparison.
        const std::string sum = shell("md5sum '" + host(path) + "'").substr(0, 32);
        EXPECT_EQ(run("md5 " + path), sum + "\r\n") << size;
    }
    EXPECT_EQ(run("md5 " + dir + "/none"), "Storage error: file/dir not exist\r\n");
}

// ---- copy, rename, remove, mkdir

TEST_F(StorageCommandTest, CopyRenameRemoveMkdir) {
    put(host(dir + "/a"), "content");
    EXPECT_EQ(run("copy " + dir + "/a " + dir + "/b"), "");
    EXPECT_EQ(slurp(host(dir + "/b")), "content");
    EXPECT_EQ(run("copy " + dir + "/a \"" + dir + "/with space\""), "");
    EXPECT_EQ(slurp(host(dir + "/with space")), "content");
    EXPECT_EQ(run("copy " + dir + "/none " + dir + "/c"), "Storage error: file/dir not exist\r\n");

    EXPECT_EQ(run("rename " + dir + "/b " + dir + "/c"), "");
    EXPECT_FALSE(fs::exists(host(dir + "/b")));
    EXPECT_EQ(slurp(host(dir + "/c")), "content");
    // Copy does not overwrite an existing file. Rename, a few lines further down, does replace its
    // target.
    EXPECT_EQ(run("copy " + dir + "/a " + dir + "/c"), "Storage error: file/dir already exist\r\n");
    put(host(dir + "/old"), "replaced");
    EXPECT_EQ(run("rename " + dir + "/c " + dir + "/old"), "") << "a rename replaces its target";
    EXPECT_EQ(slurp(host(dir + "/old")), "content");
    // A missing source is reported differently by the two commands: copy says that it does not
    // exist, rename calls the path invalid.
    EXPECT_EQ(run("rename " + dir + "/none " + dir + "/x"), "Storage error: invalid name/path\r\n");

    EXPECT_EQ(run("mkdir " + dir + "/d"), "");
    EXPECT_TRUE(fs::is_directory(host(dir + "/d")));
    EXPECT_EQ(run("mkdir " + dir + "/d"), "Storage error: file/dir already exist\r\n");
    put(host(dir + "/d/inside"), "1");
    EXPECT_EQ(run("remove " + dir + "/d"), "Storage error: access denied\r\n")
        << "a folder must be empty";
    // The refused removal must not have deleted part of the folder. Once the file inside is gone,
    // the same command succeeds.
    EXPECT_TRUE(fs::exists(host(dir + "/d/inside")));
    EXPECT_EQ(run("remove " + dir + "/d/inside"), "");
    EXPECT_EQ(run("remove " + dir + "/d"), "");
    EXPECT_FALSE(fs::exists(host(dir + "/d")));
    EXPECT_EQ(run("remove " + dir + "/d"), "Storage error: file/dir not exist\r\n");
}

// ---- paths that try to leave their volume

struct EscapeCase {
    const char* label;
    std::string args; // "@" stands for the host folder of the board's eMMC
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.label;
}

class StorageCommandEscape : public StorageCommandTest,
                             public testing::WithParamInterface<EscapeCase> {};

TEST_P(StorageCommandEscape, NeverReachesTheHost) {
    // vol1 is /ext; "secret" sits next to the volume folders.
    const std::string emmc = fs::path(host("/ext/x")).parent_path().parent_path().string();
    put(emmc + "/secret", "hidden");
    const std::string out = run(GetParam().args);
    // The answer is the same whether the target exists or not, so the command does not reveal what
    // lies outside its volumes.
    EXPECT_EQ(out, "Storage error: invalid name/path\r\n");
    EXPECT_EQ(slurp(emmc + "/secret"), "hidden");
    EXPECT_FALSE(fs::exists(emmc + "/escaped"));
    // The copy and rename cases aim at a name inside /ext, so the volume itself is checked too: a
    // file there would mean that the outside source had been read or moved.
    EXPECT_FALSE(fs::exists(emmc + "/vol1/escaped"));
}

// "ReadDeep" climbs one level more than it went down, from /ext/a past /ext. "VolumePrefixOnly"
// starts with the letters "/ext" but names another folder, so comparing the first four characters
// is not enough to accept a volume.
INSTANTIATE_TEST_SUITE_P(
    Paths, StorageCommandEscape,
    testing::Values(EscapeCase{"Read", "read /ext/../secret"},
                    EscapeCase{"ReadDeep", "read /ext/a/../../secret"},
                    EscapeCase{"Md5", "md5 /ext/../secret"},
                    EscapeCase{"Stat", "stat /ext/../secret"}, EscapeCase{"List", "list /ext/.."},
                    EscapeCase{"Write", "write /ext/../escaped"},
                    EscapeCase{"WriteChunk", "write_chunk /ext/../escaped 1"},
                    EscapeCase{"Mkdir", "mkdir /ext/../escaped"},
                    EscapeCase{"Remove", "remove /ext/../secret"},
                    EscapeCase{"CopyOut", "copy /ext/../secret /ext/escaped"},
                    EscapeCase{"RenameIn", "rename /ext/../secret /ext/escaped"},
                    EscapeCase{"NoVolume", "read /etc/passwd"},
                    EscapeCase{"VolumePrefixOnly", "read /extra/../secret"}));

// ---- extract

// A ustar archive written by Python's tarfile: "name/" is a folder,
// "name=text" a file.
void make_tar(const std::string& host_file, const std::string& entries) {
    // The entries go into the command line without added quotes, so the shell splits them at
    // spaces; an entry whose text has spaces must bring its own single quotes. Only the first "="
    // separates name and text, so the text may contain more of them.
    shell("/usr/bin/python3 -c \"import io,sys,tarfile\n"
          "t=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)\n"
          "for e in sys.argv[2:]:\n"
          "  if e.endswith('/'):\n"
          "    i=tarfile.TarInfo(e[:-1]);i.type=tarfile.DIRTYPE;t.addfile(i)\n"
          "  else:\n"
          "    "
          "n,d=e.split('=',1);i=tarfile.TarInfo(n);i.size=len(d);t.addfile(i,io.BytesIO(d.encode())"
          ")\n"
          "t.close()\" '" +
          host_file + "' " + entries);
}

TEST_F(StorageCommandTest, ExtractPrintsEveryEntry) {
    make_tar(host(dir + "/a.tar"), "docs/ docs/a.txt=focus");
    fs::create_directories(host(dir + "/out"));
    const std::string out = run("extract " + dir + "/a.tar " + dir + "/out");
    // The slash after "docs" is optional and the tick count is left open; everything else has to
    // match from start to end.
    const std::regex expected("Unpacking to " + dir +
                              "/out\r\n\tD docs/?\r\n\tF docs/a.txt\r\n"
                              "Decompression success in [0-9]+ ticks \r\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << testing::PrintToString(out);
    EXPECT_EQ(slurp(host(dir + "/out/docs/a.txt")), "focus");
}

TEST_F(StorageCommandTest, ExtractChoosesCompressedByExtension) {
    make_tar(host(dir + "/p.tar"), "'notes.txt=compressed notes compressed notes compressed'");
    // Puts a header in front of the compressed tar. Its octal bytes 012 and 004 are 10 and 4, the
    // same numbers the encoder gets as arguments, so the two places have to be changed together.
    shell("(printf 'HSDS\\001\\012\\004'; /usr/bin/python3 " HEATSHRINK_ENCODER " 10 4 < '" +
          host(dir + "/p.tar") + "') > '" + host(dir + "/p.tar.ths") + "'");
    fs::create_directories(host(dir + "/out"));
    const std::string out = run("extract \"" + dir + "/p.tar.ths\" " + dir + "/out");
    EXPECT_NE(out.find("\tF notes.txt\r\nDecompression success in "), std::string::npos) << out;
    EXPECT_EQ(slurp(host(dir + "/out/notes.txt")), "compressed notes compressed notes compressed");
}

TEST_F(StorageCommandTest, ExtractFailures) {
    EXPECT_EQ(run("extract " + dir + "/none.tar " + dir + "/out"), "Failed to open archive\r\n");
    // Unpacked into "out", this entry would land one level higher, beside the folder. The
    // extraction has to fail and that file must not appear.
    make_tar(host(dir + "/evil.tar"), "'../evil.txt=e'");
    fs::create_directories(host(dir + "/out"));
    const std::string out = run("extract " + dir + "/evil.tar " + dir + "/out");
    EXPECT_NE(out.find("Decompression failed in "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(host(dir + "/evil.txt")));
}

// ---- format and mkfs

TEST_F(StorageCommandTest, FormatAnsweredXThenN) {
    const std::string prompt =
        "Formatting \"/ext\", All data will be lost! Are you sure (y/n)?\r\n";
    put(host(dir + "/keep"), "kept");
    CommandRun command("format /ext");
    EXPECT_EQ(command.read_until(prompt), prompt);
    // "x" is no answer: the command prints nothing for it and keeps waiting. The "n" that follows
    // cancels, so "Cancelled." is all that is left to read.
    command.send("x");
    command.send("n");
    EXPECT_EQ(command.finish(), "Cancelled.\r\n");
    EXPECT_EQ(slurp(host(dir + "/keep")), "kept");
}

TEST_F(StorageCommandTest, FormatEndsSilentlyWhenThePipeCloses) {
    CommandRun command("format /ext");
    command.read_until("(y/n)?\r\n");
    command.send("q");
    // There is nothing to compare after the close. The test passes when the command ends by
    // itself, because leaving the scope waits for its thread.
    command.close();
}

TEST_F(StorageCommandTest, FormatAnsweredYes) {
    put(host(dir + "/gone"), "x");
    CommandRun command("format /ext");
    command.read_until("(y/n)?\r\n");
    // A capital letter counts as yes as well.
    command.send("Y");
    EXPECT_EQ(command.finish(),
              "Formatting, please wait...\r\nPatition was successfully formatted.\r\n");
    // The listing shows that the volume can be used again right after the format, and that this
    // test's own folder is gone along with everything else.
    EXPECT_EQ(run("list /ext"), "\tEmpty\r\n");
}

// The question is asked even for a locked volume; the refusal comes only after the yes.
TEST_F(StorageCommandTest, FormatOfTheLockedBackupIsDenied) {
    CommandRun command("format /bkp");
    command.read_until("(y/n)?\r\n");
    command.send("y");
    EXPECT_EQ(command.finish(), "Formatting, please wait...\r\nStorage error: access denied\r\n");
}

const char* const kMkfsPrompt = "Creating filesystem on \"%s\". All data will be lost and device "
                                "will be rebooted! Are you sure (y/n)?\r\n";

// Puts the path in place of the two characters "%s", which gives the question exactly as the
// command prints it.
std::string mkfs_prompt(const std::string& path) {
    std::string p = kMkfsPrompt;
    return p.replace(p.find("%s"), 2, path);
}

// Only "/" can be given to mkfs, since it lays out the whole device. A single volume is refused
// after the confirmation.
TEST_F(StorageCommandTest, MkfsOfAVolumeIsRefused) {
    CommandRun command("mkfs /ext");
    EXPECT_EQ(command.read_until(mkfs_prompt("/ext")), mkfs_prompt("/ext"));
    command.send("y");
    EXPECT_EQ(command.finish(),
              "Creating filesystem, please wait...\r\nStorage error: invalid name/path\r\n");
}

// A new layout would also wipe the backup, so its lock protects the whole device.
TEST_F(StorageCommandTest, MkfsWithTheBackupLockedIsDenied) {
    CommandRun command("mkfs /");
    EXPECT_EQ(command.read_until(mkfs_prompt("/")), mkfs_prompt("/"));
    command.send("y");
    EXPECT_EQ(command.finish(),
              "Creating filesystem, please wait...\r\nStorage error: access denied\r\n");
}

TEST_F(StorageCommandTest, MkfsCancelled) {
    CommandRun command("mkfs /");
    command.read_until("(y/n)?\r\n");
    command.send("N");
    EXPECT_EQ(command.finish(), "Cancelled.\r\n");
}

// A power service that takes only the reboot: it names the mode, then resets
// as the real one does once it has reset the co-processor.
void start_power_stand_in() {
    // Static because the thread and the record go on using it after this function returns, and
    // because a lambda without captures can reach it only that way. The queue is set before the
    // thread starts and before the record is published, so neither can meet an empty pointer.
    static Power power = {};
    power.message_queue = mivo_message_queue_alloc(4, sizeof(PowerMessage));
    MivoThread* thread = mivo_thread_alloc_ex(
        "PowerSrv", 2048,
        [](void*) -> int32_t {
            PowerMessage message;
            mivo_message_queue_get(power.message_queue, &message, MivoWaitForever);
            // The mode is printed before the reset, since the process does not get past that call.
            // The test finds the line in the child's error output.
            if(message.type == PowerMessageTypeReboot)
                fprintf(stderr, "power reboot mode %d\n", static_cast<int>(message.reboot_mode));
            fflush(stderr);
            mivo_hal_power_reset();
        },
        nullptr);
    mivo_thread_start(thread);
    mivo_record_create(RECORD_POWER, &power);
}

// The block runs in a child process, so the reset ends only that child, with exit code 80. The
// pattern ends right after the reboot line: if the command came back, "returned" would follow and
// the match would fail.
TEST_F(StorageCommandTest, MkfsRepartitionsThenRebootsThroughThePowerService) {
    // The pipe is small, so the command waits at each line until the test
    // has read it and the lines come out before the reboot.
    EXPECT_EXIT(
        {
            start_power_stand_in();
            storage_test::run_as("test", [] {
                // Without this the command would stop with "access denied", as it does while the
                // backup is locked.
                storage_backup_set_readonly(StorageCommandTest::storage, false);
                return 0;
            });
            CommandRun command("mkfs /", 8);
            command.read_until("(y/n)?\r\n");
            command.send("y");
            const std::string out = command.read_until("Filesystem was successfully created.\r\n");
            fprintf(stderr, "%s", out.c_str());
            fflush(stderr);
            command.finish();
            fprintf(stderr, "returned\n");
        },
        testing::ExitedWithCode(80),
        "Creating filesystem, please wait...\r\nFilesystem was successfully created.\r\n"
        "power reboot mode 1\n$");
}

// ---- through the shell

class StorageCommandShell : public StorageCommandTest {
  protected:
    // Registers the command with the same stack size of 2048 that CommandRun uses, then starts a
    // shell on that registry.
    void SetUp() override {
        StorageCommandTest::SetUp();
        registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "storage", CliCommandFlagDefault, storage_cli_command,
                                    nullptr, 2048);
        shell = new cli_test::ShellHarness(registry);
        shell->start();
    }
    void TearDown() override {
        // The shell works on the registry, so it has to go first.
        delete shell;
        cli_registry_free(registry);
    }
    CliRegistry* registry = nullptr;
    cli_test::ShellHarness* shell = nullptr;
};

TEST_F(StorageCommandShell, ReadsAFile) {
    put(host(dir + "/three"), "abc");
    const std::string line = "storage read \"" + dir + "/three\"";
    shell->send(line + "\r");
    // The shell echoes the line, then comes the command's output with its own closing line end,
    // and then the shell's line end and prompt. That is why two line ends stand before ">: ".
    EXPECT_EQ(shell->read_until("\r\n>: "), line + "\r\nSize: 3\r\nabc\r\n\r\n>: ");
}

TEST_F(StorageCommandShell, BinaryChunkPassesTheShellUntouched) {
    // Control bytes, escapes and Ctrl+C inside the data are data.
    const std::string data = binary(3000);
    const std::string line = "storage write_chunk " + dir + "/bin 3000";
    shell->send(line + "\r");
    // The data may follow only after "Ready", when the command itself is reading the input; the
    // shell would treat the bytes as typed keys.
    EXPECT_EQ(shell->read_until("Ready\r\n"), line + "\r\nReady\r\n");
    shell->send(data);
    // Only the prompt comes back: the 3000 bytes are not echoed, and none is left over for the
    // shell to take as a new line.
    EXPECT_EQ(shell->read_until(">: "), "\r\n>: ");
    EXPECT_EQ(slurp(host(dir + "/bin")), data);

    shell->send("storage read_chunks " + dir + "/bin 2048\r");
    shell->read_until("Size: 3000\r\n\r\nReady?\r\n");
    shell->send("+");
    EXPECT_EQ(shell->read_until("\r\nReady?\r\n"), data.substr(0, 2048) + "\r\nReady?\r\n");
    shell->send("+");
    // The second block holds the remaining 952 bytes. After them come the command's line end and
    // the shell's prompt, so the shell is reading lines again.
    EXPECT_EQ(shell->read_until(">: "), data.substr(2048) + "\r\n\r\n>: ");
}

TEST_F(StorageCommandShell, WriteTextThenCtrlC) {
    const std::string line = "storage write " + dir + "/t";
    shell->send(line + "\r");
    shell->read_until(kWritePrompt);
    shell->type("hi\x03");
    // Ctrl+C ends the text and not the session: the command closes its line and the shell shows
    // its prompt again.
    EXPECT_EQ(shell->read_until(">: "), "hi\r\n\r\n>: ");
    EXPECT_EQ(slurp(host(dir + "/t")), "hi");
}

} // namespace
