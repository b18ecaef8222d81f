// Spellings that the volume resolves to one entry are one entry for the
// service too: rename, copy, removal and the open guard.
#include "storage/storage.h"
#include "storage_i.h"
#include "storage_test_env.h"

#include "core/event_flag.h"
#include "core/message_queue.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

// One row of the suite below. The spelling brings its own separator, since the separator is part
// of what is tested.
struct SpellingCase {
    const char* label;
    const char* name;     // the file as created
    const char* spelling; // another spelling in the same folder ("" for none)
    bool same;            // the volume resolves both to one entry
};

// GoogleTest finds this function by argument-dependent lookup and prints the label; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SpellingCase& c, std::ostream* os) {
    *os << c.label;
}

// Puts the source file into the host folder and reads it back from there, so neither the set-up
// nor the verdict passes through the service under test.
class StorageEquivalenceTest : public testing::TestWithParam<SpellingCase> {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    void SetUp() override {
        dir = std::string("/ext/eq_") + GetParam().label;
        source = dir + "/" + GetParam().name;
        // Joined with no slash added: for double_separator this gives
        // /ext/eq_double_separator//r1.txt.
        other = dir + GetParam().spelling;
        fs::remove_all(storage_test::host_path(dir));
        storage_test::write_file(source, "kept");
    }
    // The file under its own name, as the host folder holds it.
    std::string content() const {
        return storage_test::read_file(source);
    }
    // One open request straight to the service: no waiting for a holder.
    static bool open_once(File* file, const std::string& path, FS_Error* error) {
        // The message carries pointers to data and ret, and data borrows the path, so all of them
        // must stay alive until the wait on the lock returns. The lock is freed after that.
        SAData data = {};
        data.fopen = {file, path.c_str(), FSAM_WRITE, FSOM_OPEN_ALWAYS,
                      mivo_thread_get_current_id()};
        SAReturn ret = {};
        StorageMessage message = {mivo_event_flag_alloc(), StorageCommandFileOpen, &data, &ret};
        EXPECT_EQ(mivo_message_queue_put(storage->message_queue, &message, MivoWaitForever),
                  MivoStatusOk);
        mivo_event_flag_wait(message.lock, 1, MivoFlagWaitAny, MivoWaitForever);
        mivo_event_flag_free(message.lock);
        // Set by hand because storage_file_open is bypassed; the handle goes to storage_file_free
        // later, after a refusal too.
        file->type = FileTypeOpenFile;
        *error = file->error_id;
        return ret.bool_value;
    }
    static Storage* storage;
    std::string dir;
    std::string source;
    std::string other;
};

Storage* StorageEquivalenceTest::storage = nullptr;

TEST_P(StorageEquivalenceTest, PathsAreComparedAsTheVolumeResolvesThem) {
    const SpellingCase& c = GetParam();
    run_as("test", [&] {
        EXPECT_EQ(storage_common_equivalent_path(storage, source.c_str(), other.c_str()), c.same);
        // The source is the one file in the folder, so finding it under the other spelling shows
        // that the volume itself resolves it, not just the service's comparison.
        EXPECT_EQ(storage_file_exists(storage, other.c_str()), c.same);
        return 0;
    });
}

TEST_P(StorageEquivalenceTest, RenameToAnotherSpellingKeepsTheFile) {
    const SpellingCase& c = GetParam();
    run_as("test", [&] {
        EXPECT_EQ(storage_common_rename(storage, source.c_str(), other.c_str()), FSE_OK);
        return 0;
    });
    // FSE_OK covers two outcomes: a single entry stays reachable under its first name, while two
    // different names mean a real move.
    if(c.same) {
        EXPECT_EQ(content(), "kept");
    } else {
        EXPECT_FALSE(fs::exists(storage_test::host_path(source)));
        EXPECT_EQ(storage_test::read_file(other), "kept");
    }
}

TEST_P(StorageEquivalenceTest, CopyOntoAnotherSpellingIsRefused) {
    const SpellingCase& c = GetParam();
    run_as("test", [&] {
        EXPECT_EQ(storage_common_copy(storage, source.c_str(), other.c_str()),
                  c.same ? FSE_INVALID_NAME : FSE_OK);
        return 0;
    });
    // Holds in both cases: had the target been created anew under a second spelling of the source,
    // the text would be gone.
    EXPECT_EQ(content(), "kept");
}

TEST_P(StorageEquivalenceTest, AnOpenFileIsHeldUnderEverySpelling) {
    const SpellingCase& c = GetParam();
    run_as("test", [&] {
        File* writer = storage_file_alloc(storage);
        EXPECT_TRUE(storage_file_open(writer, source.c_str(), FSAM_WRITE, FSOM_OPEN_APPEND));
        EXPECT_EQ(storage_file_write(writer, "+a", 2), 2u);

        File* second = storage_file_alloc(storage);
        FS_Error error = FSE_OK;
        // Goes through open_once because storage_file_open would wait for the holder, and the
        // holder is this same thread, which could then not close it.
        EXPECT_EQ(open_once(second, other, &error), !c.same);
        EXPECT_EQ(error, c.same ? FSE_ALREADY_OPEN : FSE_OK);
        storage_file_free(second);
        if(c.same) {
            EXPECT_EQ(storage_common_remove(storage, other.c_str()), FSE_ALREADY_OPEN);
        }
        // The refused open and removal must leave the writer usable. It appends to kept, so its
        // two writes add up to kept+a+b.
        EXPECT_EQ(storage_file_write(writer, "+b", 2), 2u);
        storage_file_free(writer);
        return 0;
    });
    EXPECT_EQ(content(), "kept+a+b");
}

// The label names both the test and its folder, so it has to be unique and made of letters, digits
// and underscores. The escaped bytes are UTF-8. A hex escape takes in all hex digits after it, so
// a name that goes on with a digit or a letter from a to f needs a split literal.
INSTANTIATE_TEST_SUITE_P(
    Spellings, StorageEquivalenceTest,
    testing::Values(SpellingCase{"double_separator", "r1.txt", "//r1.txt", true},
                    SpellingCase{"backslash", "r2.txt", "\\r2.txt", true},
                    SpellingCase{"trailing_dot", "r3.txt", "/r3.txt.", true},
                    SpellingCase{"trailing_space", "r4.txt", "/r4.txt ", true},
                    SpellingCase{"trailing_dots_and_spaces", "r5.txt", "/r5.txt. .", true},
                    SpellingCase{"letter_case", "r6.txt", "/R6.TXT", true},
                    SpellingCase{"umlaut_case", "\xC3\xA4.txt", "/\xC3\x84.TXT", true},
                    SpellingCase{"greek_case", "\xCF\x83.txt", "/\xCE\xA3.txt", true},
                    SpellingCase{"cyrillic_case", "\xD0\xB6.txt", "/\xD0\x96.txt", true},
                    // Other names: ß has no single upper-case letter, a
                    // leading space and an inner dot count.
                    SpellingCase{"sharp_s", "\xC3\x9F.txt", "/SS.txt", false},
                    SpellingCase{"umlaut_base", "\xC3\xA4.txt", "/a.txt", false},
                    SpellingCase{"leading_space", "r7.txt", "/ r7.txt", false},
                    SpellingCase{"inner_dot", "r8.txt", "/r8..txt", false}),
    [](const testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.label); });

class StorageSubtreeTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    static Storage* storage;
};

Storage* StorageSubtreeTest::storage = nullptr;

TEST_F(StorageSubtreeTest, AFolderIsNotCopiedOrMovedIntoItselfUnderAnySpelling) {
    storage_test::write_file("/ext/subtree/tree/leaf.txt", "leaf");
    // Once resolved, the first three lie below the tree; the last is the tree itself, in another
    // case and with a trailing space.
    const char* inside[] = {"/ext//subtree/TREE/sub", "/ext/subtree/tree./sub",
                            "/ext/subtree\\Tree\\sub", "/ext/SUBTREE/tree "};
    run_as("test", [&] {
        for(const char* target : inside) {
            EXPECT_TRUE(
                storage_internal_equivalent_path(storage, "/ext/subtree/tree", target, true))
                << target;
            EXPECT_EQ(storage_common_copy(storage, "/ext/subtree/tree", target), FSE_INVALID_NAME)
                << target;
            EXPECT_EQ(storage_common_rename(storage, "/ext/subtree/tree", target), FSE_INVALID_NAME)
                << target;
        }
        // The name trees begins with the same characters as tree but is a sibling, so the subtree
        // check has to compare whole path components.
        EXPECT_FALSE(storage_internal_equivalent_path(storage, "/ext/subtree/tree",
                                                      "/ext/subtree/trees", true));
        return 0;
    });
    EXPECT_EQ(storage_test::read_file("/ext/subtree/tree/leaf.txt"), "leaf");
    EXPECT_FALSE(fs::exists(storage_test::host_path("/ext/subtree/tree/sub")));
}

} // namespace
