/**
 * @file supervisor.cpp
 * Warning set, its display on both System layers, the OK actions and the
 * critical battery countdown. Runs in the "Supervisor" thread.
 */
#include "supervisor_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "intercom/intercom.h"
#include "lvgl_addons/lv_fonts.h"
#include "power/power.h"

#include <cinttypes>
#include <cstdio>

// Keeps a bit mask of active system warnings and shows the one with the lowest number on both
// displays. Events from the power and intercom hubs, OK presses and the two timers all end in
// supervisor_process, the first two groups through a message queue and the timers directly. It
// changes the mask through supervisor_update_warning, which derives labels, input lock and OK
// action from that mask and the warning table. The mask and countdown belong to the loop thread;
// the two atomics in the GUI state are also read by the input callback. Labels are touched only
// between the lock and unlock hooks.
#define TAG "Supervisor"

namespace {

constexpr uint32_t label_background = 0x000000;
constexpr uint32_t label_text = 0xFFFFFF;
// 0xE5 is 229 of 255, about 90 % opaque, so the screen below still shows faintly.
constexpr lv_opa_t label_background_opa = 0xE5;
constexpr int32_t back_line_space = 4;

// Reads the mask without the GUI lock: it is changed only in supervisor_update_warning, which runs
// in this same loop thread.
bool displayed_warning_is(Supervisor* supervisor, SupervisorWarningType warning) {
    return supervisor_get_topmost_warning(supervisor->gui.current_warnings) == warning;
}

// Taken once by the outermost function of a label change. labels_set_text and labels_free expect
// it held and do not take it themselves.
void lock(Supervisor* supervisor) {
    supervisor->hooks.gui_lock(supervisor->hooks.context);
}

void unlock(Supervisor* supervisor) {
    supervisor->hooks.gui_unlock(supervisor->hooks.context);
}

// Full-display label: the padding makes its dark background cover the
// whole display around the centred text.
lv_obj_t* label_make(lv_obj_t* root, bool back) {
    lv_obj_t* label = lv_label_create(root);
    lv_display_t* display = lv_obj_get_display(root);
    const int32_t width = lv_display_get_horizontal_resolution(display);
    const int32_t height = lv_display_get_vertical_resolution(display);
    // Half the display on each side: with a width of 72 the label is 36 + text + 36, so it spans
    // the display whatever the text length.
    lv_obj_set_style_pad_hor(label, width / 2, 0);
    lv_obj_set_style_pad_ver(label, height / 2, 0);
    lv_obj_center(label);
    lv_obj_set_style_bg_color(label, lv_color_hex(label_background), 0);
    lv_obj_set_style_bg_opa(label, label_background_opa, 0);
    lv_obj_set_style_text_align(label, LV_TEXT_ALIGN_CENTER, 0);
    // Plain labels take no font or colour from the display themes.
    lv_obj_set_style_text_font(label, back ? &lv_font_ark_regular_10 : &lv_font_bf_4x5, 0);
    lv_obj_set_style_text_color(label, lv_color_hex(label_text), 0);
    if(back)
        lv_obj_set_style_text_line_space(label, back_line_space, 0);
    return label;
}

// Under the GUI lock.
void labels_set_text(Supervisor* supervisor, const char* front, const char* back) {
    SupervisorGui& gui = supervisor->gui;
    // The roots may still be null after supervisor_alloc, so a warning raised before they are set
    // halts here rather than creating a label without a parent.
    mivo_check(gui.roots[0] != nullptr && gui.roots[1] != nullptr);
    // Labels are created on the first warning and reused for later ones; labels_free nulls the
    // pointers when no warning is left.
    if(gui.front_label == nullptr)
        gui.front_label = label_make(gui.roots[0], false);
    if(gui.back_label == nullptr)
        gui.back_label = label_make(gui.roots[1], true);
    // LVGL copies the text, so callers may pass stack buffers or a temporary string.
    lv_label_set_text(gui.front_label, front);
    lv_label_set_text(gui.back_label, back);
    // The size follows the text; keep it centred.
    lv_obj_center(gui.front_label);
    lv_obj_center(gui.back_label);
}

// Under the GUI lock. Does nothing for a label that was never created, so it may be called when no
// warning was shown.
void labels_free(Supervisor* supervisor) {
    SupervisorGui& gui = supervisor->gui;
    if(gui.front_label != nullptr)
        lv_obj_delete(gui.front_label);
    if(gui.back_label != nullptr)
        lv_obj_delete(gui.back_label);
    // Without this the next labels_set_text would take the deleted objects for live ones and write
    // to them.
    gui.front_label = nullptr;
    gui.back_label = nullptr;
}

// Puts the failure text in quotes on a third line. The caller uses the returned temporary within a
// single call, which is as long as its c_str() stays valid.
std::string intercom_back_text(const std::string& message) {
    return "Intercom error\nPlease update firmware\n\"" + message + "\"";
}

// Rewrites the label text for the current counter: 1 gives "29 sec.", 29 gives "1 sec.", 30 gives
// "0 sec.". The 30 itself comes from the warning table, shown before the first tick.
void supervisor_show_countdown(Supervisor* supervisor) {
    const uint32_t counter = supervisor->battery_critical_counter;
    // Past the end (power off refused) the labels stay at zero.
    const size_t remaining =
        counter >= SUPERVISOR_CRITICAL_TIMEOUT_S ? 0 : SUPERVISOR_CRITICAL_TIMEOUT_S - counter;
    char front[64];
    char back[96];
    snprintf(front, sizeof(front), "Connect charger\nPower off in %zu sec.", remaining);
    snprintf(back, sizeof(back), "Battery critical\nPlease connect charger\nPower off in %zu sec.",
             remaining);
    lock(supervisor);
    labels_set_text(supervisor, front, back);
    unlock(supervisor);
}

// One step of the countdown, once per second. Tick 1 sets the counter to 1 and shows 29; tick 30
// sets it to 30, shows 0 and asks for the power off; tick 31 leaves the counter alone and only
// asks again. While a missing battery is the warning on top, the tick returns early and the count
// stands still.
void supervisor_tick_to_die(Supervisor* supervisor) {
    if(!displayed_warning_is(supervisor, SupervisorWarningTypeBatteryCritical))
        return;
    // The counter stops at the limit, so it cannot run on or wrap while the power off keeps being
    // refused.
    if(supervisor->battery_critical_counter < SUPERVISOR_CRITICAL_TIMEOUT_S) {
        supervisor->battery_critical_counter++;
        supervisor_show_countdown(supervisor);
    }
    if(supervisor->battery_critical_counter >= SUPERVISOR_CRITICAL_TIMEOUT_S) {
        // Tried again every second: the USB power that refused it may go.
        MIVO_LOG_I(TAG, "Battery critical timeout reached");
        // False leaves counter, warning and periodic timer as they are, which is what makes the
        // next tick try again.
        if(!supervisor->hooks.power_off(supervisor->hooks.context))
            MIVO_LOG_E(TAG, "Power off failed");
    }
}

// Timer callbacks run in the loop thread: handled at once rather than
// queued, so a full queue cannot block the thread that empties it.
void supervisor_battery_low_timer_callback(void* context) {
    SupervisorEvent event = {SupervisorEventTypeBatteryLowStop, nullptr};
    supervisor_process(static_cast<Supervisor*>(context), &event);
}

// The event lives on the stack and carries no message, so supervisor_process has nothing to free.
void supervisor_battery_critical_timer_callback(void* context) {
    SupervisorEvent event = {SupervisorEventTypeTickToDie, nullptr};
    supervisor_process(static_cast<Supervisor*>(context), &event);
}

// Takes one message per call and never waits: with an empty queue it returns at once and the loop
// thread stays free for the timers.
void supervisor_queue_callback(void* object, void* context) {
    SupervisorEvent event;
    if(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) == MivoStatusOk)
        supervisor_process(static_cast<Supervisor*>(context), &event);
}

// An OK action starts once: later presses are swallowed, not queued.
void ok_action_begin(Supervisor* supervisor, const char* front, const char* back) {
    lock(supervisor);
    supervisor->gui.ok_callback.store(nullptr);
    supervisor->gui.input_locked.store(true);
    labels_set_text(supervisor, front, back);
    unlock(supervisor);
}

} // namespace

extern "C" {

// Indexed by SupervisorWarningType, so the rows must keep the order of the enum. The third field
// tells whether keys are swallowed while the row is shown: the critical and low battery rows let
// them through. The "30 sec." in the critical row repeats SUPERVISOR_CRITICAL_TIMEOUT_S and must
// be changed along with it.
const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax] = {
    {"Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<",
     true, nullptr},
    {"Connect charger\nPower off in 30 sec.",
     "Battery critical\nPlease connect charger\nPower off in 30 sec.", false, nullptr},
    {"No partitions\nPress OK to format",
     "Incorrect partitions\nPress OK to format\nDevice will reboot", true,
     supervisor_make_filesystem},
    {"Backup corrupted\nPress OK to format",
     "Backup partition corrupted\nPress OK to format\nDevice will reboot", true,
     supervisor_format_backup},
    {"Partition corrupted\nPress OK to format",
     "Main partition corrupted\nPress OK to format\nDevice will reboot", true,
     supervisor_format_external},
    {"Battery low", "Battery low", false, nullptr},
    {"Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware", true, nullptr},
};

// Copies the hooks, so the caller's struct may be a local, but the context they point to must
// outlive the supervisor. No warning is raised and no timer started here.
Supervisor* supervisor_alloc(const SupervisorHooks* hooks, lv_obj_t* front_root,
                             lv_obj_t* back_root) {
    mivo_check(hooks != nullptr);
    Supervisor* supervisor = mivo_new<Supervisor>();
    supervisor->hooks = *hooks;
    supervisor->gui.roots[0] = front_root;
    supervisor->gui.roots[1] = back_root;
    supervisor->gui.front_label = nullptr;
    supervisor->gui.back_label = nullptr;
    supervisor->gui.input_locked.store(false);
    supervisor->gui.ok_callback.store(nullptr);
    supervisor->gui.current_warnings = 0;
    supervisor->battery_critical_counter = 0;
    // Comes before the timers and the queue subscription, which are all bound to this loop.
    supervisor->event_loop = mivo_event_loop_alloc();
    supervisor->message_queue =
        mivo_message_queue_alloc(SUPERVISOR_QUEUE_SIZE, sizeof(SupervisorEvent));
    supervisor->battery_low_timer =
        mivo_event_loop_timer_alloc(supervisor->event_loop, supervisor_battery_low_timer_callback,
                                    MivoEventLoopTimerTypeOnce, supervisor);
    supervisor->battery_critical_timer = mivo_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_battery_critical_timer_callback,
        MivoEventLoopTimerTypePeriodic, supervisor);
    mivo_event_loop_subscribe_message_queue(supervisor->event_loop, supervisor->message_queue,
                                            MivoEventLoopEventIn, supervisor_queue_callback,
                                            supervisor);
    return supervisor;
}

// Takes things down in reverse dependency order: timers and subscription before the loop they
// belong to, and the object last, because the lock hooks are reached through it.
void supervisor_free(Supervisor* supervisor) {
    mivo_check(supervisor != nullptr);
    mivo_event_loop_timer_stop(supervisor->battery_low_timer);
    mivo_event_loop_timer_stop(supervisor->battery_critical_timer);
    mivo_event_loop_timer_free(supervisor->battery_low_timer);
    mivo_event_loop_timer_free(supervisor->battery_critical_timer);
    mivo_event_loop_unsubscribe(supervisor->event_loop, supervisor->message_queue);
    SupervisorEvent event;
    // Messages never processed still own their text, which would leak if the queue were freed with
    // them inside.
    while(mivo_message_queue_get(supervisor->message_queue, &event, 0) == MivoStatusOk)
        if(event.message != nullptr)
            mivo_string_free(event.message);
    mivo_message_queue_free(supervisor->message_queue);
    mivo_event_loop_free(supervisor->event_loop);
    lock(supervisor);
    labels_free(supervisor);
    unlock(supervisor);
    mivo_delete(supervisor);
}

// Raises warnings directly instead of posting them, so it must run in the loop thread, after the
// roots are set. A battery and a storage warning can both be raised: the battery one is shown
// first and has no OK action, so formatting cannot be started until the battery is present.
void supervisor_check_start(Supervisor* supervisor) {
    mivo_check(supervisor != nullptr);
    void* context = supervisor->hooks.context;
    if(!supervisor->hooks.is_battery_ready(context))
        supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);

    const bool backup_ok = supervisor->hooks.sd_status(context, "/bkp") == FSE_OK;
    const bool external_ok = supervisor->hooks.sd_status(context, "/ext") == FSE_OK;
    // At most one storage warning is raised. Both partitions failing gives the single "no
    // partitions" warning, whose action rebuilds the filesystem, rather than two separate format
    // requests.
    if(!backup_ok && !external_ok) {
        MIVO_LOG_E(TAG, "No partitions found");
        supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoPartitions, true);
    } else if(!backup_ok) {
        MIVO_LOG_E(TAG, "Backup partition not found");
        supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoBackup, true);
    } else if(!external_ok) {
        MIVO_LOG_E(TAG, "External partition not found");
        supervisor_update_warning(supervisor, SupervisorWarningTypeStorageNoExternal, true);
    } else {
        MIVO_LOG_I(TAG, "All partitions are OK");
    }
}

// Waits without limit for room in the queue. It must not be called from the loop thread, which
// alone empties the queue, nor with the GUI lock held, which that thread may need before it can go
// on. Ownership of event->message passes to the queue.
void supervisor_post(Supervisor* supervisor, const SupervisorEvent* event) {
    mivo_check(supervisor != nullptr && event != nullptr);
    mivo_check(mivo_message_queue_put(supervisor->message_queue, event, MivoWaitForever) ==
               MivoStatusOk);
}

// Runs in the publisher's context and maps the power event to its supervisor counterpart; the
// warning itself changes later, in the loop thread.
void supervisor_power_callback(void* message, void* context) {
    const PowerEvent* power_event = static_cast<const PowerEvent*>(message);
    SupervisorEvent event = {SupervisorEventTypeBatteryLowStart, nullptr};
    switch(power_event->type) {
        case PowerEventBatteryLowStart:
            event.type = SupervisorEventTypeBatteryLowStart;
            break;
        case PowerEventBatteryLowStop:
            event.type = SupervisorEventTypeBatteryLowStop;
            break;
        case PowerEventBatteryCriticalStart:
            event.type = SupervisorEventTypeBatteryCriticalStart;
            break;
        case PowerEventBatteryCriticalStop:
            event.type = SupervisorEventTypeBatteryCriticalStop;
            break;
        case PowerEventBatteryNotPresent:
            event.type = SupervisorEventTypeBatteryNotPresent;
            break;
        case PowerEventBatteryPresent:
            event.type = SupervisorEventTypeBatteryPresent;
            break;
        // Other power events are dropped here, before they take up a queue slot.
        default:
            return;
    }
    supervisor_post(static_cast<Supervisor*>(context), &event);
}

// A null text becomes an empty string; supervisor_update_warning then shows the general text of
// the table instead of a quoted one.
void supervisor_intercom_callback(void* message, void* context) {
    const IntercomEvent* intercom_event = static_cast<const IntercomEvent*>(message);
    if(intercom_event->type != IntercomEventTypeError)
        return;
    // The publisher's text lives only during the call: the message owns a copy.
    SupervisorEvent event = {
        SupervisorEventTypeIntercomError,
        mivo_string_alloc_set_str(intercom_event->message != nullptr ? intercom_event->message
                                                                     : ""),
    };
    supervisor_post(static_cast<Supervisor*>(context), &event);
}

// Works only from the two atomics. With a storage warning shown, an OK press is queued and
// consumed, and other keys are swallowed by the input lock. With battery low shown there is no
// callback and no lock, so keys pass through. During a format the callback is null and the lock
// set, so everything is swallowed.
bool supervisor_input(const InputEvent* event, void* context) {
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    if(supervisor->gui.ok_callback.load() != nullptr && event->key == InputKeyOk &&
       event->type == InputTypePress) {
        // This runs under the GUI lock, which the supervisor thread may be
        // waiting for: never block here. A press that finds the queue full
        // is dropped; one already queued starts the same action.
        SupervisorEvent ok = {SupervisorEventTypeOKPressed, nullptr};
        if(mivo_message_queue_put(supervisor->message_queue, &ok, 0) != MivoStatusOk)
            MIVO_LOG_W(TAG, "OK press dropped: queue full");
        return true;
    }
    return supervisor->gui.input_locked.load();
}

// Scans from bit 0 upwards, so the first hit is the highest priority: 0x24 has bits 2 and 5 set
// and gives 2, the missing partitions, ahead of battery low. Zero gives SupervisorWarningTypeMax.
SupervisorWarningType supervisor_get_topmost_warning(uint32_t warnings) {
    for(uint32_t i = 0; i < SupervisorWarningTypeMax; i++)
        if(warnings & (1U << i))
            return static_cast<SupervisorWarningType>(i);
    return SupervisorWarningTypeMax;
}

// Changes one bit, then derives the whole display from the mask, so clearing the top warning
// uncovers the next. With mask 0x05 the missing battery (bit 0) is shown; clearing it leaves 0x04
// and the "no partitions" text with its OK action appears.
void supervisor_update_warning(Supervisor* supervisor, SupervisorWarningType warning, bool add) {
    mivo_check(supervisor != nullptr);
    // Also rejects SupervisorWarningTypeMax, which is no warning and has no row in the table.
    mivo_check(static_cast<uint32_t>(warning) < SupervisorWarningTypeMax);
    SupervisorGui& gui = supervisor->gui;
    lock(supervisor);
    if(add)
        gui.current_warnings |= 1U << warning;
    else
        gui.current_warnings &= ~(1U << warning);

    const SupervisorWarningType shown = supervisor_get_topmost_warning(gui.current_warnings);
    if(shown == SupervisorWarningTypeMax) {
        labels_free(supervisor);
        gui.input_locked.store(false);
        gui.ok_callback.store(nullptr);
    } else {
        const SupervisorWarning& row = supervisor_warnings[shown];
        // Lock and callback are replaced together with the text, all under the GUI lock, so an OK
        // press is judged by the warning on screen.
        gui.input_locked.store(row.input_locked);
        gui.ok_callback.store(row.ok_callback);
        if(shown == SupervisorWarningTypeIntercomError && !supervisor->intercom_message.empty())
            labels_set_text(supervisor, row.front_text,
                            intercom_back_text(supervisor->intercom_message).c_str());
        else
            labels_set_text(supervisor, row.front_text, row.back_text);
    }
    unlock(supervisor);
}

// Every change of state passes through here. It takes over event->message, so the caller must not
// free it.
void supervisor_process(Supervisor* supervisor, SupervisorEvent* event) {
    mivo_check(supervisor != nullptr && event != nullptr);
    switch(event->type) {
        case SupervisorEventTypeBatteryCriticalStart:
            MIVO_LOG_I(TAG, "Battery critical warning received");
            supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryCritical, true);
            // Each critical start gets the full 30 seconds, whatever an earlier countdown had
            // reached.
            supervisor->battery_critical_counter = 0;
            mivo_event_loop_timer_start(supervisor->battery_critical_timer, SUPERVISOR_TICK_MS);
            break;
        case SupervisorEventTypeBatteryCriticalStop:
            MIVO_LOG_I(TAG, "Clearing battery critical warning");
            // Without this the ticks would go on every second after the warning is gone.
            mivo_event_loop_timer_stop(supervisor->battery_critical_timer);
            supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryCritical, false);
            break;
        case SupervisorEventTypeBatteryLowStart:
            MIVO_LOG_I(TAG, "Battery low warning received");
            supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryLow, true);
            mivo_event_loop_timer_start(supervisor->battery_low_timer,
                                        SUPERVISOR_BATTERY_LOW_SHOW_MS);
            break;
        case SupervisorEventTypeBatteryLowStop:
            MIVO_LOG_I(TAG, "Clearing battery low warning");
            // Matters when the stop comes from the power hub before the display time is over; the
            // pending shot then has nothing left to hide.
            mivo_event_loop_timer_stop(supervisor->battery_low_timer);
            supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryLow, false);
            break;
        case SupervisorEventTypeBatteryNotPresent:
            MIVO_LOG_I(TAG, "Battery not present warning received");
            supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);
            break;
        case SupervisorEventTypeBatteryPresent:
            MIVO_LOG_I(TAG, "Battery present event received");
            supervisor_update_warning(supervisor, SupervisorWarningTypeBatteryNotReady, false);
            break;
        case SupervisorEventTypeTickToDie:
            supervisor_tick_to_die(supervisor);
            break;
        case SupervisorEventTypeIntercomError: {
            const char* text =
                event->message != nullptr ? mivo_string_get_cstr(event->message) : "";
            MIVO_LOG_E(TAG, "Intercom error received: %s", text);
            // Copied before the update below, which builds the back label from it, and kept
            // because the event's text is freed at the end of this function.
            supervisor->intercom_message = text;
            // Shown with its text whenever it is the warning on top.
            supervisor_update_warning(supervisor, SupervisorWarningTypeIntercomError, true);
            break;
        }
        case SupervisorEventTypeOKPressed: {
            MIVO_LOG_I(TAG, "OK pressed event received");
            // Loaded again because the warning may have changed while the press was queued; if the
            // one now shown has no action, the press does nothing.
            SupervisorOkCallback callback = supervisor->gui.ok_callback.load();
            if(callback != nullptr)
                callback(supervisor);
            break;
        }
        default:
            mivo_crash("Supervisor: unknown event");
    }
    if(event->message != nullptr) {
        mivo_string_free(event->message);
        // Leaves no dangling pointer in the caller's event.
        event->message = nullptr;
    }
}

// Runs in the loop thread and blocks it for the whole format, so no event or tick is handled
// meanwhile. A failure is only logged: the device reboots either way, and supervisor_check_start
// raises the warning again if the partition still fails its check.
void supervisor_format_external(Supervisor* supervisor) {
    ok_action_begin(supervisor, "Formatting external...\nPlease wait",
                    "Formatting external partition...\nPlease wait");
    MIVO_LOG_I(TAG, "Formatting external partition...");
    const FS_Error error = supervisor->hooks.sd_format(supervisor->hooks.context, "/ext");
    if(error != FSE_OK)
        MIVO_LOG_E(TAG, "Failed to format external partition: %s",
                   supervisor->hooks.error_desc(supervisor->hooks.context, error));
    else
        MIVO_LOG_I(TAG, "External partition formatted successfully");
    supervisor_reset(supervisor);
}

// Same sequence as supervisor_format_external, for "/bkp" alone.
void supervisor_format_backup(Supervisor* supervisor) {
    ok_action_begin(supervisor, "Formatting backup...\nPlease wait",
                    "Formatting backup partition...\nPlease wait");
    MIVO_LOG_I(TAG, "Formatting backup partition...");
    const FS_Error error = supervisor->hooks.sd_format(supervisor->hooks.context, "/bkp");
    if(error != FSE_OK)
        MIVO_LOG_E(TAG, "Failed to format backup partition: %s",
                   supervisor->hooks.error_desc(supervisor->hooks.context, error));
    else
        MIVO_LOG_I(TAG, "Backup partition formatted successfully");
    supervisor_reset(supervisor);
}

// Answers the case where both partitions fail, hence the path "/" instead of a single partition.
void supervisor_make_filesystem(Supervisor* supervisor) {
    ok_action_begin(supervisor, "Creating filesystem...\nPlease wait",
                    "Creating filesystem...\nPlease wait");
    MIVO_LOG_I(TAG, "Creating filesystem...");
    const FS_Error error = supervisor->hooks.sd_make_filesystem(supervisor->hooks.context, "/");
    if(error != FSE_OK)
        MIVO_LOG_E(TAG, "Failed to make filesystem: %s",
                   supervisor->hooks.error_desc(supervisor->hooks.context, error));
    else
        MIVO_LOG_I(TAG, "Filesystem was successfully created");
    supervisor_reset(supervisor);
}

// Last step of each OK action and does not return, so the actions need no cleanup after it.
void supervisor_reset(Supervisor* supervisor) {
    supervisor->hooks.nvm_reset(supervisor->hooks.context);
    MIVO_LOG_I(TAG, "Rebooting...");
    mivo_delay_ms(SUPERVISOR_REBOOT_DELAY_MS);
    supervisor->hooks.reboot(supervisor->hooks.context);
    // Stops here if the reboot hook comes back, so the loop never resumes after a format.
    mivo_crash("Supervisor: reboot returned");
}

} // extern "C"
