// Countdown widget. The 100 ms timer only looks at the RTC: the text is
// rebuilt once per new second, from the time service's UTC.
#include "countdown.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/check.h"
#include "core/record.h"
#include "countdown_i.h"
#include "mivo_hal_rtc.h"
#include "sntp/sntp.h"

namespace {

// Shows the time left until a UTC timestamp, or the time passed since it, as label text.
// countdown_begin stores the target, draws once and resumes a timer that the constructor created
// paused. From then on each tick runs countdown_update, which compares the RTC with
// last_updated_at and, when they differ, passes the distance to the target through
// countdown_format. The timer and the time service record are held from constructor to destructor.
constexpr uint32_t kCountdownTickMs = 100;

Countdown* countdown_checked(Countdown* countdown) {
    mivo_check(countdown);
    return countdown;
}

void countdown_timer_callback(lv_timer_t* timer) {
    countdown_update(static_cast<Countdown*>(lv_timer_get_user_data(timer)));
}

void countdown_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* countdown = reinterpret_cast<Countdown*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    countdown->label = lv_label_create(obj);
    countdown->timer = lv_timer_create(countdown_timer_callback, kCountdownTickMs, countdown);
    // A repeat count of -1 keeps the timer running without limit. It stays paused until
    // countdown_begin, because there is no target yet.
    lv_timer_set_repeat_count(countdown->timer, -1);
    lv_timer_pause(countdown->timer);
    countdown->sntp = mivo::record_open(records::sntp);
}

void countdown_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* countdown = reinterpret_cast<Countdown*>(obj);
    // The timer holds a bare pointer to this object, so it has to go before the memory does.
    lv_timer_delete(countdown->timer);
    mivo_record_close(RECORD_SNTP);
}

// All six fields count: with the seconds alone, a clock set forward by exactly one minute would
// look unchanged.
bool same_second(const DateTime& a, const DateTime& b) {
    return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
           a.month == b.month && a.year == b.year;
}

} // namespace

void countdown_update(Countdown* countdown) {
    countdown_checked(countdown);
    DateTime now = {};
    mivo_hal_rtc_get_datetime(&now);
    // At ten ticks a second most calls end here, without asking the time service or touching the
    // label.
    if(same_second(now, countdown->last_updated_at))
        return;
    countdown->last_updated_at = now;
    const int64_t utc = sntp_get_utc_timestamp(countdown->sntp);
    // With timestamp 1000 and UTC 940 the time left is 60, shown as 01:00 when zero hours are
    // hidden. Past the target the span turns negative and is shown as zero, while the timer keeps
    // running.
    const int64_t span = countdown->direction == CountdownDirectionTimeLeft
                             ? countdown->timestamp - utc
                             : utc - countdown->timestamp;
    // Large enough for any span: the hours of the largest int64_t take 16 digits, and minutes,
    // seconds, colons and terminator add 7. LVGL copies the text, so a local buffer will do.
    char text[32];
    countdown_format(span, countdown->hours, text, sizeof(text));
    lv_label_set_text(countdown->label, text);
}

extern "C" {

const lv_obj_class_t countdown_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = countdown_constructor,
    .destructor_cb = countdown_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-countdown",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Countdown),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Countdown* countdown_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&countdown_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Countdown*>(obj);
}

void countdown_free(Countdown* countdown) {
    lv_obj_delete(&countdown_checked(countdown)->base.obj);
}

Widget* countdown_get_base(Countdown* countdown) {
    return &countdown_checked(countdown)->base;
}

void countdown_set_text_color(Countdown* countdown, Color color) {
    countdown_checked(countdown);
    lv_obj_set_style_text_color(countdown->label, lv_color_make(color.r, color.g, color.b),
                                LV_PART_MAIN);
    // LVGL keeps text opacity as a separate style property, so alpha is not part of the colour
    // above.
    lv_obj_set_style_text_opa(countdown->label, color.a, LV_PART_MAIN);
}

// May be called again to change the target or the format.
void countdown_begin(Countdown* countdown, int64_t timestamp, CountdownDirection direction,
                     CountdownShowHour hours) {
    countdown_checked(countdown);
    // countdown_update treats whatever is not TimeLeft as counting up, so a stray value is stopped
    // here.
    mivo_check(static_cast<uint32_t>(direction) < 2);
    mivo_check(static_cast<uint32_t>(hours) < 2);
    countdown->timestamp = timestamp;
    countdown->direction = direction;
    countdown->hours = hours;
    // A new target is shown at once, even within the same RTC second.
    std::memset(&countdown->last_updated_at, 0, sizeof(countdown->last_updated_at));
    // Needs the target, direction and hours stored above; it fills the label before the first
    // tick.
    countdown_update(countdown);
    lv_timer_resume(countdown->timer);
}

// Splits the seconds into fields: 3725 gives second 5, minute 62 % 60 = 2 and hour 1, so 01:02:05.
void countdown_format(int64_t seconds, CountdownShowHour hours, char* text, size_t size) {
    mivo_check(text);
    // Negative spans become 0, which also keeps the cast to unsigned from wrapping.
    const uint64_t span = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    const unsigned second = static_cast<unsigned>(span % 60);
    const unsigned minute = static_cast<unsigned>((span / 60) % 60);
    const uint64_t hour = span / 3600;
    // 125 seconds give 02:05 here, and 00:02:05 when hours are always shown.
    if(hour == 0 && hours == CountdownShowHourWhenNonZero) {
        snprintf(text, size, "%02u:%02u", minute, second);
    } else {
        // Two digits are a minimum: days are not split off, so 100 hours print as 100:00:00.
        snprintf(text, size, "%02" PRIu64 ":%02u:%02u", hour, minute, second);
    }
}

} // extern "C"
