// The device name over a real storage service on a host folder: the name
// rule, the file, the default, the change hub and the start-up hook.
#include "device_name/device_name.h"

#include "core/record.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using storage_test::run_as;
using ::testing::HasSubstr;

namespace {

// These tests check the name rule on strings alone, then the stored name through files in a host
// folder. For the stored name, each test starts with the settings folder deleted and a fresh
// instance whose change hub feeds a list in the fixture. The helpers get and set call the instance
// through run_as, while write_file and read_file go to the host file directly, so a test can
// compare what the service says with what is on disk. The storage service has to be started before
// the first instance is allocated.
std::string to_std(const MivoString* s) {
    return std::string(mivo_string_get_cstr(s), mivo_string_size(s));
}

// Pushes byte by byte so that a zero byte inside the text survives: the five bytes of "ab\0cd"
// stay five, where a C string would end after two. The caller frees the result.
MivoString* from_std(const std::string& text) {
    MivoString* s = mivo_string_alloc();
    for(char c : text)
        mivo_string_push_back(s, c);
    return s;
}

/* The name rule. */

struct RuleCase {
    // Becomes the end of the test's name, so it has to be unique within its list and made of
    // letters and digits.
    const char* label;
    std::string name;
    const char* error; // nullptr: accepted
};

// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct. It has to stay in the namespace of the type.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.label;
}

class DeviceNameRule : public mivo_test::CoreTest,
                       public ::testing::WithParamInterface<RuleCase> {};

TEST_P(DeviceNameRule, AcceptsOrRefusesWithTheReason) {
    const RuleCase& c = GetParam();
    MivoString* name = from_std(c.name);
    // The starting text is a marker: an accepted name must leave it as it is, and a refused one
    // must replace it rather than append to it.
    MivoString* error = mivo_string_alloc_set_str("unchanged");
    const bool ok = device_name_validate(name, error);
    EXPECT_EQ(ok, c.error == nullptr);
    EXPECT_EQ(to_std(error), c.error ? c.error : "unchanged");
    // The same answer without a place for the reason.
    EXPECT_EQ(device_name_validate(name, nullptr), ok);
    mivo_string_free(error);
    mivo_string_free(name);
}

// Names that break two rules fix the order of the checks: 21 times '#' gives the length error, and
// two spaces with '#' give the character error, not the one about spaces.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNameRule,
    ::testing::Values(
        RuleCase{"LettersDigitsSpace", "Desk 42", nullptr},
        RuleCase{"EveryPunctuation", "a !()-_=+;:,.?'|", nullptr},
        RuleCase{"TwentyCharacters", std::string(20, 'x'), nullptr},
        RuleCase{"LeadingSpaces", "  Desk", nullptr},
        RuleCase{"Hash", "Desk#42", "Disallowed character: #"},
        RuleCase{"FirstOffenderNamed", "a@b#c", "Disallowed character: @"},
        RuleCase{"Quote", "Desk\"", "Disallowed character: \""},
        RuleCase{"Slash", "a/b", "Disallowed character: /"},
        RuleCase{"TwentyOneCharacters", std::string(21, 'x'), "Name exceeds 20 characters"},
        RuleCase{"LengthBeforeCharacters", std::string(21, '#'), "Name exceeds 20 characters"},
        RuleCase{"OnlySpaces", "   ", "Name can't consist of only spaces"},
        RuleCase{"CharactersBeforeSpaces", "  #", "Disallowed character: #"},
        RuleCase{"Empty", "", "Name is empty"},
        // Bytes that would not print are named by number, so the text stays
        // plain ASCII wherever it is shown.
        RuleCase{"Utf8", "Caf\xc3\xa9", "Disallowed character: 0xC3"},
        RuleCase{"Tab", "a\tb", "Disallowed character: 0x09"},
        RuleCase{"Delete", "a\x7f", "Disallowed character: 0x7F"},
        RuleCase{"EmbeddedZero", std::string("ab\0cd", 5), "Disallowed character: 0x00"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.label); });

TEST(DeviceNameChar, AllowedSetIsExact) {
    const std::string allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !()-_=+;:,.?'|";
    // Covers all 256 byte values whether char is signed or not. For example, c = -61 is the byte
    // 195, and the mask in the message prints it as 195.
    for(int c = -128; c < 128; c++) {
        const char ch = static_cast<char>(c);
        const bool expected = c > 0 && allowed.find(ch) != std::string::npos;
        EXPECT_EQ(device_name_validate_char(ch), expected) << "byte " << (c & 0xFF);
    }
}

/* The stored name. */

class DeviceNameTest : public ::testing::Test {
  protected:
    // Runs once per suite, and three suites share this fixture (the plain, the parameterized and
    // the death tests), so one process may make both calls up to three times.
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }

    void SetUp() override {
        settings_dir = storage_test::host_path(DEVICE_NAME_FILE_DIR);
        file = storage_test::host_path(DEVICE_NAME_FILE_PATH);
        // Also clears a plain file left at this path, which the failed-save test puts there.
        fs::remove_all(settings_dir);
        run_as("test", [&] {
            device_name = device_name_alloc();
            subscription =
                mivo_pubsub_subscribe(device_name_get_pubsub(device_name), on_change, this);
            return 0;
        });
    }

    void TearDown() override {
        run_as("test", [&] {
            // Unsubscribing comes first because the hub is reached through the instance, and the
            // subscription holds a pointer to this fixture.
            mivo_pubsub_unsubscribe(device_name_get_pubsub(device_name), subscription);
            device_name_free(device_name);
            return 0;
        });
    }

    // Copies the text during the callback, so the list does not depend on how long the published
    // string lives. The lock is needed because a set may run on another thread than the test body,
    // as in the reader and writer test.
    static void on_change(void* message, void* context) {
        auto* self = static_cast<DeviceNameTest*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->published.push_back(to_std(static_cast<const MivoString*>(message)));
    }

    // Creates the folder that SetUp removed. Binary mode keeps line ends and zero bytes as given,
    // and the temporary stream is closed at the end of the statement, so the data is in the file
    // on return.
    void write_file(const std::string& data) {
        fs::create_directories(settings_dir);
        std::ofstream(file, std::ios::binary) << data;
    }

    // A missing file and an empty one give different results. The marker cannot be mistaken for a
    // stored name, as '<' is not an allowed character.
    std::string read_file() {
        std::ifstream in(file, std::ios::binary);
        if(!in)
            return "<missing>";
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string get() {
        std::string out;
        // The callback writes to a local by reference, and the local is read right after, so this
        // relies on run_as returning only when the callback is done.
        run_as("test", [&] {
            MivoString* name = mivo_string_alloc();
            device_name_get(device_name, name);
            out = to_std(name);
            mivo_string_free(name);
            return 0;
        });
        return out;
    }

    // The result, and the error text ("" when none was given).
    std::pair<bool, std::string> set(const std::string& text) {
        std::pair<bool, std::string> out;
        run_as("test", [&] {
            MivoString* name = from_std(text);
            MivoString* error = mivo_string_alloc();
            out.first = device_name_set(device_name, name, error);
            out.second = to_std(error);
            mivo_string_free(error);
            mivo_string_free(name);
            return 0;
        });
        return out;
    }

    // Returns a copy made under the lock, so the caller can compare it while further changes
    // arrive.
    std::vector<std::string> changes() {
        std::lock_guard<std::mutex> lock(mutex);
        return published;
    }

    static Storage* storage;
    DeviceName* device_name = nullptr;
    MivoPubSubSubscription* subscription = nullptr;
    std::string settings_dir;
    std::string file;
    // Guards published.
    std::mutex mutex;
    std::vector<std::string> published;
};

Storage* DeviceNameTest::storage = nullptr;

TEST_F(DeviceNameTest, MissingFileGivesTheDefaultAndStoresIt) {
    mivo_test::LogCapture log;
    EXPECT_EQ(get(), "Orlume");
    EXPECT_EQ(read_file(), "Orlume");
    EXPECT_THAT(log.text(), HasSubstr("Default name used"));
    // Storing the default does not count as a change, so subscribers hear nothing.
    EXPECT_TRUE(changes().empty());
}

struct StoredCase {
    const char* label;
    std::string file;
    std::string name;       // what get yields
    std::string file_after; // what the file then holds
};

void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.label;
}

// Inherits SetUp and TearDown, so each row gets its own empty folder and instance.
class DeviceNameStored : public DeviceNameTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(DeviceNameStored, ReadsOrFallsBack) {
    const StoredCase& c = GetParam();
    // The file appears only after SetUp has allocated the instance, so the valid row passes only
    // if the name is read later than the allocation.
    write_file(c.file);
    EXPECT_EQ(get(), c.name);
    EXPECT_EQ(read_file(), c.file_after);
}

// Texts that break the rule are replaced on disk by the default, but an overlong one is only cut
// for the reader: 30 letters give a name of 20, and the file keeps all 30.
INSTANTIATE_TEST_SUITE_P(
    Files, DeviceNameStored,
    ::testing::Values(StoredCase{"Valid", "Desk 42", "Desk 42", "Desk 42"},
                      StoredCase{"Disallowed", "Bad#Name", "Orlume", "Orlume"},
                      StoredCase{"Empty", "", "Orlume", "Orlume"},
                      StoredCase{"OnlySpaces", "    ", "Orlume", "Orlume"},
                      StoredCase{"ThirtyLetters", std::string(30, 'q'), std::string(20, 'q'),
                                 std::string(30, 'q')},
                      StoredCase{"LineEnd", "Desk\n", "Orlume", "Orlume"},
                      // A zero byte does not end the name early: the whole text is checked.
                      StoredCase{"ZeroInside", std::string("Desk\0Evil", 9), "Orlume", "Orlume"}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.label); });

TEST_F(DeviceNameTest, SetStoresPublishesOnceAndReadsBack) {
    mivo_test::LogCapture log;
    // SetUp has removed the settings folder, so this set also has to create it.
    EXPECT_EQ(set("Desk 42"), std::make_pair(true, std::string()));
    EXPECT_EQ(read_file(), "Desk 42");
    EXPECT_THAT(changes(), ::testing::ElementsAre("Desk 42"));
    EXPECT_THAT(log.text(), HasSubstr("New name: Desk 42"));
    EXPECT_EQ(get(), "Desk 42");

    // A shorter name leaves nothing of the longer one behind.
    EXPECT_TRUE(set("Ab").first);
    EXPECT_EQ(read_file(), "Ab");
    EXPECT_THAT(changes(), ::testing::ElementsAre("Desk 42", "Ab"));
}

TEST_F(DeviceNameTest, RefusedSetKeepsTheFileAndPublishesNothing) {
    // Written past the service, so it publishes nothing itself and the list must still be empty at
    // the end.
    write_file("Old name");
    EXPECT_EQ(set("Desk#42"), std::make_pair(false, std::string("Disallowed character: #")));
    EXPECT_EQ(set(""), std::make_pair(false, std::string("Name is empty")));
    EXPECT_EQ(read_file(), "Old name");
    EXPECT_TRUE(changes().empty());

    // Without an error string the answer is the same.
    bool ok = true;
    run_as("test", [&] {
        MivoString* name = mivo_string_alloc_set_str("   ");
        // The flag starts as true, so the false expected below can only come from this call.
        ok = device_name_set(device_name, name, nullptr);
        mivo_string_free(name);
        return 0;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file(), "Old name");
}

TEST_F(DeviceNameTest, FailedSaveIsReportedAndPublishesNothing) {
    // A file where the settings folder should be: nothing can be saved.
    fs::create_directories(fs::path(settings_dir).parent_path());
    // A folder cannot be created where a plain file has the same name. Only the parent exists as a
    // folder, which this write needs.
    std::ofstream(settings_dir) << "x";
    mivo_test::LogCapture log;
    EXPECT_EQ(set("Desk 42"), std::make_pair(false, std::string("Failed to save name")));
    EXPECT_TRUE(changes().empty());
    EXPECT_THAT(log.text(), HasSubstr("Unable to create settings dir"));

    // Drops what the set logged, so the message matched below comes from the get. That get still
    // yields the default although it cannot be stored.
    log.clear();
    EXPECT_EQ(get(), "Orlume");
    EXPECT_THAT(log.text(), HasSubstr("Failed to save name"));
    fs::remove(settings_dir);
}

TEST_F(DeviceNameTest, AReplacementCutByAResetIsFinishedAtTheNextRead) {
    // The old name removed, the new one whole beside it: it is the name.
    fs::create_directories(settings_dir);
    // The state in mid-replacement: SetUp left no main file, and only the one beside it holds a
    // name. The read must both return it and move it into place.
    std::ofstream(file + ".new", std::ios::binary) << "Beta";
    EXPECT_EQ(get(), "Beta");
    EXPECT_EQ(read_file(), "Beta");
    EXPECT_FALSE(fs::exists(file + ".new"));
    // A replacement cut short is not taken: the old name stays.
    write_file("Alpha");
    // Two things differ from the first half: the main file exists, and this text breaks the name
    // rule with its '#'. The same instance gave "Beta" before, so "Alpha" also shows that the file
    // is read anew.
    std::ofstream(file + ".new", std::ios::binary) << "Be#";
    EXPECT_EQ(get(), "Alpha");
}

TEST_F(DeviceNameTest, ReadersBesideAWriterSeeOldOrNewName) {
    // Without a first name on disk an early reader could get the default, which the check below
    // does not accept.
    ASSERT_TRUE(set("Alpha").first);
    std::vector<std::string> seen;
    // Starts with "Beta" and alternates, so each set changes the name that the one before it
    // stored.
    std::thread writer([&] {
        for(int i = 0; i < 20; i++)
            set(i % 2 ? "Alpha" : "Beta");
    });
    for(int i = 0; i < 20; i++)
        seen.push_back(get());
    // Joining before the checks makes the list of changes complete.
    writer.join();
    for(const std::string& name : seen) {
        EXPECT_TRUE(name == "Alpha" || name == "Beta") << name;
    }
    // One change from the first set and 20 from the writer. The writer ignores its results, so a
    // set that failed would show up here as a lower count.
    EXPECT_EQ(changes().size(), 21U);
}

TEST_F(DeviceNameTest, StartupHookCreatesTheRecordAndLogsTheName) {
    write_file("Desk 42");
    mivo_test::LogCapture log;
    std::string name;
    run_as("test", [&] {
        // The hook makes an instance of its own, apart from the fixture's, and both use the same
        // file. The file is written before this because the hook logs the name.
        device_name_startup();
        auto* record = static_cast<DeviceName*>(mivo_record_open(RECORD_DEVICE_NAME));
        MivoString* text = mivo_string_alloc();
        device_name_get(record, text);
        name = to_std(text);
        mivo_string_free(text);
        mivo_record_close(RECORD_DEVICE_NAME);
        return 0;
    });
    EXPECT_EQ(name, "Desk 42");
    EXPECT_THAT(log.text(), HasSubstr("Device name: Desk 42"));
}

/* Halts. */

using DeviceNameDeathTest = DeviceNameTest;

// Each statement runs in a child process, so the halt ends the child and the test goes on.
// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST_F(DeviceNameDeathTest, NullArgumentsHalt) {
    EXPECT_DEATH(run_as("test",
                        [] {
                            MivoString* s = mivo_string_alloc();
                            device_name_get(nullptr, s);
                            return 0;
                        }),
                 "mivo_check failed");
    EXPECT_DEATH(run_as("test",
                        [&] {
                            // The instance is valid and a null error is allowed, so it is the null
                            // name that halts.
                            device_name_set(device_name, nullptr, nullptr);
                            return 0;
                        }),
                 "mivo_check failed");
    EXPECT_DEATH(run_as("test",
                        [] {
                            device_name_validate(nullptr, nullptr);
                            return 0;
                        }),
                 "mivo_check failed");
    // Called without run_as: the check on the pointer is all this has to reach.
    EXPECT_DEATH(device_name_get_pubsub(nullptr), "mivo_check failed");
}

} // namespace
