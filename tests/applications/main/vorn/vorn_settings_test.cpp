// The settings file: what a load accepts, what it refuses (then the
// application falls back to the defaults), and what a save writes.
#include "vorn/vorn_settings.h"

#include "storage_test_env.h"

#include "mivo_core_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

using storage_test::run_as;

namespace {

// The path as the storage service sees it. Code that touches the file directly, such as the
// removal and the Python check, goes through host_path.
const char* const kFile = "/ext/apps_data/vorn/settings.json";

// The defaults as the engine hands them out.
VornTimerConfig defaults() {
    // Fields not set here stay zero, so autostart and demo mode are off. The expected JSON of the
    // save tests depends on that.
    VornTimerConfig config{};
    config.mode = VornTimerModeInterval;
    config.time_mn = 20;
    config.work_time_mn = 20;
    config.rest_time_mn = 5;
    config.cycle_count = 3;
    config.enable_intervals = true;
    return config;
}

// Time and cycles are pasted in as raw JSON text, so a case can pass 20.5, 1e12 or -5; only the
// mode gets quotes. Work 25 and rest 10 differ from the default 20 and 5, which tells a loaded
// file from a fallback. The extra text lands inside the timer object and must bring its own
// leading comma.
std::string timer_json(const std::string& mode, const std::string& time, const std::string& cycles,
                       const std::string& extra = "") {
    return R"({"version":0,"timer":{"mode":")" + mode + R"(","time":)" + time +
           R"(,"work_time":25,"rest_time":10,"cycle_count":)" + cycles +
           R"(,"enable_autostart":true)" + extra + "}}";
}

// Kept apart from timer_json so that a case can leave this key out or give it another type.
const std::string kDemo = R"(,"enable_demo_mode":false)";

// Reads the file with a parser independent of the tested code and prints it on one line.
// Indentation disappears, but key order and value types remain, so a plain string comparison
// checks both. Parser errors are sent to the same pipe and show up in the failed comparison.
std::string python_canonical(const std::string& host_file) {
    std::string command = "/usr/bin/python3 -c 'import json,sys; "
                          "print(json.dumps(json.load(open(sys.argv[1]))))' '" +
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
    // print ends its output with a newline, which the expected strings do not have.
    while(!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class VornSettingsTest : public testing::Test {
  protected:
    // Derived suites inherit this function and googletest calls it once for each of them, so both
    // calls are repeated within one process.
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
    void SetUp() override {
        // The tests share one path. Without the removal, the cases that expect no file would find
        // what an earlier test saved. A file that is already absent is fine, so the result is
        // ignored.
        std::remove(storage_test::host_path(kFile).c_str());
    }
    // The lambda hands its result back as a number, and anything but 1 counts as a failed load.
    bool load(VornSettings* settings) {
        return run_as("vorn", [&] { return vorn_settings_load(settings) ? 1 : 0; }) == 1;
    }
    bool save(const VornSettings& settings) {
        return run_as("vorn", [&] { return vorn_settings_save(&settings) ? 1 : 0; }) == 1;
    }
};

struct LoadCase {
    const char* name;
    std::optional<std::string> content; // nullopt: no file
    bool loads;
};

class VornSettingsLoadTest : public VornSettingsTest,
                             public testing::WithParamInterface<LoadCase> {};

TEST_P(VornSettingsLoadTest, AcceptsOnlyCompleteInRangeFiles) {
    const LoadCase& c = GetParam();
    if(c.content)
        storage_test::write_file(kFile, *c.content);
    // Starts from values that differ from the file's, so the checks below cannot pass on what was
    // there before.
    VornSettings settings{defaults()};
    EXPECT_EQ(load(&settings), c.loads);
    if(c.loads) {
        EXPECT_EQ(settings.timer_config.mode, VornTimerModeInterval);
        EXPECT_EQ(settings.timer_config.work_time_mn, 25U);
        EXPECT_EQ(settings.timer_config.rest_time_mn, 10U);
        EXPECT_TRUE(settings.timer_config.enable_autostart);
        // defaults() switches this on and the file has no such key. False therefore shows that a
        // load does not keep the caller's earlier value.
        EXPECT_FALSE(settings.timer_config.enable_intervals);
    }
}

// Near misses isolate one rule each: 7 is in range but not a multiple of 5, 1445 is a multiple of
// 5 but above 1440, and 36 is one above the largest cycle count. 1e12 does not fit into 32 bits. A
// single cycle is refused just like zero, and a missing key or one of the wrong type refuses the
// whole file.
INSTANTIATE_TEST_SUITE_P(
    Files, VornSettingsLoadTest,
    testing::Values(LoadCase{"Valid", timer_json("interval", "20", "3", kDemo), true},
                    LoadCase{"ModeInCapitals", timer_json("INTERVAL", "20", "3", kDemo), true},
                    LoadCase{"KeysInOtherCase",
                             R"({"Version":0,"TIMER":{"Mode":"interval","time":20,)"
                             R"("work_time":25,"rest_time":10,"cycle_count":3,)"
                             R"("enable_autostart":true,"ENABLE_DEMO_MODE":false}})",
                             true},
                    LoadCase{"LargestListValues", timer_json("interval", "1440", "35", kDemo),
                             true},
                    LoadCase{"NoFile", std::nullopt, false},
                    LoadCase{"Empty", std::string(), false},
                    LoadCase{"Garbage", std::string("{\"version\":0,"), false},
                    LoadCase{"NotAnObject", std::string("[0]"), false},
                    LoadCase{"Version1",
                             R"({"version":1,"timer":{"mode":"interval","time":20,)"
                             R"("work_time":25,"rest_time":10,"cycle_count":3,)"
                             R"("enable_autostart":true,"enable_demo_mode":false}})",
                             false},
                    LoadCase{"VersionAsText", R"({"version":"0","timer":{}})", false},
                    LoadCase{"NoDemoModeKey", timer_json("interval", "20", "3"), false},
                    LoadCase{"DemoModeAsNumber",
                             timer_json("interval", "20", "3", R"(,"enable_demo_mode":0)"), false},
                    LoadCase{"UnknownMode", timer_json("pomodoro", "20", "3", kDemo), false},
                    LoadCase{"TimeOffStep", timer_json("interval", "7", "3", kDemo), false},
                    LoadCase{"TimeZero", timer_json("interval", "0", "3", kDemo), false},
                    LoadCase{"TimeAboveList", timer_json("interval", "1445", "3", kDemo), false},
                    LoadCase{"TimeNegative", timer_json("interval", "-5", "3", kDemo), false},
                    LoadCase{"TimeFraction", timer_json("interval", "20.5", "3", kDemo), false},
                    LoadCase{"TimeHuge", timer_json("interval", "1e12", "3", kDemo), false},
                    LoadCase{"CyclesZero", timer_json("interval", "20", "0", kDemo), false},
                    LoadCase{"CyclesOne", timer_json("interval", "20", "1", kDemo), false},
                    LoadCase{"CyclesAboveList", timer_json("interval", "20", "36", kDemo), false},
                    LoadCase{"CyclesNegative", timer_json("interval", "20", "-1", kDemo), false}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

struct RangeCase {
    const char* name;
    // A pointer to member lets one test body cover all the numeric fields. The others keep their
    // defaults, so the verdict depends on this field alone.
    uint32_t VornTimerConfig::*field;
    uint32_t value;
    bool valid;
};

class VornSettingsRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(VornSettingsRangeTest, MatchesTheSetupLists) {
    VornTimerConfig config = defaults();
    config.*GetParam().field = GetParam().value;
    EXPECT_EQ(vorn_settings_is_valid(&config), GetParam().valid);
}

// Time may go up to 1440, work and rest only up to 480. 485 fits the step of 5 and fails on the
// limit, while 12 is within the limit and fails on the step. 0xFFFFFFFF is what -1 becomes in an
// unsigned field.
INSTANTIATE_TEST_SUITE_P(
    Fields, VornSettingsRangeTest,
    testing::Values(RangeCase{"Time5", &VornTimerConfig::time_mn, 5, true},
                    RangeCase{"Time4", &VornTimerConfig::time_mn, 4, false},
                    RangeCase{"Time1440", &VornTimerConfig::time_mn, 1440, true},
                    RangeCase{"Time1441", &VornTimerConfig::time_mn, 1441, false},
                    RangeCase{"Work480", &VornTimerConfig::work_time_mn, 480, true},
                    RangeCase{"Work485", &VornTimerConfig::work_time_mn, 485, false},
                    RangeCase{"Work12", &VornTimerConfig::work_time_mn, 12, false},
                    RangeCase{"Rest0", &VornTimerConfig::rest_time_mn, 0, false},
                    RangeCase{"Rest480", &VornTimerConfig::rest_time_mn, 480, true},
                    RangeCase{"Cycles2", &VornTimerConfig::cycle_count, 2, true},
                    RangeCase{"Cycles35", &VornTimerConfig::cycle_count, 35, true},
                    RangeCase{"CyclesHuge", &VornTimerConfig::cycle_count, 0xFFFFFFFFU, false}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(VornSettingsTest, SaveWritesTheDefaultsInTableOrder) {
    VornSettings settings{defaults()};
    ASSERT_TRUE(save(settings));
    const std::string text = storage_test::read_file(kFile);
    // The comparison below ignores whitespace, so the indentation needs its own check.
    EXPECT_NE(text.find('\t'), std::string::npos) << "indented form expected: " << text;
    // The exact string also fixes the set of keys: enable_intervals is on in the defaults but is
    // not written.
    EXPECT_EQ(python_canonical(storage_test::host_path(kFile)),
              R"({"version": 0, "timer": {"mode": "interval", "time": 20, "work_time": 20, )"
              R"("rest_time": 5, "cycle_count": 3, "enable_autostart": false, )"
              R"("enable_demo_mode": false}})");
}

TEST_F(VornSettingsTest, SavedFileLoadsBackForEveryMode) {
    for(VornTimerMode mode : {VornTimerModeInfinite, VornTimerModeSimple, VornTimerModeInterval}) {
        SCOPED_TRACE(static_cast<int>(mode));
        VornSettings saved{defaults()};
        saved.timer_config.mode = mode;
        // These values differ from the defaults and still lie in the accepted lists; a value such
        // as 42 would be saved for a load that refuses it.
        saved.timer_config.time_mn = 45;
        saved.timer_config.cycle_count = 35;
        saved.timer_config.enable_demo_mode = true;
        ASSERT_TRUE(save(saved));
        // Zeroed rather than filled with defaults, so what is checked below must come from the
        // file.
        VornSettings loaded{};
        ASSERT_TRUE(load(&loaded));
        EXPECT_EQ(loaded.timer_config.mode, mode);
        EXPECT_EQ(loaded.timer_config.time_mn, 45U);
        EXPECT_EQ(loaded.timer_config.cycle_count, 35U);
        EXPECT_TRUE(loaded.timer_config.enable_demo_mode);
    }
}

TEST_F(VornSettingsTest, SaveReplacesALongerFileWhole) {
    // 4007 bytes are far more than the settings need. A save that wrote over the start and kept
    // the old length would leave the garbage behind the JSON.
    storage_test::write_file(kFile, std::string(4000, ' ') + "garbage");
    VornSettings settings{defaults()};
    ASSERT_TRUE(save(settings));
    VornSettings loaded{};
    EXPECT_TRUE(load(&loaded));
}

struct StartCase {
    const char* name;
    std::optional<std::string> content;
    bool loads;
};

class VornSettingsStartTest : public VornSettingsTest,
                              public testing::WithParamInterface<StartCase> {};

// Runs the start sequence against a real engine and checks three results together: the engine's
// configuration, the log line and the file left behind.
TEST_P(VornSettingsStartTest, BrokenFilesGiveWayToTheEngineDefaults) {
    const StartCase& c = GetParam();
    if(c.content)
        storage_test::write_file(kFile, *c.content);
    mivo_test::LogCapture log;
    VornTimerConfig engine_config{};
    const bool loaded = run_as("vorn", [&] {
                            VornTimer* timer = vorn_timer_alloc();
                            VornSettings settings{};
                            const bool ok = vorn_settings_load_into(&settings, timer);
                            // Read back from the engine rather than from settings, which shows
                            // that the configuration was really handed over. It has to happen
                            // before the engine is freed.
                            vorn_timer_get_config(timer, &engine_config);
                            vorn_timer_free(timer);
                            return ok ? 1 : 0;
                        }) == 1;
    EXPECT_EQ(loaded, c.loads);
    // The log line must appear exactly when the load is refused, so a good file also proves its
    // absence.
    EXPECT_EQ(log.text().find("Loading default settings") != std::string::npos, !c.loads)
        << log.text();
    if(c.loads) {
        EXPECT_EQ(engine_config.work_time_mn, 25U);
        EXPECT_EQ(storage_test::read_file(kFile), *c.content) << "a good file stays as it is";
    } else {
        // The refused files carry a valid work time of 25, yet the engine has 20: one bad or
        // missing value discards the whole file, not just that field.
        EXPECT_EQ(engine_config.work_time_mn, 20U);
        EXPECT_EQ(engine_config.cycle_count, 3U);
        // The refused or missing file has been replaced with the defaults, so the next start finds
        // a file it can load.
        EXPECT_EQ(python_canonical(storage_test::host_path(kFile)),
                  R"({"version": 0, "timer": {"mode": "interval", "time": 20, "work_time": 20, )"
                  R"("rest_time": 5, "cycle_count": 3, "enable_autostart": false, )"
                  R"("enable_demo_mode": false}})");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, VornSettingsStartTest,
    testing::Values(StartCase{"Good", timer_json("simple", "20", "3", kDemo), true},
                    StartCase{"Missing", std::nullopt, false},
                    StartCase{"CyclesZero", timer_json("interval", "20", "0", kDemo), false},
                    StartCase{"NoDemoMode", timer_json("interval", "20", "3"), false}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

using VornSettingsDeathTest = VornSettingsTest;

// Each death check runs its call in a child process, so the first halt does not keep the second
// from being tested.
TEST_F(VornSettingsDeathTest, NullSettingsHalt) {
    EXPECT_DEATH(vorn_settings_load(nullptr), "");
    EXPECT_DEATH(vorn_settings_save(nullptr), "");
}

} // namespace
