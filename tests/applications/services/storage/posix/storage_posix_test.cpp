/*
 * Exercises the POSIX-style calls (_open, _read, _write, _lseek, _fstat, _isatty, _close) against
 * a running storage service, and checks their effects on the real files behind it. The shared
 * fixture starts the service once for each suite and gives each test an empty directory under
 * /ext. Input files are written straight to the host, the calls then run inside run_as under an
 * application name, and results are read back from the host, so a fault in the layer cannot hide
 * itself. Two tables drive the open-mode and seek checks. Flag translation is tested without the
 * service.
 */
#include "storage/storage_posix.h"

#include "storage/storage.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

constexpr int RD = STORAGE_POSIX_O_RDONLY;
constexpr int WR = STORAGE_POSIX_O_WRONLY;
constexpr int RDWR = STORAGE_POSIX_O_RDWR;
constexpr int CREAT = STORAGE_POSIX_O_CREAT;
constexpr int TRUNC = STORAGE_POSIX_O_TRUNC;
constexpr int APPEND = STORAGE_POSIX_O_APPEND;

class StoragePosixTest : public testing::Test {
  protected:
    // gtest calls this for each suite built on the fixture, including the two parameterised ones
    // and the death-test alias, so a full run goes through both helpers several times in one
    // process. The board has to be prepared before the service starts.
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised names contain a slash: "FlagsChooseTheOpenMode/r_missing" becomes one
        // folder, "FlagsChooseTheOpenMode_r_missing", instead of a nested pair.
        for(char& c : name) {
            if(c == '/')
                c = '_';
        }
        dir = "/ext/" + name;
        // Clearing happens before the test, not after it, so leftovers of an aborted run do no
        // harm and the files of a failed test stay on disk for inspection.
        fs::remove_all(storage_test::host_path(dir));
        fs::create_directories(storage_test::host_path(dir));
    }
    // Bypasses the layer under test. The temporary stream is closed at the end of its statement,
    // so the data is on the host before the service path is returned.
    std::string put(const std::string& name, const std::string& data) {
        std::ofstream(storage_test::host_path(dir + "/" + name), std::ios::binary) << data;
        return dir + "/" + name;
    }
    // Takes a service path. The marker keeps an absent file apart from an empty one, which gives
    // "".
    std::string host_content(const std::string& path) {
        std::ifstream in(storage_test::host_path(path), std::ios::binary);
        if(!in)
            return "<missing>";
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static inline Storage* storage = nullptr;
    std::string dir;
};

TEST_F(StoragePosixTest, DescriptorsAreLowestFreeFirst) {
    std::string a = put("a", "1"), b = put("b", "2"), c = put("c", "3");
    // The lambda returns an int, so the fatal ASSERT macros, which return void, would not compile
    // here; hence EXPECT throughout these bodies.
    run_as("test", [&] {
        EXPECT_EQ(_open(a.c_str(), RD, 0), 0);
        EXPECT_EQ(_open(b.c_str(), RD, 0), 1);
        EXPECT_EQ(_close(0), 0);
        EXPECT_EQ(_open(c.c_str(), RD, 0), 0);
        EXPECT_EQ(_open(a.c_str(), RD, 0), 2);
        // A failed open takes no descriptor.
        EXPECT_EQ(_open((dir + "/missing").c_str(), RD, 0), -1);
        EXPECT_EQ(_close(1), 0);
        EXPECT_EQ(_open(b.c_str(), RD, 0), 1);
        for(int fd : {0, 1, 2})
            EXPECT_EQ(_close(fd), 0);
        EXPECT_EQ(_close(0), -1) << "closed twice";
        // The refused second close must not have disturbed the table: 0 is still handed out next.
        EXPECT_EQ(_open(a.c_str(), RD, 0), 0);
        EXPECT_EQ(_close(0), 0);
        return 0;
    });
}

TEST_F(StoragePosixTest, UnknownDescriptorsFailWithoutHalting) {
    run_as("test", [&] {
        char buf[4];
        struct stat st;
        // Nothing is opened in this test, so even 0 is unknown. _isatty answers 0 rather than -1,
        // since its result is a yes or no.
        for(int fd : {-1, 0, 5, 0xFFFF, 0x10000}) {
            EXPECT_EQ(_close(fd), -1) << fd;
            EXPECT_EQ(_read(fd, buf, sizeof(buf)), -1) << fd;
            EXPECT_EQ(_write(fd, buf, sizeof(buf)), -1) << fd;
            EXPECT_EQ(_lseek(fd, 0, STORAGE_POSIX_SEEK_SET), -1) << fd;
            EXPECT_EQ(_fstat(fd, &st), -1) << fd;
            EXPECT_EQ(_isatty(fd), 0) << fd;
        }
        return 0;
    });
}

TEST_F(StoragePosixTest, ReadWriteAndStat) {
    std::string path = put("data", std::string(100, 'x'));
    run_as("test", [&] {
        int fd = _open(path.c_str(), RDWR, 0);
        EXPECT_EQ(fd, 0);
        char buf[16] = {};
        EXPECT_EQ(_read(fd, buf, 10), 10);
        EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
        // Reading and writing share one position: after 10 bytes read, this lands on bytes 10 to
        // 14, leaving 100 - 15 = 85 old bytes behind it.
        EXPECT_EQ(_write(fd, "HELLO", 5), 5);
        // A negative count is refused, not taken as a huge one.
        EXPECT_EQ(_read(fd, buf, -1), -1);
        EXPECT_EQ(_write(fd, buf, -1), -1);
        EXPECT_EQ(_read(fd, buf, 0), 0);
        struct stat st;
        // Filled with junk first, so the zero fields below prove that _fstat sets them rather than
        // leaving them alone.
        std::memset(&st, 0xA5, sizeof(st));
        EXPECT_EQ(_fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(0x8000));
        EXPECT_EQ(st.st_size, 100);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mtime, 0);
        EXPECT_EQ(_isatty(fd), 0);
        EXPECT_EQ(_close(fd), 0);
        return 0;
    });
    EXPECT_EQ(host_content(path), std::string(10, 'x') + "HELLO" + std::string(85, 'x'));
}

struct OpenCase {
    const char* name;
    int flags;
    bool exists; // the file is there before the open
    bool opens;
    const char* after; // content after writing "new" (nullptr: no write)
};

// gtest finds this by argument type and prints the case name; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class StoragePosixOpen : public StoragePosixTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(StoragePosixOpen, FlagsChooseTheOpenMode) {
    const OpenCase& c = GetParam();
    std::string path = dir + "/file";
    if(c.exists)
        put("file", "old");
    run_as("test", [&] {
        int fd = _open(path.c_str(), c.flags, 0666);
        EXPECT_EQ(fd >= 0, c.opens) << fd;
        if(fd >= 0) {
            // A null means no write is tried, so the file must come out exactly as it went in.
            if(c.after != nullptr) {
                EXPECT_EQ(_write(fd, "new", 3), 3);
            }
            EXPECT_EQ(_close(fd), 0);
        }
        return 0;
    });
    if(c.after != nullptr) {
        EXPECT_EQ(host_content(path), c.after);
    } else {
        // An open that fails must not leave a new file behind either.
        EXPECT_EQ(host_content(path), c.exists ? "old" : "<missing>");
    }
}

// "old" and "new" have the same length, so a write from position 0 leaves exactly "new" and an
// append gives "oldnew". The case names become part of the test names and must stay unique, with
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Flags, StoragePosixOpen,
    testing::Values(OpenCase{"r_existing", RD, true, true, nullptr},
                    OpenCase{"r_missing", RD, false, false, nullptr},
                    OpenCase{"w_truncates", WR | CREAT | TRUNC, true, true, "new"},
                    OpenCase{"w_creates", WR | CREAT | TRUNC, false, true, "new"},
                    OpenCase{"a_appends", WR | CREAT | APPEND, true, true, "oldnew"},
                    OpenCase{"a_creates", WR | CREAT | APPEND, false, true, "new"},
                    OpenCase{"creat_keeps", RDWR | CREAT, true, true, "new"},
                    OpenCase{"creat_creates", WR | CREAT, false, true, "new"},
                    OpenCase{"rplus_missing", RDWR, false, false, nullptr},
                    OpenCase{"rplus_overwrites_start", RDWR, true, true, "new"}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

struct SeekCase {
    const char* name;
    int flags;
    long start; // position before the seek
    long offset;
    int whence;
    long result;
};

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.name;
}

class StoragePosixSeek : public StoragePosixTest, public testing::WithParamInterface<SeekCase> {};

// A refused seek leaves the position and the file as they were; above all
// a negative target must never turn into a seek towards 4 GiB.
TEST_P(StoragePosixSeek, TargetsOnAHundredByteFile) {
    const SeekCase& c = GetParam();
    std::string path = put("hundred", std::string(100, 'h'));
    run_as("test", [&] {
        int fd = _open(path.c_str(), c.flags, 0);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(_lseek(fd, c.start, STORAGE_POSIX_SEEK_SET), c.start);
        EXPECT_EQ(_lseek(fd, c.offset, c.whence), c.result);
        // A refused seek returns -1, so the position is expected to be still at start; otherwise
        // it is the returned value.
        long expected_position = c.result >= 0 ? c.result : c.start;
        EXPECT_EQ(_lseek(fd, 0, STORAGE_POSIX_SEEK_CUR), expected_position);
        struct stat st;
        EXPECT_EQ(_fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 100);
        EXPECT_EQ(_close(fd), 0);
        return 0;
    });
    // Checked again on the host once the descriptor is closed, to catch growth that only reaches
    // the file by then.
    EXPECT_EQ(fs::file_size(storage_test::host_path(path)), 100u);
}

constexpr int SET = STORAGE_POSIX_SEEK_SET, CUR = STORAGE_POSIX_SEEK_CUR,
              END = STORAGE_POSIX_SEEK_END;

// Targets are worked out from 100 bytes: end_minus_10 gives 90, and end_before_start gives 100 -
// 101 = -1, which is refused. The offset in past_4gib_writable would become 0 if cut to 32 bits,
// and the seek would wrongly succeed.
INSTANTIATE_TEST_SUITE_P(
    Targets, StoragePosixSeek,
    testing::Values(SeekCase{"set", RD, 0, 42, SET, 42}, SeekCase{"set_zero", RD, 50, 0, SET, 0},
                    SeekCase{"cur_forward", RD, 10, 5, CUR, 15},
                    SeekCase{"cur_back", RD, 30, -20, CUR, 10}, SeekCase{"end", RD, 0, 0, END, 100},
                    SeekCase{"end_minus_10", RD, 0, -10, END, 90},
                    SeekCase{"end_minus_100", RD, 5, -100, END, 0},
                    SeekCase{"set_negative", RD, 5, -1, SET, -1},
                    SeekCase{"set_negative_writable", RDWR, 5, -1, SET, -1},
                    SeekCase{"cur_before_start", RD, 10, -11, CUR, -1},
                    SeekCase{"cur_before_start_writable", WR, 10, -11, CUR, -1},
                    SeekCase{"end_before_start", RD, 10, -101, END, -1},
                    SeekCase{"end_before_start_writable", RDWR, 10, -101, END, -1},
                    SeekCase{"past_4gib_writable", RDWR, 10, 0x100000000L, SET, -1},
                    SeekCase{"unknown_whence", RD, 10, 3, 7, -1},
                    // A file open for reading stops at its end; the
                    // layer reports where it really is.
                    SeekCase{"past_end_read_only", RD, 10, 150, SET, 100}),
    [](const testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

TEST_F(StoragePosixTest, ApplicationFoldersResolveForTheCallingThread) {
    run_as("posixapp", [&] {
        // /data stands for the folder of the application named in run_as. That folder lies outside
        // the one SetUp clears, so TRUNC is what keeps an earlier run's content out of the result.
        int fd = _open("/data/notes.txt", WR | CREAT | TRUNC, 0);
        EXPECT_EQ(fd, 0);
        EXPECT_EQ(_write(fd, "hi", 2), 2);
        EXPECT_EQ(_close(fd), 0);
        return 0;
    });
    EXPECT_EQ(host_content("/ext/apps_data/posixapp/notes.txt"), "hi");
}

TEST_F(StoragePosixTest, CallsAreTracedUnderTheirTag) {
    std::string path = put("traced", "0123456789");
    mivo_log_set_level(MivoLogLevelTrace);
    mivo_test::LogCapture log;
    run_as("test", [&] {
        char buf[4];
        int fd = _open(path.c_str(), RD, 0);
        EXPECT_EQ(_read(fd, buf, 4), 4);
        // Two before the end of ten bytes is 8; the trace shows the arguments as passed, -2 and 2.
        EXPECT_EQ(_lseek(fd, -2, STORAGE_POSIX_SEEK_END), 8);
        EXPECT_EQ(_close(fd), 0);
        EXPECT_EQ(_open((dir + "/none").c_str(), WR, 0), -1);
        return 0;
    });
    std::string text = log.text();
    // Fragments stop at "0x" because the addresses after it vary. The plain literals are wrapped
    // in std::string since a braced list in a range-for needs a single element type.
    for(const std::string& line :
        {"Opened file " + path + ", file 0x", std::string("read 0x"), std::string(", count 4"),
         std::string(", pos -2, whence 2"), std::string("close 0x"), std::string("[StoragePosix]"),
         "Failed to open file " + dir + "/none, flags in 1, access_mode 2, open_mode 1, error 3"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// Host-only flags such as O_CLOEXEC have no counterpart and are dropped.
TEST(StoragePosixFlags, HostFlagsTranslate) {
    struct {
        int host;
        int ours;
    } cases[] = {
        {O_RDONLY, RD},
        {O_WRONLY, WR},
        {O_RDWR, RDWR},
        {O_WRONLY | O_CREAT | O_TRUNC, WR | CREAT | TRUNC},
        {O_WRONLY | O_CREAT | O_APPEND, WR | CREAT | APPEND},
        {O_RDWR | O_CREAT, RDWR | CREAT},
        {O_RDONLY | O_CLOEXEC | O_NONBLOCK, RD},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(storage_posix_flags_from_host(c.host), c.ours) << std::hex << c.host;
    }
    // The firmware's numbers, not Linux's.
    EXPECT_EQ(STORAGE_POSIX_O_APPEND, 0x8);
    // Translation matters because the values overlap: on common Linux targets O_APPEND is 0x400,
    // which is TRUNC here, so an untranslated append would empty the file.
    EXPECT_EQ(STORAGE_POSIX_O_CREAT, 0x200);
    EXPECT_EQ(STORAGE_POSIX_O_TRUNC, 0x400);
}

using StoragePosixDeathTest = StoragePosixTest;

// The fixture has already started the service, so this is a second start. EXPECT_DEATH runs it in
// a child process and matches the message on its stderr, leaving the test process alive.
TEST_F(StoragePosixDeathTest, SecondStartHalts) {
    EXPECT_DEATH(storage_posix_api_init(storage), "mivo_check failed");
}

} // namespace
