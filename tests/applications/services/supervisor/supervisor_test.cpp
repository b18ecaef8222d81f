// The supervisor's warning logic in a thread of its own on the controllable
// clock, with stand-ins for power, storage and the NVM record and two LVGL
// displays whose roots play the System layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/check.h"
#include "host_kernel.h"
#include "intercom/intercom.h"
#include "mivo_core_test.h"
#include "power/power.h"
#include "service_thread.h"
#include "supervisor_i.h"

namespace {

// Differs from the codes 1, 2 and 3 that the death tests exit with on failure, so an exit by the
// reboot hook can be told from them.
constexpr int reboot_exit_code = 43;

// What the hooks report to the supervisor and what they record about its calls. Tests set the
// answers before start(), so that the start-up check already sees them.
struct Platform {
    bool battery_ready = true;
    FS_Error backup_status = FSE_OK;
    FS_Error external_status = FSE_OK;
    // Answers both the format of one volume and the making of the whole filesystem.
    FS_Error format_result = FSE_OK;
    bool power_off_allowed = true;
    // Held by the hooks that add to power_off_calls and storage_calls, which run outside the
    // test's own thread.
    std::mutex mutex;
    int power_off_calls = 0;
    std::vector<std::string> storage_calls;
    bool nvm_cleared = false;
};

Platform* platform_of(void* context) {
    return static_cast<Platform*>(context);
}

// The lambdas capture nothing, so that they convert to plain function pointers. Their state comes
// in through context, which means the Platform must outlive the supervisor.
SupervisorHooks hooks_of(Platform* platform) {
    SupervisorHooks hooks = {};
    hooks.context = platform;
    hooks.is_battery_ready = [](void* c) { return platform_of(c)->battery_ready; };
    // A path other than /bkp gets the external status.
    hooks.sd_status = [](void* c, const char* path) {
        return std::strcmp(path, "/bkp") == 0 ? platform_of(c)->backup_status
                                              : platform_of(c)->external_status;
    };
    hooks.sd_format = [](void* c, const char* path) {
        std::lock_guard<std::mutex> guard(platform_of(c)->mutex);
        platform_of(c)->storage_calls.push_back(std::string("format ") + path);
        return platform_of(c)->format_result;
    };
    hooks.sd_make_filesystem = [](void* c, const char* path) {
        std::lock_guard<std::mutex> guard(platform_of(c)->mutex);
        platform_of(c)->storage_calls.push_back(std::string("mkfs ") + path);
        return platform_of(c)->format_result;
    };
    hooks.error_desc = [](void*, FS_Error) { return "stand-in failure"; };
    hooks.power_off = [](void* c) {
        std::lock_guard<std::mutex> guard(platform_of(c)->mutex);
        // Counted before the answer is given, so refused attempts count too.
        platform_of(c)->power_off_calls++;
        return platform_of(c)->power_off_allowed;
    };
    // The reboot ends the process and tells what was done before it.
    hooks.reboot = [](void* c) {
        // Writes one line to stderr for the death tests to match, with a semicolon after each
        // storage call, such as "reboot nvm=cleared storage=format /ext;". The record has to go
        // out this way because the parent process cannot see the child's Platform.
        Platform* p = platform_of(c);
        std::string done;
        for(const auto& call : p->storage_calls)
            done += call + ";";
        std::fprintf(stderr, "reboot nvm=%s storage=%s\n", p->nvm_cleared ? "cleared" : "kept",
                     done.c_str());
        std::fflush(stderr);
        // _exit runs no exit handlers or static destructors, which could clash with threads that
        // are still running.
        _exit(reboot_exit_code);
    };
    hooks.nvm_reset = [](void* c) { platform_of(c)->nvm_cleared = true; };
    // The same LVGL lock that the fixture takes to inspect the labels, so a test never reads them
    // halfway through an update.
    hooks.gui_lock = [](void*) { lv_lock(); };
    hooks.gui_unlock = [](void*) { lv_unlock(); };
    return hooks;
}

struct Displays {
    lv_obj_t* front_root;
    lv_obj_t* back_root;
};

Displays& displays() {
    // Built on first use and then shared by the tests of the process, since LVGL is initialised
    // once. Tests therefore depend on the supervisor removing its labels from these roots.
    static Displays d = [] {
        lv_init();
        lv_display_t* front = lv_display_create(72, 16);
        lv_display_t* back = lv_display_create(160, 80);
        lv_lock();
        Displays made{lv_obj_create(lv_display_get_screen_active(front)),
                      lv_obj_create(lv_display_get_screen_active(back))};
        lv_unlock();
        return made;
    }();
    return d;
}

/** What both displays show; empty texts when no label is up. */
struct Shown {
    std::string front;
    std::string back;
    // The child counts tell a label that was removed from one whose text is empty, and would
    // reveal a label left behind.
    uint32_t front_children;
    uint32_t back_children;
};

// Runs the real supervisor in a service thread against a Platform and the two displays. A test
// fills in platform_, calls start(), sends events through the helpers and then looks at the
// result. Each helper that sends something settles the kernel before it returns, so the supervisor
// has dealt with the event by the time the test checks it.
class SupervisorTest : public mivo_test::CoreClockTest {
  protected:
    void TearDown() override {
        // The supervisor holds pointers to hooks_ and platform_, so its thread has to end before
        // the fixture's members go.
        if(service_.running())
            stop();
    }

    // Expects platform_ to be filled in already. When it returns, warnings raised by the start
    // conditions are on the displays.
    void start() {
        hooks_ = hooks_of(&platform_);
        supervisor_ = service_.start(
            {"Supervisor", 4096 * 4, nullptr, true},
            [this] {
                // Allocation and the start check both run in the service thread, the one that goes
                // on to run the supervisor.
                Supervisor* supervisor =
                    supervisor_alloc(&hooks_, displays().front_root, displays().back_root);
                supervisor_check_start(supervisor);
                return supervisor;
            },
            supervisor_free);
        host_kernel_settle();
    }

    void stop() {
        service_.stop();
    }

    void power(PowerEventType type) {
        PowerEvent event = {type};
        // Called straight from the test's thread, as a publisher would; the event is a local that
        // lasts until the settle has finished.
        supervisor_power_callback(&event, supervisor_);
        host_kernel_settle();
    }

    bool input(InputKey key, InputType type) {
        InputEvent event = {key, type, 0, 0};
        // The answer is the callback's own, taken before the loop has handled what was queued.
        const bool consumed = supervisor_input(&event, supervisor_);
        host_kernel_settle();
        return consumed;
    }

    Shown shown() {
        lv_lock();
        // The label pointers may be null when no warning is up. Texts are copied into strings
        // under the lock, so they stay valid after a label is deleted.
        Shown s{"", "", lv_obj_get_child_count(displays().front_root),
                lv_obj_get_child_count(displays().back_root)};
        if(supervisor_->gui.front_label != nullptr)
            s.front = lv_label_get_text(supervisor_->gui.front_label);
        if(supervisor_->gui.back_label != nullptr)
            s.back = lv_label_get_text(supervisor_->gui.back_label);
        lv_unlock();
        return s;
    }

    SupervisorWarningType topmost() {
        lv_lock();
        // Works from the warning bits, not the labels, so a test can check the choice and its
        // display separately.
        const auto top = supervisor_get_topmost_warning(supervisor_->gui.current_warnings);
        lv_unlock();
        return top;
    }

    // Members are destroyed in reverse order: service_, declared last, goes first, while the hooks
    // and the platform it uses still exist.
    Platform platform_;
    SupervisorHooks hooks_{};
    Supervisor* supervisor_ = nullptr;
    mivo_test::ServiceThread<Supervisor> service_;
};

// --- Priority -----------------------------------------------------------

struct TopmostCase {
    const char* name;
    // Bit n stands for the warning with index n, so 1U << 6 is the intercom error alone.
    uint32_t warnings;
    // SupervisorWarningTypeMax stands for no warning at all.
    SupervisorWarningType topmost;
};

// GoogleTest finds this by argument type and prints the case's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const TopmostCase& c, std::ostream* os) {
    *os << c.name;
}

class TopmostTest : public ::testing::TestWithParam<TopmostCase> {};

TEST_P(TopmostTest, LowestIndexWins) {
    EXPECT_EQ(supervisor_get_topmost_warning(GetParam().warnings), GetParam().topmost);
}

// A lower index has priority. 0x7F sets bits 0 to 6 and bit 0, the missing battery, wins; with
// bits 3 and 5 set the answer is 3. Bit 7 lies past the last row and must give no warning, not an
// index outside the table.
INSTANTIATE_TEST_SUITE_P(
    Sets, TopmostTest,
    ::testing::Values(
        TopmostCase{"None", 0, SupervisorWarningTypeMax},
        TopmostCase{"IntercomAlone", 1U << 6, SupervisorWarningTypeIntercomError},
        TopmostCase{"BatteryMissingOverEverything", 0x7F, SupervisorWarningTypeBatteryNotReady},
        TopmostCase{"CriticalOverPartitions", (1U << 1) | (1U << 2),
                    SupervisorWarningTypeBatteryCritical},
        TopmostCase{"BackupOverLow", (1U << 3) | (1U << 5), SupervisorWarningTypeStorageNoBackup},
        TopmostCase{"LowOverIntercom", (1U << 5) | (1U << 6), SupervisorWarningTypeBatteryLow},
        TopmostCase{"BitsPastTheTableIgnored", 1U << 7, SupervisorWarningTypeMax}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Start conditions and events -> what is shown --------------------------

struct SequenceCase {
    const char* name;
    bool battery_ready;
    FS_Error backup;
    FS_Error external;
    // Sent in this order after the start, each one handled before the next.
    std::vector<PowerEventType> events;
    SupervisorWarningType shown;
    // Whether the top warning takes all keys away from the rest of the system.
    bool locked;
    // Whether an OK action is armed, which the partition warnings have and the battery ones do
    // not.
    bool ok_action;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second testing::Test base.
class SequenceTest : public SupervisorTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, ShowsTheTopmostRowOnBothDisplays) {
    const SequenceCase& c = GetParam();
    platform_.battery_ready = c.battery_ready;
    platform_.backup_status = c.backup;
    platform_.external_status = c.external;
    start();
    for(PowerEventType type : c.events)
        power(type);

    EXPECT_EQ(topmost(), c.shown);
    const Shown s = shown();
    // With no warning up, the labels must be gone from both roots, not merely hidden or blank.
    if(c.shown == SupervisorWarningTypeMax) {
        EXPECT_EQ(s.front_children, 0U);
        EXPECT_EQ(s.back_children, 0U);
    } else {
        // The clock is not advanced in this test, so even the critical warning still shows its
        // table text and not a counted-down one.
        EXPECT_EQ(s.front, supervisor_warnings[c.shown].front_text);
        EXPECT_EQ(s.back, supervisor_warnings[c.shown].back_text);
        EXPECT_EQ(s.front_children, 1U);
        EXPECT_EQ(s.back_children, 1U);
    }
    // Lock and OK action follow the top warning alone: a critical battery over a missing partition
    // expects neither, though the partition warning underneath would set both.
    EXPECT_EQ(supervisor_->gui.input_locked.load(), c.locked);
    EXPECT_EQ(supervisor_->gui.ok_callback.load() != nullptr, c.ok_action);
}

// Pairs of cases show that a covered warning is kept. The missing battery first hides the
// partition warning, and inserting the battery uncovers it; critical start and stop do the same.
// NoExternal uses FSE_INTERNAL to show that a status other than FSE_NOT_READY also counts as a
// missing partition.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceTest,
    ::testing::Values(
        SequenceCase{"AllWell", true, FSE_OK, FSE_OK, {}, SupervisorWarningTypeMax, false, false},
        SequenceCase{"NoPartitions",
                     true,
                     FSE_NOT_READY,
                     FSE_NOT_READY,
                     {},
                     SupervisorWarningTypeStorageNoPartitions,
                     true,
                     true},
        SequenceCase{"NoBackup",
                     true,
                     FSE_NOT_READY,
                     FSE_OK,
                     {},
                     SupervisorWarningTypeStorageNoBackup,
                     true,
                     true},
        SequenceCase{"NoExternal",
                     true,
                     FSE_OK,
                     FSE_INTERNAL,
                     {},
                     SupervisorWarningTypeStorageNoExternal,
                     true,
                     true},
        SequenceCase{"BatteryMissingHidesPartitions",
                     false,
                     FSE_NOT_READY,
                     FSE_NOT_READY,
                     {},
                     SupervisorWarningTypeBatteryNotReady,
                     true,
                     false},
        SequenceCase{"BatteryInsertedShowsPartitions",
                     false,
                     FSE_NOT_READY,
                     FSE_NOT_READY,
                     {PowerEventBatteryPresent},
                     SupervisorWarningTypeStorageNoPartitions,
                     true,
                     true},
        SequenceCase{"BatteryRemoved",
                     true,
                     FSE_OK,
                     FSE_OK,
                     {PowerEventBatteryNotPresent},
                     SupervisorWarningTypeBatteryNotReady,
                     true,
                     false},
        SequenceCase{"CriticalOverPartitionNotLocked",
                     true,
                     FSE_OK,
                     FSE_NOT_READY,
                     {PowerEventBatteryCriticalStart},
                     SupervisorWarningTypeBatteryCritical,
                     false,
                     false},
        SequenceCase{"CriticalClearedBackToPartition",
                     true,
                     FSE_OK,
                     FSE_NOT_READY,
                     {PowerEventBatteryCriticalStart, PowerEventBatteryCriticalStop},
                     SupervisorWarningTypeStorageNoExternal,
                     true,
                     true},
        SequenceCase{"Low",
                     true,
                     FSE_OK,
                     FSE_OK,
                     {PowerEventBatteryLowStart},
                     SupervisorWarningTypeBatteryLow,
                     false,
                     false},
        SequenceCase{"LowStopped",
                     true,
                     FSE_OK,
                     FSE_OK,
                     {PowerEventBatteryLowStart, PowerEventBatteryLowStop},
                     SupervisorWarningTypeMax,
                     false,
                     false},
        SequenceCase{"OtherPowerEventsIgnored",
                     true,
                     FSE_OK,
                     FSE_OK,
                     {PowerEventBatteryNormalStart, PowerEventChargingStateUpdate,
                      PowerEventUsbConnectionStateUpdate, PowerEventChargeAmountUpdate},
                     SupervisorWarningTypeMax,
                     false,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Labels ---------------------------------------------------------------

TEST_F(SupervisorTest, LabelCoversEachDisplayAndGoesAwayWhenCleared) {
    start();
    power(PowerEventBatteryLowStart);
    lv_lock();
    lv_obj_t* front = supervisor_->gui.front_label;
    lv_obj_t* back = supervisor_->gui.back_label;
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(lv_obj_get_parent(front), displays().front_root);
    EXPECT_EQ(lv_obj_get_parent(back), displays().back_root);
    // The paddings are half of each display's size: 36 and 8 for the front's 72 by 16, 80 and 40
    // for the back's 160 by 80. A change to a display's size has to change these numbers too.
    EXPECT_EQ(lv_obj_get_style_pad_left(front, 0), 36);
    EXPECT_EQ(lv_obj_get_style_pad_right(front, 0), 36);
    EXPECT_EQ(lv_obj_get_style_pad_top(front, 0), 8);
    EXPECT_EQ(lv_obj_get_style_pad_bottom(back, 0), 40);
    EXPECT_EQ(lv_obj_get_style_pad_left(back, 0), 80);
    // 0xE5 is 229 of 255, about 90 percent, so what lies below still shows faintly.
    EXPECT_EQ(lv_obj_get_style_bg_opa(front, 0), 0xE5);
    EXPECT_EQ(lv_obj_get_style_text_line_space(back, 0), 4);
    // Plain labels get no font from the display themes: without one
    // nothing is drawn.
    EXPECT_NE(lv_obj_get_style_text_font(front, 0), nullptr);
    EXPECT_NE(lv_obj_get_style_text_font(back, 0), nullptr);
    lv_unlock();

    // A second warning reuses the labels.
    power(PowerEventBatteryNotPresent);
    // The missing battery outranks the low one, so the text changes while the label object stays
    // the same.
    EXPECT_EQ(supervisor_->gui.front_label, front);
    EXPECT_EQ(shown().front_children, 1U);

    // Uncovers the low warning, which is still set because the clock has not moved. Only the stop
    // event after it clears the last warning and with it the labels.
    power(PowerEventBatteryPresent);
    power(PowerEventBatteryLowStop);
    const Shown s = shown();
    EXPECT_EQ(s.front_children, 0U);
    EXPECT_EQ(s.back_children, 0U);
    EXPECT_EQ(supervisor_->gui.front_label, nullptr);
}

TEST_F(SupervisorTest, LowBatteryShowsForFiveSecondsThenClears) {
    start();
    power(PowerEventBatteryLowStart);
    // Stops one millisecond short of the limit, and the next advance reaches it, so both sides of
    // the boundary are checked.
    host_kernel_clock_advance(SUPERVISOR_BATTERY_LOW_SHOW_MS - 1);
    EXPECT_EQ(shown().front, "Battery low");
    host_kernel_clock_advance(1);
    EXPECT_EQ(topmost(), SupervisorWarningTypeMax);
    EXPECT_EQ(shown().front_children, 0U);
}

// --- Input ----------------------------------------------------------------

struct InputCase {
    const char* name;
    bool battery_ready;
    FS_Error external;
    // Bring up the warning under test before the key is sent.
    std::vector<PowerEventType> events;
    InputKey key;
    InputType type;
    // True when the key must not travel on to the rest of the system.
    bool consumed;
    bool queues_ok = false; // the press is queued for the loop's OK action
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class InputTest : public SupervisorTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputTest, ConsumedExactlyWhenLockedOrActedOn) {
    const InputCase& c = GetParam();
    platform_.battery_ready = c.battery_ready;
    platform_.external_status = c.external;
    start();
    for(PowerEventType type : c.events)
        power(type);
    // The OK action (which reboots) is not run here: the loop is held while
    // the event is looked at, and what it queued is taken away before the
    // loop goes on.
    ASSERT_TRUE(service_.hold());
    InputEvent event = {c.key, c.type, 0, 0};
    // Called directly and not through input(), whose settle would come while the loop is held.
    EXPECT_EQ(supervisor_input(&event, supervisor_), c.consumed);
    std::vector<SupervisorEventType> queued;
    SupervisorEvent taken;
    // A timeout of 0 returns at once on an empty queue, which ends the loop.
    while(mivo_message_queue_get(supervisor_->message_queue, &taken, 0) == MivoStatusOk)
        queued.push_back(taken.type);
    service_.release();
    // Comparing the whole list also catches a press queued twice or an event of another type.
    EXPECT_EQ(queued, c.queues_ok ? std::vector<SupervisorEventType>{SupervisorEventTypeOKPressed}
                                  : std::vector<SupervisorEventType>{});
}

// The low and critical warnings let keys through, while a missing battery or partition swallows
// them. Only an OK press on a partition warning queues the action; its release is swallowed
// without queueing, so one push of the key cannot start the repair twice.
INSTANTIATE_TEST_SUITE_P(
    Keys, InputTest,
    ::testing::Values(
        InputCase{"NoWarningOkPasses", true, FSE_OK, {}, InputKeyOk, InputTypePress, false},
        InputCase{"LowOkPasses",
                  true,
                  FSE_OK,
                  {PowerEventBatteryLowStart},
                  InputKeyOk,
                  InputTypePress,
                  false},
        InputCase{"CriticalUpPasses",
                  true,
                  FSE_OK,
                  {PowerEventBatteryCriticalStart},
                  InputKeyUp,
                  InputTypePress,
                  false},
        InputCase{"BatteryMissingSwallowsOk", false, FSE_OK, {}, InputKeyOk, InputTypePress, true},
        InputCase{
            "BatteryMissingSwallowsBack", false, FSE_OK, {}, InputKeyBack, InputTypeShort, true},
        InputCase{"PartitionSwallowsUp", true, FSE_NOT_READY, {}, InputKeyUp, InputTypePress, true},
        InputCase{"PartitionSwallowsOkRelease",
                  true,
                  FSE_NOT_READY,
                  {},
                  InputKeyOk,
                  InputTypeRelease,
                  true},
        InputCase{"PartitionTakesOkPress",
                  true,
                  FSE_NOT_READY,
                  {},
                  InputKeyOk,
                  InputTypePress,
                  true,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, OkWhileBatteryMissingRunsNoStorageAction) {
    platform_.battery_ready = false;
    // The partition warning, which has an OK action, is present but covered. The press must be
    // swallowed by the missing battery above it and must not reach the action underneath.
    platform_.external_status = FSE_NOT_READY;
    start();
    EXPECT_TRUE(input(InputKeyOk, InputTypePress));
    EXPECT_TRUE(platform_.storage_calls.empty());
    EXPECT_EQ(topmost(), SupervisorWarningTypeBatteryNotReady);
}

// --- Storage OK action: repair, NVM cleared, reboot -------------------------

struct RepairCase {
    const char* name;
    FS_Error backup;
    FS_Error external;
    // What the storage hook returns for the repair.
    FS_Error result;
    // Matched as a regular expression against the child's stderr, where the reboot hook writes its
    // line.
    const char* expected;
};

void PrintTo(const RepairCase& c, std::ostream* os) {
    *os << c.name;
}

class RepairTest : public SupervisorTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RepairTest, OkRepairsClearsNvmAndReboots) {
    const RepairCase& c = GetParam();
    // The block runs in a child process, which the reboot hook ends with reboot_exit_code. If no
    // reboot comes after the delay, the child exits with 1 and the test fails. What the child
    // changes in platform_ stays in the child.
    EXPECT_EXIT(
        {
            platform_.backup_status = c.backup;
            platform_.external_status = c.external;
            platform_.format_result = c.result;
            start();
            input(InputKeyOk, InputTypePress);
            host_kernel_clock_advance(SUPERVISOR_REBOOT_DELAY_MS + 1);
            std::fprintf(stderr, "no reboot\n");
            std::exit(1);
        },
        ::testing::ExitedWithCode(reboot_exit_code), c.expected);
}

// With both partitions missing, one mkfs on / replaces the separate formats; with one missing,
// only that volume is formatted. A failed format still clears the NVM and reboots.
INSTANTIATE_TEST_SUITE_P(
    Actions, RepairTest,
    ::testing::Values(RepairCase{"NoPartitionsMakesFilesystem", FSE_NOT_READY, FSE_NOT_READY,
                                 FSE_OK, "reboot nvm=cleared storage=mkfs /;\n"},
                      RepairCase{"NoBackupFormatsBackup", FSE_NOT_READY, FSE_OK, FSE_OK,
                                 "reboot nvm=cleared storage=format /bkp;\n"},
                      RepairCase{"NoExternalFormatsExternal", FSE_OK, FSE_NOT_READY, FSE_OK,
                                 "reboot nvm=cleared storage=format /ext;\n"},
                      RepairCase{"FailedFormatRebootsAnyway", FSE_OK, FSE_NOT_READY, FSE_INTERNAL,
                                 "reboot nvm=cleared storage=format /ext;\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, RepairShowsItsProgressAndWaitsBeforeRebooting) {
    // The exit code tells which step failed: 2 for the second press, 3 for the progress texts, 1
    // for a reboot that never came. Since "waited" is printed once the full delay has passed,
    // finding it ahead of the reboot line proves that the reboot did not come early, and the last
    // millisecond proves that it is not late.
    EXPECT_EXIT(
        {
            platform_.external_status = FSE_NOT_READY;
            start();
            input(InputKeyOk, InputTypePress);
            // A second press while the repair runs is swallowed, not queued.
            if(!input(InputKeyOk, InputTypePress) || supervisor_->gui.ok_callback.load() != nullptr)
                std::exit(2);
            const Shown s = shown();
            if(s.front != "Formatting external...\nPlease wait" ||
               s.back != "Formatting external partition...\nPlease wait")
                std::exit(3);
            // At least the full delay, whatever the phase of the tick.
            host_kernel_clock_advance(SUPERVISOR_REBOOT_DELAY_MS);
            std::fprintf(stderr, "waited\n");
            host_kernel_clock_advance(1);
            std::exit(1);
        },
        ::testing::ExitedWithCode(reboot_exit_code),
        "waited\nreboot nvm=cleared storage=format /ext;");
}

// The supervisor thread waits for the GUI lock that the input callback's
// caller holds, while more presses arrive than the queue takes.
void presses_while_gui_locked(Supervisor* supervisor) {
    lv_lock();
    PowerEvent low = {PowerEventBatteryLowStart};
    // Gives the supervisor thread something to show. The settle then lets it take the event and
    // stop at the GUI lock held here, so it no longer empties the queue.
    supervisor_power_callback(&low, supervisor);
    host_kernel_settle();
    InputEvent ok = {InputKeyOk, InputTypePress, 0, 0};
    // Three presses more than the queue holds. Each must be swallowed without waiting for room:
    // the loop cannot make room until this thread gives up the lock, so a blocking put would never
    // end.
    for(uint32_t i = 0; i < SUPERVISOR_QUEUE_SIZE + 3; i++)
        if(!supervisor_input(&ok, supervisor))
            std::exit(2);
    // The loop can now go on to the queued presses and run the repair.
    lv_unlock();
    host_kernel_settle();
}

TEST_F(SupervisorTest, OkPressesUnderTheGuiLockNeverBlock) {
    // The missing partition outranks the low battery, so the presses keep their OK action. A
    // single "format /ext;" in the expected line shows that the many presses cause one repair.
    EXPECT_EXIT(
        {
            platform_.external_status = FSE_NOT_READY;
            start();
            presses_while_gui_locked(supervisor_);
            host_kernel_clock_advance(SUPERVISOR_REBOOT_DELAY_MS + 1);
            std::exit(1);
        },
        ::testing::ExitedWithCode(reboot_exit_code), "reboot nvm=cleared storage=format /ext;\n");
}

// --- Critical battery countdown --------------------------------------------

TEST_F(SupervisorTest, CriticalCountsDownAndPowersOffAtTheThirtiethTick) {
    start();
    power(PowerEventBatteryCriticalStart);
    EXPECT_EQ(shown().front, "Connect charger\nPower off in 30 sec.");
    // Ticks 1 to 29 show 29 down to 1 and must not switch off; the thirtieth, after the loop,
    // shows 0 and does.
    for(int remaining = 29; remaining >= 1; remaining--) {
        host_kernel_clock_advance(SUPERVISOR_TICK_MS);
        const Shown s = shown();
        EXPECT_EQ(s.front, "Connect charger\nPower off in " + std::to_string(remaining) + " sec.");
        EXPECT_EQ(s.back, "Battery critical\nPlease connect charger\nPower off in " +
                              std::to_string(remaining) + " sec.");
        ASSERT_EQ(platform_.power_off_calls, 0) << remaining;
    }
    host_kernel_clock_advance(SUPERVISOR_TICK_MS);
    EXPECT_EQ(shown().front, "Connect charger\nPower off in 0 sec.");
    EXPECT_EQ(platform_.power_off_calls, 1);
}

TEST_F(SupervisorTest, RefusedPowerOffKeepsZeroAndTriesAgain) {
    platform_.power_off_allowed = false;
    start();
    power(PowerEventBatteryCriticalStart);
    // The first attempt comes at tick 30 and is repeated at 31, 32 and 33, which makes the four
    // calls expected below. The text stays at 0 and does not go negative.
    host_kernel_clock_advance(33 * SUPERVISOR_TICK_MS);
    const Shown s = shown();
    EXPECT_EQ(s.front, "Connect charger\nPower off in 0 sec.");
    EXPECT_EQ(s.back, "Battery critical\nPlease connect charger\nPower off in 0 sec.");
    EXPECT_EQ(platform_.power_off_calls, 4);
}

TEST_F(SupervisorTest, ChargerDuringCountdownClearsIt) {
    start();
    power(PowerEventBatteryCriticalStart);
    host_kernel_clock_advance(10 * SUPERVISOR_TICK_MS);
    power(PowerEventBatteryCriticalStop);
    // Twenty seconds were left, so forty more ticks would have switched the device off had the
    // countdown gone on unseen.
    host_kernel_clock_advance(40 * SUPERVISOR_TICK_MS);
    EXPECT_EQ(platform_.power_off_calls, 0);
    EXPECT_EQ(shown().front_children, 0U);

    // A new critical phase starts again from 30.
    power(PowerEventBatteryCriticalStart);
    host_kernel_clock_advance(SUPERVISOR_TICK_MS);
    // 29 and not 19: the ten ticks of the first phase are forgotten.
    EXPECT_EQ(shown().front, "Connect charger\nPower off in 29 sec.");
}

TEST_F(SupervisorTest, CountdownHoldsWhileBatteryMissingIsShown) {
    start();
    power(PowerEventBatteryCriticalStart);
    host_kernel_clock_advance(5 * SUPERVISOR_TICK_MS);
    power(PowerEventBatteryNotPresent);
    // Five ticks leave 25. The next forty pass while the missing battery covers the critical
    // warning and are not counted, so one tick after the battery returns shows 24.
    host_kernel_clock_advance(40 * SUPERVISOR_TICK_MS);
    EXPECT_EQ(platform_.power_off_calls, 0);
    EXPECT_EQ(shown().front, supervisor_warnings[SupervisorWarningTypeBatteryNotReady].front_text);
    power(PowerEventBatteryPresent);
    host_kernel_clock_advance(SUPERVISOR_TICK_MS);
    EXPECT_EQ(shown().front, "Connect charger\nPower off in 24 sec.");
}

// --- Link failure ------------------------------------------------------------

TEST_F(SupervisorTest, LinkErrorLocksInputAndShowsItsText) {
    start();
    IntercomEvent sync = {};
    sync.type = IntercomEventTypeSyncStateChanged;
    // Losing sync raises no warning by itself; the error event further down does.
    sync.is_in_sync = false;
    supervisor_intercom_callback(&sync, supervisor_);
    host_kernel_settle();
    EXPECT_EQ(topmost(), SupervisorWarningTypeMax);

    char text[] = "Sync lost";
    IntercomEvent error = {};
    error.type = IntercomEventTypeError;
    error.message = text;
    supervisor_intercom_callback(&error, supervisor_);
    // Overwritten before the settle, keeping the final zero. The quoted text can only come out
    // right if the callback copied the message before it returned.
    std::memset(text, 'x', sizeof(text) - 1); // the publisher's buffer is gone
    host_kernel_settle();

    Shown s = shown();
    EXPECT_EQ(s.front, "Intercom error\nUpdate firmware");
    EXPECT_EQ(s.back, "Intercom error\nPlease update firmware\n\"Sync lost\"");
    // Locked input swallows a key other than OK as well.
    EXPECT_TRUE(input(InputKeyDown, InputTypePress));

    // Under a low battery and back: the text comes back with it, and the
    // warning never clears.
    power(PowerEventBatteryLowStart);
    EXPECT_EQ(shown().front, "Battery low");
    // The low warning ends by its own timeout here, without a stop event, and uncovers the link
    // error with its message intact.
    host_kernel_clock_advance(SUPERVISOR_BATTERY_LOW_SHOW_MS);
    s = shown();
    EXPECT_EQ(s.back, "Intercom error\nPlease update firmware\n\"Sync lost\"");
}

// --- Halts -----------------------------------------------------------------

TEST_F(SupervisorTest, WarningPastTheTableHalts) {
    // The Max value stands for no warning and has no row in the table, so setting it as a warning
    // must stop the process. The child is expected to leave with the host's halt code.
    EXPECT_EXIT(
        {
            start();
            supervisor_update_warning(supervisor_, SupervisorWarningTypeMax, true);
        },
        ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
}

} // namespace
