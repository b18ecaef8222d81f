// The web library's file-system table over the storage service: what each
// operation gives back, and the folder, rename and mkdir rules.
#include "mongoose_glue.h"

#include "core/log.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using storage_test::host_path;
using storage_test::read_file;
using storage_test::run_as;
using storage_test::write_file;

namespace {

// The suite starts the board and the storage service once; each test then works in its own emptied
// /ext/fs. Tests lay out and check files on the host side through host_path, write_file and
// read_file, while the calls under test go through the fs table inside as_web_server, so the table
// is not checked by its own answers.
class HttpFs : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    // The folder is deleted and made again because a name left by another test would show up in a
    // listing or make mkd fail. Some tests match log text, so the level goes to debug, and the old
    // one is kept for TearDown.
    void SetUp() override {
        std::filesystem::remove_all(host_path("/ext/fs"));
        std::filesystem::create_directories(host_path("/ext/fs"));
        level_ = mivo_log_get_level();
        mivo_log_set_level(MivoLogLevelDebug);
    }
    void TearDown() override {
        mivo_log_set_level(level_);
    }
    // Storage calls come from a thread of the web server's application.
    static void as_web_server(const std::function<void()>& body) {
        // run_as wants a status back, so the wrapper adds a constant 0. A failed ASSERT inside
        // body leaves only body: the checks that follow as_web_server in the test still run.
        run_as("web_server", [&] {
            body();
            return 0;
        });
    }
    struct mg_fs* fs = http_fs_get();

  private:
    MivoLogLevel level_ = MivoLogLevelInfo;
};

TEST_F(HttpFs, StatGivesSizeAndFlagsOrNothing) {
    write_file("/ext/fs/a.txt", "hello");
    std::filesystem::create_directories(host_path("/ext/fs/sub"));
    struct Case {
        const char* path;
        int flags;
        size_t size;
    };
    // A folder reports size 0 and the extra MG_FS_DIR flag. The missing path expects flags 0 and a
    // size of 99, the value the loop puts there beforehand, which shows that a failed st leaves
    // the size alone.
    const Case cases[] = {{"/ext/fs/a.txt", MG_FS_READ | MG_FS_WRITE, 5},
                          {"/ext/fs/sub", MG_FS_READ | MG_FS_WRITE | MG_FS_DIR, 0},
                          {"/ext/fs/none", 0, 99}};
    as_web_server([&] {
        for(const Case& c : cases) {
            // Starting from 99 instead of 0 makes the folder's 0 a value that st must have
            // written.
            size_t size = 99;
            time_t mtime = 0;
            EXPECT_EQ(fs->st(c.path, &size, &mtime), c.flags) << c.path;
            EXPECT_EQ(size, c.size) << c.path;
            // Only an entry that was found has a time to check; for the missing path mtime is not
            // looked at.
            if(c.flags != 0) {
                EXPECT_GT(mtime, 0) << c.path;
            }
        }
        // Size and time are optional.
        EXPECT_EQ(fs->st("/ext/fs/a.txt", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE);
    });
}

TEST_F(HttpFs, ListNamesEveryEntry) {
    write_file("/ext/fs/one", "1");
    write_file("/ext/fs/two", "2");
    std::filesystem::create_directories(host_path("/ext/fs/three"));
    std::vector<std::string> names;
    as_web_server([&] {
        fs->ls(
            "/ext/fs",
            [](const char* name, void* data) {
                // The listing takes a plain function pointer, so the lambda can't capture; the
                // vector reaches it through the data argument.
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            },
            &names);
    });
    // Sorting frees the test from the order in which the storage lists entries; "three" comes
    // before "two" because h sorts before w. The comparison is exact, so an extra entry such as
    // "." would fail it too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "two"}));
}

TEST_F(HttpFs, AFolderIsNeverOpenedAsAFile) {
    std::filesystem::create_directories(host_path("/ext/fs/sub"));
    mivo_test::LogCapture log;
    as_web_server([&] {
        // The folder flag decides by itself: with or without MG_FS_READ beside it the open gives
        // null and logs the warning checked below.
        EXPECT_EQ(fs->op("/ext/fs/sub", MG_FS_READ | MG_FS_DIR), nullptr);
        EXPECT_EQ(fs->op("/ext/fs/sub", MG_FS_DIR), nullptr);
    });
    EXPECT_NE(log.text().find("[W][MongooseGlue] \033[0mTODO: fs_open MG_FS_DIR\r\n"),
              std::string::npos)
        << log.text();
}

TEST_F(HttpFs, ReadingOpensOnlyAnExistingFileAndSeeksFromTheStart) {
    write_file("/ext/fs/r.txt", "0123456789");
    as_web_server([&] {
        // Opening for reading must not create the file; the check on the host after the thread has
        // run confirms that nothing appeared.
        EXPECT_EQ(fs->op("/ext/fs/missing", MG_FS_READ), nullptr);
        void* fd = fs->op("/ext/fs/r.txt", MG_FS_READ);
        ASSERT_NE(fd, nullptr);
        char buf[16] = {};
        EXPECT_EQ(fs->rd(fd, buf, 4), 4U);
        EXPECT_EQ(std::string(buf, 4), "0123");
        // The position is 4 after the first read. Offset 7 from the start leads to "789"; counted
        // from the current position it would be 11, past the ten bytes of the file.
        EXPECT_EQ(fs->sk(fd, 7), 1U);
        // Sixteen bytes are asked for and three are left, so a read at the end gives a short count
        // and no error.
        EXPECT_EQ(fs->rd(fd, buf, sizeof(buf)), 3U);
        EXPECT_EQ(std::string(buf, 3), "789");
        // A reader does not write.
        EXPECT_EQ(fs->wr(fd, "x", 1), 0U);
        fs->cl(fd);
    });
    EXPECT_FALSE(std::filesystem::exists(host_path("/ext/fs/missing")));
    EXPECT_EQ(read_file("/ext/fs/r.txt"), "0123456789");
}

TEST_F(HttpFs, WritingAppendsToAFileOrCreatesIt) {
    write_file("/ext/fs/w.txt", "old");
    as_web_server([&] {
        // One loop covers both starts: the existing file keeps "old" and becomes "old+abc", while
        // the new one holds just "+abc".
        for(const char* path : {"/ext/fs/w.txt", "/ext/fs/new.txt"}) {
            void* fd = fs->op(path, MG_FS_WRITE);
            ASSERT_NE(fd, nullptr) << path;
            EXPECT_EQ(fs->wr(fd, "+abc", 4), 4U) << path;
            fs->cl(fd);
        }
        // In a folder that does not exist there is nothing to create it in.
        EXPECT_EQ(fs->op("/ext/fs/nofolder/x.txt", MG_FS_WRITE), nullptr);
    });
    EXPECT_EQ(read_file("/ext/fs/w.txt"), "old+abc");
    EXPECT_EQ(read_file("/ext/fs/new.txt"), "+abc");
}

// Downloads of one file share it; an upload waits for no reader and tears
// no file: its open is refused while the file is read, and so is a download
// of a file being written. Letter case names the same file.
TEST_F(HttpFs, ReadersShareAFileAndAWriterIsRefusedAtOnce) {
    write_file("/ext/fs/s.txt", "0123456789");
    as_web_server([&] {
        void* first = fs->op("/ext/fs/s.txt", MG_FS_READ);
        void* second = fs->op("/ext/fs/S.TXT", MG_FS_READ);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        char a[16] = {};
        char b[16] = {};
        // Each handle has its own position. The first reads 4 bytes, the second reads all 10, and
        // the first then goes on with its remaining 6, so both buffers end up with the whole text.
        EXPECT_EQ(fs->rd(first, a, 4), 4U);
        EXPECT_EQ(fs->rd(second, b, sizeof(b)), 10U);
        EXPECT_EQ(fs->rd(first, a + 4, sizeof(a) - 4), 6U);
        EXPECT_EQ(std::string(a, 10), "0123456789");
        EXPECT_EQ(std::string(b, 10), "0123456789");
        EXPECT_EQ(fs->op("/ext/fs/s.txt", MG_FS_WRITE), nullptr);
        fs->cl(first);
        // One reader is still open here, so closing the first is not enough; the writer gets in
        // only after the second close.
        EXPECT_EQ(fs->op("/ext/fs/s.txt", MG_FS_WRITE), nullptr);
        fs->cl(second);

        void* writer = fs->op("/ext/fs/s.txt", MG_FS_WRITE);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(fs->op("/ext/fs/s.txt", MG_FS_READ), nullptr);
        // A second writer is refused as well, and the different letter case does not get it past
        // the lock.
        EXPECT_EQ(fs->op("/ext/fs/S.txt", MG_FS_WRITE), nullptr);
        EXPECT_EQ(fs->wr(writer, "+", 1), 1U);
        fs->cl(writer);
    });
    EXPECT_EQ(read_file("/ext/fs/s.txt"), "0123456789+");
}

TEST_F(HttpFs, RenameIsNotSupported) {
    write_file("/ext/fs/from", "x");
    mivo_test::LogCapture log;
    // Besides the false result, the source must keep its content and the target must not appear.
    as_web_server([&] { EXPECT_FALSE(fs->mv("/ext/fs/from", "/ext/fs/to")); });
    EXPECT_EQ(read_file("/ext/fs/from"), "x");
    EXPECT_FALSE(std::filesystem::exists(host_path("/ext/fs/to")));
    EXPECT_NE(log.text().find("[W][MongooseGlue] \033[0mTODO: fs_rename\r\n"), std::string::npos)
        << log.text();
}

TEST_F(HttpFs, RemoveAndMkdirReportTheStoragesResult) {
    write_file("/ext/fs/gone", "x");
    std::filesystem::create_directories(host_path("/ext/fs/old"));
    mivo_test::LogCapture log;
    as_web_server([&] {
        EXPECT_TRUE(fs->rm("/ext/fs/gone"));
        // The first call has already removed the file, so the same path now fails.
        EXPECT_FALSE(fs->rm("/ext/fs/gone"));
        EXPECT_TRUE(fs->mkd("/ext/fs/made"));
        EXPECT_FALSE(fs->mkd("/ext/fs/old"));
        // Only the last folder of a path is made: with "no" missing the call fails, and "no" must
        // not be left behind.
        EXPECT_FALSE(fs->mkd("/ext/fs/no/deeper"));
    });
    EXPECT_FALSE(std::filesystem::exists(host_path("/ext/fs/gone")));
    EXPECT_TRUE(std::filesystem::is_directory(host_path("/ext/fs/made")));
    EXPECT_FALSE(std::filesystem::exists(host_path("/ext/fs/no")));
    // The storage's own codes: 0 made, FSE_EXIST (2) and FSE_NOT_EXIST (3) not.
    const std::string text = log.text();
    const size_t made = text.find("fs_mkdir: result=0\r\n");
    const size_t exists = text.find("fs_mkdir: result=2\r\n");
    const size_t missing = text.find("fs_mkdir: result=3\r\n");
    // These checks must stand beside the order checks below: npos is the largest size_t, so a
    // missing line would still pass as "later" in EXPECT_LT.
    EXPECT_NE(made, std::string::npos) << text;
    EXPECT_NE(exists, std::string::npos) << text;
    EXPECT_NE(missing, std::string::npos) << text;
    EXPECT_LT(made, exists);
    EXPECT_LT(exists, missing);
}

} // namespace
