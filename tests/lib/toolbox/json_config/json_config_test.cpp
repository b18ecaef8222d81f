/*
 * Exercises the JSON settings store through its whole cycle: a handle is allocated, opened on a
 * path, read or written in memory, and written back to the file when freed. Tests prepare the file
 * from the host side, run the calls as a task of the storage service's test set-up, and then
 * inspect the file again from the host. Tables cover damaged files, interrupted replacements and
 * brightness values; single tests cover types, failures, heap use and misuse.
 */
#include "toolbox/json_config.h"
#include "toolbox/brightness_setting.h"

#include "core/memmgr.h"
#include "storage_test_env.h"
#include "toolbox/load_limit.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

// Python's json module reads the file back and prints it canonically, so
// the test checks what any JSON reader sees rather than cJSON's own view.
std::string python_canonical(const std::string& host_file) {
    // Sorting the keys makes the comparison independent of member order. Error output is merged
    // into the result, so when the file is not valid JSON the failed comparison shows Python's
    // message instead of an empty string.
    std::string command = "/usr/bin/python3 -c 'import json,sys; "
                          "print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' '" +
                          host_file + "' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe == nullptr)
        return "<popen failed>";
    std::array<char, 256> buf;
    size_t n;
    while((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    pclose(pipe);
    while(!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// An absent file gives nullopt and an empty one gives an empty string, so tests can tell the two
// apart.
std::optional<std::string> read_host(const std::string& host_file) {
    std::ifstream in(host_file, std::ios::binary);
    if(!in)
        return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_host(const std::string& host_file, const std::string& content) {
    // The stream is closed on return, so the content is in the file before the code under test
    // opens it. Binary mode and the string's own length keep a zero byte intact.
    std::ofstream out(host_file, std::ios::binary | std::ios::trunc);
    out << content;
}

class JsonConfigTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    void SetUp() override {
        // Each test has a file of its own, named after it. Parameterised names contain a slash, as
        // in "StatusAndFileLeftBehind/absent", which would otherwise point into a folder that does
        // not exist.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for(char& c : name) {
            if(c == '/')
                c = '_';
        }
        path = "/ext/" + name + ".json";
        host = storage_test::host_path(path);
        // Removes what an earlier run left, so that cases without content really start with no
        // file.
        fs::remove(host);
    }
    std::string path;
    std::string host;
};

struct FileCase {
    const char* name;
    std::optional<std::string> content; // nullopt: no file
    JsonConfigStatus open_status;
    JsonConfigStatus read_status;
    float volume;
    const char* file_after; // canonical JSON, or nullptr: left byte for byte
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonConfigFileStates : public JsonConfigTest, public testing::WithParamInterface<FileCase> {};

TEST_P(JsonConfigFileStates, StatusAndFileLeftBehind) {
    const FileCase& c = GetParam();
    if(c.content)
        write_host(host, *c.content);
    // The statuses start as errors and the volume as -1, values no case expects, so a call that
    // leaves its result unset is noticed.
    JsonConfigStatus open_status = JsonConfigStatusError, read_status = JsonConfigStatusError,
                     free_status = JsonConfigStatusError;
    float volume = -1;
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        open_status = json_config_open(config, path.c_str());
        // 0.25 and the 0.75 used in the files are exact in binary, so they print in JSON without
        // rounding digits.
        const float fallback = 0.25f;
        read_status = json_config_read_number(config, "volume", &volume, &fallback);
        // Changes reach the file only here, which is why it is inspected after the handle is gone.
        // The status is Ok even when the open found nothing usable, because starting afresh is not
        // a failure.
        free_status = json_config_free(config);
        return 0;
    });
    EXPECT_EQ(open_status, c.open_status);
    EXPECT_EQ(read_status, c.read_status);
    EXPECT_EQ(free_status, JsonConfigStatusOk);
    EXPECT_FLOAT_EQ(volume, c.volume);
    auto after = read_host(host);
    // Holds for the absent case too: supplying a default changes the handle, so freeing it creates
    // the file.
    ASSERT_TRUE(after.has_value());
    // Reading a value that is present changes nothing, so the file must keep its own spacing and
    // any trailing zero byte; a rewrite would give formatted text instead.
    if(c.file_after == nullptr) {
        EXPECT_EQ(*after, *c.content) << "an unchanged handle rewrote its file";
    } else {
        EXPECT_EQ(python_canonical(host), c.file_after);
        EXPECT_EQ(after->find('\0'), std::string::npos) << "no terminating zero in the file";
        EXPECT_NE(after->find("\t\"volume\""), std::string::npos)
            << "formatted with tabs: " << *after;
    }
}

// Content that is not one whole JSON object counts as missing and is replaced completely, even an
// array with a fitting object inside. In a usable object only the wanted key is added or replaced,
// so "name" survives, and "Volume" is a different key from "volume". The oversized case has 65536
// filler characters and 27 around them, 65563 bytes in all. The last case gives its length of 18
// explicitly, since the string would otherwise end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    States, JsonConfigFileStates,
    testing::Values(FileCase{"absent", std::nullopt, JsonConfigStatusMissing,
                             JsonConfigStatusMissing, 0.25f, R"({"volume": 0.25})"},
                    FileCase{"empty", "", JsonConfigStatusMissing, JsonConfigStatusMissing, 0.25f,
                             R"({"volume": 0.25})"},
                    FileCase{"garbage", "volume=3\n", JsonConfigStatusMissing,
                             JsonConfigStatusMissing, 0.25f, R"({"volume": 0.25})"},
                    FileCase{"truncated", "{\"volume\": 0.7", JsonConfigStatusMissing,
                             JsonConfigStatusMissing, 0.25f, R"({"volume": 0.25})"},
                    FileCase{"array", "[1, 2]", JsonConfigStatusMissing, JsonConfigStatusMissing,
                             0.25f, R"({"volume": 0.25})"},
                    FileCase{"array_of_object", "[{\"volume\": 0.75}]", JsonConfigStatusMissing,
                             JsonConfigStatusMissing, 0.25f, R"({"volume": 0.25})"},
                    FileCase{"number", "42", JsonConfigStatusMissing, JsonConfigStatusMissing,
                             0.25f, R"({"volume": 0.25})"},
                    FileCase{"string", "\"volume\"", JsonConfigStatusMissing,
                             JsonConfigStatusMissing, 0.25f, R"({"volume": 0.25})"},
                    FileCase{"trailing_junk", "{\"volume\": 0.75} x", JsonConfigStatusMissing,
                             JsonConfigStatusMissing, 0.25f, R"({"volume": 0.25})"},
                    FileCase{"mistyped_key", "{\"volume\": \"loud\", \"name\": \"desk\"}",
                             JsonConfigStatusOk, JsonConfigStatusMissing, 0.25f,
                             R"({"name": "desk", "volume": 0.25})"},
                    FileCase{"other_case_key", "{\"Volume\": 0.75}", JsonConfigStatusOk,
                             JsonConfigStatusMissing, 0.25f, R"({"Volume": 0.75, "volume": 0.25})"},
                    // Valid, but over the 64 KiB a settings file may have.
                    FileCase{"oversized",
                             "{\"volume\": 0.75, \"pad\": \"" + std::string(64 * 1024, 'x') + "\"}",
                             JsonConfigStatusMissing, JsonConfigStatusMissing, 0.25f,
                             R"({"volume": 0.25})"},
                    FileCase{"valid", "{\"volume\":0.75,\"name\":\"desk\"}", JsonConfigStatusOk,
                             JsonConfigStatusOk, 0.75f, nullptr},
                    FileCase{"valid_with_zero_byte", std::string("{\"volume\": 0.75}\n\0", 18),
                             JsonConfigStatusOk, JsonConfigStatusOk, 0.75f, nullptr}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// What a reset leaves at each step of a replacement: the new text written
// beside the file, the old file removed, the old file emptied by a writer
// that truncated first, the new text cut short.
struct ReplacementCase {
    const char* name;
    std::optional<std::string> file;        // nullopt: no file
    std::optional<std::string> replacement; // the ".new" beside it
    JsonConfigStatus open_status;
    // The old files hold 1, the new ones 2, and the fallback is 0, so the value tells which source
    // was used.
    int32_t value;
};

void PrintTo(const ReplacementCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonConfigCutReplacement : public JsonConfigTest,
                                 public testing::WithParamInterface<ReplacementCase> {};

TEST_P(JsonConfigCutReplacement, OpenTakesTheWholeContent) {
    const ReplacementCase& c = GetParam();
    if(c.file)
        write_host(host, *c.file);
    // Placed before the open, because it is the open that decides between the file and its
    // replacement.
    if(c.replacement)
        write_host(host + ".new", *c.replacement);
    JsonConfigStatus open_status = JsonConfigStatusError;
    int32_t value = -1;
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        open_status = json_config_open(config, path.c_str());
        const int32_t fallback = 0;
        json_config_read_int(config, "value", &value, &fallback);
        json_config_free(config);
        return 0;
    });
    EXPECT_EQ(open_status, c.open_status);
    EXPECT_EQ(value, c.value);
    // Whichever source was taken, the file itself must hold that value once the handle is freed; a
    // value from the ".new" file does not stay only there.
    EXPECT_EQ(python_canonical(host), "{\"value\": " + std::to_string(c.value) + "}");
}

// A whole old file wins even when a whole new one lies beside it, so a replacement counts only
// once the old file is gone or unusable. A new text that was cut short is never taken: the old
// value stays, or, with no old file either, the open reports Missing and the fallback 0 is stored.
INSTANTIATE_TEST_SUITE_P(
    Steps, JsonConfigCutReplacement,
    testing::Values(
        ReplacementCase{"new_beside_old", "{\"value\": 1}", "{\"value\": 2}", JsonConfigStatusOk,
                        1},
        ReplacementCase{"old_removed", std::nullopt, "{\"value\": 2}", JsonConfigStatusOk, 2},
        ReplacementCase{"old_emptied", "", "{\"value\": 2}", JsonConfigStatusOk, 2},
        ReplacementCase{"old_garbled", "{\"val", "{\"value\": 2}", JsonConfigStatusOk, 2},
        ReplacementCase{"new_cut_short", "{\"value\": 1}", "{\"value\": 2", JsonConfigStatusOk, 1},
        ReplacementCase{"new_cut_short_old_removed", std::nullopt, "{\"value\": 2",
                        JsonConfigStatusMissing, 0},
        ReplacementCase{"new_empty_old_removed", std::nullopt, "", JsonConfigStatusMissing, 0}),
    [](const testing::TestParamInfo<ReplacementCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(JsonConfigTest, WriteBackReplacesTheFileWhole) {
    write_host(host, "{\"value\": 1}");
    run_as("test", [&] {
        EXPECT_EQ(json_config_write_single_int(path.c_str(), "value", 2), JsonConfigStatusOk);
        return 0;
    });
    EXPECT_EQ(python_canonical(host), "{\"value\": 2}");
    // The new text is written beside the file first, and a finished replacement must not leave
    // that copy behind.
    EXPECT_FALSE(fs::exists(host + ".new"));
}

// The brightness users share: 0..100 or 255 (automatic); anything else in
// the file reads as automatic, and a missing setting is written back.
struct BrightnessCase {
    const char* name;
    std::optional<std::string> content; // nullopt: no file
    // The value handed to the caller; it can differ from the number that stays in the file.
    uint8_t loaded;
    const char* file_after; // canonical JSON
};

void PrintTo(const BrightnessCase& c, std::ostream* os) {
    *os << c.name;
}

class BrightnessSettingFiles : public JsonConfigTest,
                               public testing::WithParamInterface<BrightnessCase> {};

TEST_P(BrightnessSettingFiles, LoadsOnlyLegalSettings) {
    const BrightnessCase& c = GetParam();
    if(c.content)
        write_host(host, *c.content);
    uint8_t loaded = 0;
    run_as("test", [&] {
        loaded = brightness_setting_load(path.c_str(), "Test");
        return 0;
    });
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(python_canonical(host), c.file_after);
}

// A number outside the legal set is read as 255 but left in the file, as 101 and 254 show. A
// missing or mistyped setting is instead written back as 255, and other members such as "x" are
// kept.
INSTANTIATE_TEST_SUITE_P(
    Settings, BrightnessSettingFiles,
    testing::Values(
        BrightnessCase{"absent", std::nullopt, 255, R"({"brightness": 255})"},
        BrightnessCase{"zero", R"({"brightness": 0})", 0, R"({"brightness": 0})"},
        BrightnessCase{"fixed", R"({"brightness": 40})", 40, R"({"brightness": 40})"},
        BrightnessCase{"full", R"({"brightness": 100})", 100, R"({"brightness": 100})"},
        BrightnessCase{"automatic", R"({"brightness": 255})", 255, R"({"brightness": 255})"},
        BrightnessCase{"above_full", R"({"brightness": 101})", 255, R"({"brightness": 101})"},
        BrightnessCase{"below_automatic", R"({"brightness": 254})", 255, R"({"brightness": 254})"},
        BrightnessCase{"negative", R"({"brightness": -1})", 255, R"({"brightness": -1})"},
        BrightnessCase{"mistyped", R"({"brightness": "dim", "x": 1})", 255,
                       R"({"brightness": 255, "x": 1})"}),
    [](const testing::TestParamInfo<BrightnessCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(JsonConfigTest, BrightnessSettingSavesUnderItsKey) {
    write_host(host, R"({"other": 3})");
    run_as("test", [&] {
        EXPECT_TRUE(brightness_setting_save(path.c_str(), 55, "Test"));
        EXPECT_EQ(brightness_setting_load(path.c_str(), "Test"), 55);
        // This last save is what the file holds at the end, while "other" has to survive both
        // saves.
        EXPECT_TRUE(brightness_setting_save(path.c_str(), BRIGHTNESS_SETTING_AUTO, "Test"));
        // A folder that does not exist cannot take the file.
        EXPECT_FALSE(brightness_setting_save("/ext/no_such_folder/b.json", 10, "Test"));
        return 0;
    });
    EXPECT_EQ(python_canonical(host), R"({"brightness": 255, "other": 3})");
    // Cut down to eight bits, -1 would become 255 and 256 would become 0, both legal, so the check
    // has to look at the full 32-bit value.
    for(int32_t value : {-1, 101, 254, 256})
        EXPECT_FALSE(brightness_setting_is_valid(value)) << value;
    for(int32_t value : {0, 1, 100, 255})
        EXPECT_TRUE(brightness_setting_is_valid(value)) << value;
}

TEST_F(JsonConfigTest, AbsentFileWithoutReadsBecomesAnEmptyObject) {
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path.c_str()), JsonConfigStatusMissing);
        // With no file the handle begins with an empty object, and freeing it stores that object
        // even though nothing was read or written.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        return 0;
    });
    EXPECT_EQ(python_canonical(host), "{}");
}

TEST_F(JsonConfigTest, ReadsWithoutDefaultLeaveOutAndFileAlone) {
    // Each value is close to the type asked for but not it: 1 is not a bool, and true is not a
    // number.
    const std::string content = "{\"level\": \"high\", \"on\": 1, \"n\": true}";
    write_host(host, content);
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path.c_str()), JsonConfigStatusOk);
        // The starting values differ from anything in the file, so a read that stores a converted
        // value in spite of reporting Missing is caught.
        int32_t level = 7;
        bool on = true;
        float n = 2.5f;
        MivoString* s = mivo_string_alloc_set_str("keep");
        EXPECT_EQ(json_config_read_int(config, "level", &level, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_bool(config, "on", &on, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_number(config, "n", &n, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_str(config, "on", s, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_str(config, "absent", s, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(level, 7);
        EXPECT_TRUE(on);
        EXPECT_FLOAT_EQ(n, 2.5f);
        EXPECT_STREQ(mivo_string_get_cstr(s), "keep");
        mivo_string_free(s);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        return 0;
    });
    // Compared byte for byte: a failed read without a default must not mark the handle as changed.
    EXPECT_EQ(read_host(host), content);
}

TEST_F(JsonConfigTest, MistypedValuesAreReplacedByDefaults) {
    write_host(host, "{\"level\": \"high\", \"on\": 1, \"name\": 5, \"gain\": false}");
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path.c_str()), JsonConfigStatusOk);
        int32_t level = 0;
        const int32_t level_default = -3;
        // Starts as the opposite of its default, so the check below proves that the default was
        // copied out.
        bool on = true;
        const bool on_default = false;
        float gain = 0;
        const float gain_default = 1.5f;
        MivoString* name = mivo_string_alloc();
        // The status tells what the file held, not whether the variable was set: it is Missing
        // although the default is delivered.
        EXPECT_EQ(json_config_read_int(config, "level", &level, &level_default),
                  JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_bool(config, "on", &on, &on_default), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_number(config, "gain", &gain, &gain_default),
                  JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_str(config, "name", name, "desk"), JsonConfigStatusMissing);
        EXPECT_EQ(level, -3);
        EXPECT_FALSE(on);
        EXPECT_FLOAT_EQ(gain, 1.5f);
        EXPECT_STREQ(mivo_string_get_cstr(name), "desk");
        // Read again: now they are there with the right type.
        level = 0;
        EXPECT_EQ(json_config_read_int(config, "level", &level, &level_default),
                  JsonConfigStatusOk);
        EXPECT_EQ(level, -3);
        mivo_string_free(name);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        return 0;
    });
    // The defaults took the place of the mistyped members, so each key appears once and with its
    // new type.
    EXPECT_EQ(python_canonical(host), R"({"gain": 1.5, "level": -3, "name": "desk", "on": false})");
}

TEST_F(JsonConfigTest, WritesAndDeleteRoundTrip) {
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path.c_str()), JsonConfigStatusMissing);
        // The two ends of the range show that integers pass through JSON without rounding or
        // clamping.
        EXPECT_EQ(json_config_write_int(config, "min", INT32_MIN), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_int(config, "max", INT32_MAX), JsonConfigStatusOk);
        // As a double, 0.1f is about 0.10000000149. The file must nevertheless say 0.1, and
        // reading it must give back the very same float, which is why the check further down uses
        // exact equality.
        EXPECT_EQ(json_config_write_number(config, "tenth", 0.1f), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_bool(config, "flag", true), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_str(config, "text", "a \"quote\"\t\xd0\x96"),
                  JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_str(config, "gone", "x"), JsonConfigStatusOk);
        EXPECT_EQ(json_config_delete(config, "gone"), JsonConfigStatusOk);
        // Deleting a key that is not there counts as success, so callers need not look first.
        EXPECT_EQ(json_config_delete(config, "never"), JsonConfigStatusOk);
        // A write replaces a member of another type.
        EXPECT_EQ(json_config_write_str(config, "flag", "yes"), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_bool(config, "flag", false), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        // A fresh handle makes the values come from the file and not from the memory of the one
        // that wrote them.
        config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, path.c_str()), JsonConfigStatusOk);
        int32_t min = 0, max = 0;
        float tenth = 0;
        bool flag = true;
        MivoString* text = mivo_string_alloc();
        EXPECT_EQ(json_config_read_int(config, "min", &min, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_int(config, "max", &max, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_number(config, "tenth", &tenth, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_bool(config, "flag", &flag, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_str(config, "text", text, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(min, INT32_MIN);
        EXPECT_EQ(max, INT32_MAX);
        EXPECT_EQ(tenth, 0.1f);
        EXPECT_FALSE(flag);
        EXPECT_STREQ(mivo_string_get_cstr(text), "a \"quote\"\t\xd0\x96");
        mivo_string_free(text);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        return 0;
    });
    EXPECT_EQ(
        python_canonical(host),
        R"({"flag": false, "max": 2147483647, "min": -2147483648, "tenth": 0.1, "text": "a \"quote\"\t\u0416"})");
}

TEST_F(JsonConfigTest, SingleCallHelpers) {
    run_as("test", [&] {
        // Each helper opens the file, does its one step and frees the handle. The later writes
        // therefore have to keep the members stored by the earlier ones, or the final comparison
        // fails.
        EXPECT_EQ(json_config_write_single_int(path.c_str(), "count", 12), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_number(path.c_str(), "gain", 0.5f), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_str(path.c_str(), "name", "desk"), JsonConfigStatusOk);
        int32_t count = 0;
        float gain = 0;
        MivoString* name = mivo_string_alloc();
        EXPECT_EQ(json_config_read_single_int(path.c_str(), "count", &count, nullptr),
                  JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_single_number(path.c_str(), "gain", &gain, nullptr),
                  JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_single_str(path.c_str(), "name", name, nullptr),
                  JsonConfigStatusOk);
        EXPECT_EQ(count, 12);
        EXPECT_FLOAT_EQ(gain, 0.5f);
        EXPECT_STREQ(mivo_string_get_cstr(name), "desk");
        // A default read back by the single helper is stored by its free.
        const int32_t fallback = 4;
        EXPECT_EQ(json_config_read_single_int(path.c_str(), "other", &count, &fallback),
                  JsonConfigStatusMissing);
        EXPECT_EQ(count, 4);
        mivo_string_free(name);
        return 0;
    });
    EXPECT_EQ(python_canonical(host), R"({"count": 12, "gain": 0.5, "name": "desk", "other": 4})");
}

TEST_F(JsonConfigTest, FailedOpenGivesErrorAndTheDefault) {
    const std::string bad = "/ext/no_such_folder/settings.json";
    run_as("test", [&] {
        MivoString* name = mivo_string_alloc_set_str("before");
        // Even when the file cannot be opened the caller gets a usable value: the default is
        // copied out along with the error status. Without a default the variable keeps what it
        // had.
        EXPECT_EQ(json_config_read_single_str(bad.c_str(), "name", name, "fallback"),
                  JsonConfigStatusError);
        EXPECT_STREQ(mivo_string_get_cstr(name), "fallback");
        mivo_string_set_str(name, "before");
        EXPECT_EQ(json_config_read_single_str(bad.c_str(), "name", name, nullptr),
                  JsonConfigStatusError);
        EXPECT_STREQ(mivo_string_get_cstr(name), "before");
        int32_t value = 1;
        const int32_t fallback = 9;
        EXPECT_EQ(json_config_read_single_int(bad.c_str(), "v", &value, &fallback),
                  JsonConfigStatusError);
        EXPECT_EQ(value, 9);
        EXPECT_EQ(json_config_write_single_int(bad.c_str(), "v", 1), JsonConfigStatusError);

        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, bad.c_str()), JsonConfigStatusError);
        // After a failed open there is nothing to write back, so freeing the handle succeeds. It
        // must still be called to release the handle.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        mivo_string_free(name);
        return 0;
    });
    // Neither reading nor writing creates the missing folder.
    EXPECT_FALSE(fs::exists(storage_test::host_path("/ext/no_such_folder")));
}

// Ours, but more than the heap has room for now: the open fails and the
// file stays as it is, where an unusable one would be begun again empty.
TEST_F(JsonConfigTest, AFileTheFreeHeapCannotHoldNowFailsTheOpenAndIsKept) {
    const std::string content = "{\"volume\": 0.75, \"pad\": \"" + std::string(4096, 'x') + "\"}";
    write_host(host, content);
    // Both statuses start as the opposite of what is expected, so neither check can pass without
    // the calls.
    JsonConfigStatus open_status = JsonConfigStatusOk;
    JsonConfigStatus free_status = JsonConfigStatusError;
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        std::vector<void*> taken;
        // Uses up the heap until no free block can hold the reserve plus the 4123 bytes of
        // content. Each round takes all of the largest block but the reserve and half the content,
        // about 2061 bytes, so what remains of it is below the bound and the loop moves on to the
        // next large block.
        while(memmgr_heap_get_max_free_block() >= LOAD_LIMIT_HEAP_RESERVE + content.size()) {
            taken.push_back(memmgr_malloc(memmgr_heap_get_max_free_block() -
                                          LOAD_LIMIT_HEAP_RESERVE - content.size() / 2));
        }
        open_status = json_config_open(config, path.c_str());
        free_status = json_config_free(config);
        // The blocks go back before the second run, which needs the room to load the file.
        for(void* block : taken)
            memmgr_free(block);
        return 0;
    });
    EXPECT_EQ(open_status, JsonConfigStatusError);
    EXPECT_EQ(free_status, JsonConfigStatusOk);
    // An open that fails for want of memory must not be treated like a damaged file, or freeing
    // the handle would overwrite good settings with an empty object.
    EXPECT_EQ(read_host(host), content);
    float volume = 0;
    run_as("test", [&] {
        const float fallback = 0.25f;
        // With the heap free again the same file opens and gives its own 0.75, not the fallback,
        // so the earlier failure was only temporary.
        open_status = json_config_read_single_number(path.c_str(), "volume", &volume, &fallback);
        return 0;
    });
    EXPECT_EQ(open_status, JsonConfigStatusOk);
    EXPECT_FLOAT_EQ(volume, 0.75f);
}

TEST_F(JsonConfigTest, ReadOnlyVolumeFailsTheOpen) {
    // /bkp is read-only after a normal start: the read-write open fails.
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        // The open asks for write access from the start, so a volume that cannot be written is
        // reported here and not first when the handle is freed.
        EXPECT_EQ(json_config_open(config, "/bkp/settings.json"), JsonConfigStatusError);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        return 0;
    });
}

// cJSON allocates from the system heap, and a full cycle gives it all back.
TEST_F(JsonConfigTest, HandlesUseTheSystemHeapAndReturnIt) {
    run_as("test", [&] {
        // One full round of opening, writing 50 members and freeing. The use is measured just
        // before the free, while the members are still held; the file written by one round is the
        // input of the next.
        auto cycle = [&](size_t* peak_use) {
            size_t before = memmgr_get_free_heap();
            JsonConfig* config = json_config_alloc();
            json_config_open(config, path.c_str());
            for(int i = 0; i < 50; i++) {
                std::string key = "key" + std::to_string(i);
                json_config_write_str(config, key.c_str(), "a value long enough to need the heap");
            }
            if(peak_use != nullptr)
                *peak_use = before - memmgr_get_free_heap();
            json_config_free(config);
        };
        cycle(nullptr); // the first run may leave lasting state in the service
        size_t free_before = memmgr_get_free_heap();
        size_t peak_use = 0;
        cycle(&peak_use);
        // Each value has 36 characters and each key at least four, with a terminating zero for
        // both, so 50 members need more than 2000 bytes. A smaller figure would mean that they
        // came from elsewhere.
        EXPECT_GT(peak_use, 50u * 40u) << "the members were not allocated from the system heap";
        // Compared with the state after the warm-up round, so any difference is memory that a
        // round failed to return.
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        return 0;
    });
}

TEST_F(JsonConfigTest, FailedWriteBackIsAnError) {
    std::string sub = path + ".d";
    fs::create_directories(storage_test::host_path(sub));
    std::string file = sub + "/settings.json";
    run_as("test", [&] {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, file.c_str()), JsonConfigStatusMissing);
        // Marks the handle as changed, so that freeing it has something to write.
        json_config_write_int(config, "a", 1);
        // The folder goes away under the open handle: the write-back fails.
        fs::remove_all(storage_test::host_path(sub));
        // The write-back happens inside the free, so its status is the caller's only sign that the
        // settings were not stored.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusError);
        EXPECT_EQ(json_config_write_single_int(file.c_str(), "a", 1), JsonConfigStatusError);
        return 0;
    });
}

using JsonConfigDeathTest = JsonConfigTest;

// Each statement runs in a child process, so a halt there does not end the test program. The cases
// are a second open on one handle, a null key, a write after a failed open and a null handle.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(JsonConfigDeathTest, MisuseHalts) {
    EXPECT_DEATH(run_as("test",
                        [&] {
                            JsonConfig* config = json_config_alloc();
                            json_config_open(config, path.c_str());
                            json_config_open(config, path.c_str());
                            return 0;
                        }),
                 "mivo_assert failed");
    EXPECT_DEATH(run_as("test",
                        [&] {
                            JsonConfig* config = json_config_alloc();
                            json_config_open(config, path.c_str());
                            int32_t v;
                            json_config_read_int(config, nullptr, &v, nullptr);
                            return 0;
                        }),
                 "mivo_assert failed");
    EXPECT_DEATH(run_as("test",
                        [&] {
                            JsonConfig* config = json_config_alloc();
                            // The failed open leaves the handle without an object to write into,
                            // so the next call halts; only freeing is allowed at this point.
                            json_config_open(config, "/ext/no_such_folder/x.json");
                            json_config_write_int(config, "a", 1);
                            return 0;
                        }),
                 "mivo_assert failed");
    EXPECT_DEATH(json_config_open(nullptr, "/ext/x.json"), "mivo_assert failed");
}

} // namespace
