// Timers, animations and the layer's init and de-init.
#include "lv_internal.hpp"

#include <algorithm>
#include <cstring>

using lvh::state;

namespace {

// Returns true when the timer was due, even if its callback was skipped or the timer no longer
// exists, and false when it is paused or its period has not yet passed. lv_timer_handler combines
// the result with timer_list_changed to decide whether to start its pass again.
bool timer_exec(lv_timer_t* t) {
    if(t->paused)
        return false;
    uint32_t elapsed = lv_tick_elaps(t->last_run);
    if(elapsed < t->period)
        return false;
    // The count drops before the callback, so the old value decides whether to call it. With a
    // count of 1, original is 1, the field becomes 0, the callback runs, and the check below
    // retires the timer. A count already at 0 skips the callback and goes straight to retirement;
    // -1 is left alone and repeats without end.
    int32_t original = t->repeat_count;
    if(t->repeat_count > 0)
        t->repeat_count--;
    // Set before the callback, so the period counts from the start of the call and a
    // lv_timer_ready() made inside the callback is not overwritten.
    t->last_run = lv_tick_get();
    auto& s = state();
    if(t->timer_cb && original != 0)
        t->timer_cb(t);
    // t may be freed by now, so it is compared as a pointer and not read until it is known to be
    // listed.
    if(s.timer_list_changed && std::find(s.timers.begin(), s.timers.end(), t) == s.timers.end())
        return true; // the callback deleted it
    if(t->repeat_count == 0) {
        if(t->auto_delete)
            lv_timer_delete(t);
        else
            t->paused = 1;
    }
    return true;
}

uint32_t timer_time_remaining(lv_timer_t* t) {
    uint32_t elapsed = lv_tick_elaps(t->last_run);
    return elapsed >= t->period ? 0 : t->period - elapsed;
}

// Called when a run has reached its end: either removes and frees the animation or rewinds it for
// the next run. The caller must not touch it afterwards.
void anim_completed(lv_anim_t* a) {
    auto& s = state();
    // A forward run uses up the count, a playback run does not. With a count of 1 and a playback,
    // the forward end brings it to 0 but the animation lives on until the playback ends with
    // playback_now at 1.
    if(a->playback_now == 0 && a->repeat_cnt > 0 && a->repeat_cnt != LV_ANIM_REPEAT_INFINITE)
        a->repeat_cnt--;
    if(a->repeat_cnt == 0 && (a->playback_duration == 0 || a->playback_now == 1)) {
        auto it = std::find(s.anims.begin(), s.anims.end(), a);
        // Unlinked before the callbacks, so that a lv_anim_delete() from inside them cannot find
        // it and free it a second time. The memory stays valid until both have returned.
        if(it != s.anims.end())
            s.anims.erase(it);
        s.anim_list_changed = true;
        if(a->completed_cb)
            a->completed_cb(a);
        if(a->deleted_cb)
            a->deleted_cb(a);
        lv_free(a);
        return;
    }
    // A negative act_time is waiting time: -200 means 200 ms until the next run begins.
    a->act_time = -int32_t(a->repeat_delay);
    if(a->playback_duration != 0) {
        if(a->playback_now == 0)
            a->act_time = -int32_t(a->playback_delay);
        a->playback_now = a->playback_now ? 0 : 1;
        // Playback is an ordinary run with its ends and durations exchanged: 0 to 100 in 500 ms
        // with a playback of 300 becomes 100 to 0 in 300 ms. The next turn swaps them back.
        std::swap(a->start_value, a->end_value);
        int32_t tmp = a->duration;
        a->duration = int32_t(a->playback_duration);
        a->playback_duration = uint32_t(tmp);
    }
}

void anim_exec(lv_anim_t* a, int32_t v) {
    if(a->exec_cb)
        a->exec_cb(a->var, v);
    if(a->custom_exec_cb)
        a->custom_exec_cb(a, v);
}

void anim_timer_cb(lv_timer_t*) {
    auto& s = state();
    // One pass over a snapshot; animations created during the pass start
    // with the next one, deleted ones are skipped.
    std::vector<lv_anim_t*> snapshot = s.anims;
    for(lv_anim_t* a : snapshot) {
        if(std::find(s.anims.begin(), s.anims.end(), a) == s.anims.end())
            continue;
        // Progress follows the time since this animation's own last pass, so a late timer makes it
        // jump ahead and not slow down.
        uint32_t elaps = lv_tick_elaps(a->last_timer_run);
        a->last_timer_run = lv_tick_get();
        int32_t before = a->act_time;
        a->act_time += int32_t(elaps);
        if(before < 0 && a->act_time >= 0) {
            if(!a->start_cb_called) {
                // A repeat or playback delay crosses zero again; the flag keeps the start work to
                // one time per lv_anim_start().
                a->start_cb_called = 1;
                if(a->get_value_cb) {
                    // Moves the whole range to the variable's present value: with 0 to 100 and a
                    // present value of 30 it becomes 30 to 130.
                    int32_t shift = a->get_value_cb(a) - a->start_value;
                    a->start_value += shift;
                    a->end_value += shift;
                }
                if(a->start_cb)
                    a->start_cb(a);
                if(std::find(s.anims.begin(), s.anims.end(), a) == s.anims.end())
                    continue;
            }
        }
        if(a->act_time < 0)
            continue;
        // Clamped so that the path is evaluated exactly at the end: 510 of 500 ms counts as 500.
        if(a->act_time > a->duration)
            a->act_time = a->duration;
        int32_t v = a->path_cb ? a->path_cb(a) : a->end_value;
        // An unchanged value is not applied again. The final value goes out before
        // anim_completed() runs the completed callback.
        if(v != a->current_value) {
            a->current_value = v;
            anim_exec(a, v);
            if(std::find(s.anims.begin(), s.anims.end(), a) == s.anims.end())
                continue;
        }
        if(a->act_time >= a->duration)
            anim_completed(a);
    }
}

} // namespace

extern "C" {

/* ---------------- Timers ---------------- */

lv_timer_t* lv_timer_create(lv_timer_cb_t cb, uint32_t period, void* user_data) {
    auto* t = static_cast<lv_timer_t*>(lv_malloc_zeroed(sizeof(lv_timer_t)));
    t->period = period;
    t->timer_cb = cb;
    t->repeat_count = -1;
    // Counting starts now, so the first call comes a full period later unless lv_timer_ready() is
    // used.
    t->last_run = lv_tick_get();
    t->user_data = user_data;
    t->auto_delete = 1;
    auto& s = state();
    s.timers.insert(s.timers.begin(), t);
    s.timer_list_changed = true;
    // Makes lv_timer_periodic_handler() call the handler at its next turn, as the wait computed
    // earlier knows nothing of this timer.
    s.timer_time_until_next = 0;
    return t;
}

// Null and timers no longer in the list are ignored; the pointer is looked up before anything is
// read through it.
void lv_timer_delete(lv_timer_t* t) {
    if(!t)
        return;
    auto& s = state();
    auto it = std::find(s.timers.begin(), s.timers.end(), t);
    if(it == s.timers.end())
        return;
    s.timers.erase(it);
    s.timer_list_changed = true;
    lv_free(t);
}

void lv_timer_pause(lv_timer_t* t) {
    t->paused = 1;
}
void lv_timer_resume(lv_timer_t* t) {
    // last_run is kept, so a timer paused for longer than its period is due at once.
    t->paused = 0;
    state().timer_time_until_next = 0;
}
void lv_timer_set_period(lv_timer_t* t, uint32_t period) {
    t->period = period;
}
void lv_timer_ready(lv_timer_t* t) {
    // Unsigned wraparound is intended: at tick 100 with period 500 the subtraction wraps, and the
    // elapsed time still comes out as 501.
    t->last_run = lv_tick_get() - t->period - 1;
    state().timer_time_until_next = 0;
}
void lv_timer_set_repeat_count(lv_timer_t* t, int32_t n) {
    t->repeat_count = n;
}
void lv_timer_set_auto_delete(lv_timer_t* t, bool v) {
    t->auto_delete = v ? 1 : 0;
}
void* lv_timer_get_user_data(lv_timer_t* t) {
    return t->user_data;
}
bool lv_timer_get_paused(lv_timer_t* t) {
    return t->paused != 0;
}
// Null asks for the first timer. The end of the list and an unlisted timer both give null.
lv_timer_t* lv_timer_get_next(lv_timer_t* t) {
    auto& s = state();
    if(!t)
        return s.timers.empty() ? nullptr : s.timers.front();
    auto it = std::find(s.timers.begin(), s.timers.end(), t);
    if(it == s.timers.end() || ++it == s.timers.end())
        return nullptr;
    return *it;
}

uint32_t lv_timer_handler(void) {
    auto& s = state();
    // timer_running turns away a callback that calls the handler again.
    if(!s.inited || !s.timers_enabled || s.timer_running)
        return 1;
    lv_lock();
    s.timer_running = true;
    // Restart from the head whenever a callback changed the list, as a
    // timer may have been created or deleted under us.
    bool again;
    do {
        again = false;
        s.timer_list_changed = false;
        // Callbacks may insert or erase in s.timers, which would invalidate iterators into it.
        // After a restart, timers that already ran have a fresh last_run and wait for their period
        // again.
        std::vector<lv_timer_t*> snapshot = s.timers;
        for(lv_timer_t* t : snapshot) {
            if(std::find(s.timers.begin(), s.timers.end(), t) == s.timers.end())
                continue;
            if(timer_exec(t) && s.timer_list_changed) {
                again = true;
                break;
            }
        }
    } while(again);
    // Stays as the result when there is no unpaused timer.
    uint32_t next = LV_NO_TIMER_READY;
    for(lv_timer_t* t : s.timers) {
        if(t->paused)
            continue;
        next = std::min(next, timer_time_remaining(t));
    }
    s.timer_time_until_next = next;
    s.timer_running = false;
    lv_unlock();
    return next;
}

void lv_timer_periodic_handler(void) {
    auto& s = state();
    // Other threads reset the time to the next timer (a timer resumed, an
    // animation started) under the lock.
    lv_lock();
    const bool due = lv_tick_elaps(s.periodic_last_tick) >= s.timer_time_until_next;
    lv_unlock();
    if(due) {
        lv_timer_handler();
        // Taken after the handler, since the wait it stored was measured at its end. If that wait
        // is 20 at tick 1000, a call at 1010 does nothing and one at 1020 runs the timers.
        s.periodic_last_tick = lv_tick_get();
    }
}

/* ---------------- Animations ---------------- */

void lv_anim_init(lv_anim_t* a) {
    // Zeroing clears the callbacks and leaves act_time at 0, meaning no delay. It must come before
    // the setters, which would otherwise be undone.
    std::memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
}
void lv_anim_set_var(lv_anim_t* a, void* var) {
    a->var = var;
}
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t cb) {
    a->exec_cb = cb;
}
void lv_anim_set_duration(lv_anim_t* a, uint32_t d) {
    a->duration = int32_t(d);
}
void lv_anim_set_delay(lv_anim_t* a, uint32_t d) {
    // The delay shares act_time with the running time: 300 is stored as -300 and counts up to 0.
    a->act_time = -int32_t(d);
}
void lv_anim_set_values(lv_anim_t* a, int32_t s, int32_t e) {
    a->start_value = s;
    a->current_value = INT32_MIN;
    a->end_value = e;
}
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t cb) {
    a->path_cb = cb;
}
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t cb) {
    a->start_cb = cb;
}
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t cb) {
    a->completed_cb = cb;
}
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t cb) {
    a->deleted_cb = cb;
}
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t d) {
    a->playback_duration = d;
}
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t d) {
    a->playback_delay = d;
}
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t n) {
    a->repeat_cnt = n;
}
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t d) {
    a->repeat_delay = d;
}
void lv_anim_set_early_apply(lv_anim_t* a, bool en) {
    a->early_apply = en ? 1 : 0;
}
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    a->parameter.bezier3 = lv_anim_bezier3_para_t{x1, y1, x2, y2};
}

// Works on a copy of src, which may be a local of the caller. The returned animation belongs to
// the list and is freed when it completes or is deleted.
lv_anim_t* lv_anim_start(const lv_anim_t* src) {
    auto& s = state();
    // A new animation of the same variable and function replaces the old.
    if(src->exec_cb)
        lv_anim_delete(src->var, src->exec_cb);
    else if(src->custom_exec_cb) {
        for(lv_anim_t* a : std::vector<lv_anim_t*>(s.anims)) {
            if(a->var != src->var || a->custom_exec_cb != src->custom_exec_cb)
                continue;
            s.anims.erase(std::find(s.anims.begin(), s.anims.end(), a));
            s.anim_list_changed = true;
            if(a->deleted_cb)
                a->deleted_cb(a);
            lv_free(a);
        }
    }
    auto* a = static_cast<lv_anim_t*>(lv_malloc(sizeof(lv_anim_t)));
    *a = *src;
    // A marker unlike ordinary values, so the first computed value counts as a change and is
    // applied.
    a->current_value = INT32_MIN;
    a->last_timer_run = lv_tick_get();
    a->start_cb_called = 0;
    a->playback_now = 0;
    // With early_apply the start value is written now, even if a delay follows; without it the
    // variable is untouched until the delay is over.
    if(a->early_apply) {
        if(a->get_value_cb) {
            int32_t shift = a->get_value_cb(a) - a->start_value;
            a->start_value += shift;
            a->end_value += shift;
        }
        a->current_value = a->start_value;
        s.anims.push_back(a);
        s.anim_list_changed = true;
        anim_exec(a, a->start_value);
    } else {
        s.anims.push_back(a);
        s.anim_list_changed = true;
    }
    if(s.anim_timer)
        lv_timer_resume(s.anim_timer);
    return a;
}

uint32_t lv_anim_get_delay(const lv_anim_t* a) {
    return a->act_time < 0 ? uint32_t(-a->act_time) : 0;
}
// Gives the duration of the current direction, as anim_completed() swaps it with the playback's.
uint32_t lv_anim_get_time(const lv_anim_t* a) {
    return uint32_t(a->duration);
}
uint32_t lv_anim_get_repeat_count(const lv_anim_t* a) {
    return a->repeat_cnt;
}

// Null for var or exec_cb matches anything, so two nulls delete all animations. The deleted
// callback runs after unlinking and before the free; the completed callback is not called.
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    auto& s = state();
    bool deleted = false;
    for(lv_anim_t* a : std::vector<lv_anim_t*>(s.anims)) {
        if((a->var == var || var == nullptr) && (a->exec_cb == exec_cb || exec_cb == nullptr)) {
            auto it = std::find(s.anims.begin(), s.anims.end(), a);
            if(it == s.anims.end())
                continue;
            s.anims.erase(it);
            s.anim_list_changed = true;
            if(a->deleted_cb)
                a->deleted_cb(a);
            lv_free(a);
            deleted = true;
        }
    }
    return deleted;
}

void lv_anim_delete_all(void) {
    lv_anim_delete(nullptr, nullptr);
}

// Unlike in lv_anim_delete(), a null var is not a wildcard here; a null exec_cb is.
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for(lv_anim_t* a : state().anims)
        if(a->var == var && (a->exec_cb == exec_cb || exec_cb == nullptr))
            return a;
    return nullptr;
}

uint16_t lv_anim_count_running(void) {
    return uint16_t(state().anims.size());
}
// Speed is in units per second: 0 to 100 at 200 gives 500 ms. A zero speed or distance gives 1, so
// the result is never 0.
uint32_t lv_anim_speed_to_time(uint32_t speed, int32_t start, int32_t end) {
    uint32_t d = uint32_t(LV_ABS(start - end));
    uint32_t t = speed ? (d * 1000) / speed : 0;
    return t ? t : 1;
}
void lv_anim_refr_now(void) {
    anim_timer_cb(nullptr);
}

// Blends from start to end by a fixed-point step, where half of LV_BEZIER_VAL_MAX on 0 to 100
// gives 50. The product is 64-bit because a wide range times the step would overflow 32 bits.
static int32_t path_value(const lv_anim_t* a, int32_t step) {
    int64_t v = int64_t(step) * (int64_t(a->end_value) - a->start_value);
    v >>= LV_BEZIER_VAL_SHIFT;
    return int32_t(v + a->start_value);
}
// Turns time into the step path_value() and the curves expect: 125 of 500 ms is a quarter of
// LV_BEZIER_VAL_MAX.
static int32_t path_t(const lv_anim_t* a) {
    return lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
}

int32_t lv_anim_path_linear(const lv_anim_t* a) {
    return path_value(a, path_t(a));
}
int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    return path_value(a, lv_cubic_bezier(path_t(a), LV_BEZIER_VAL_FLOAT(0.42), 0, LV_BEZIER_VAL_MAX,
                                         LV_BEZIER_VAL_MAX));
}
int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    return path_value(
        a, lv_cubic_bezier(path_t(a), 0, 0, LV_BEZIER_VAL_FLOAT(0.58), LV_BEZIER_VAL_MAX));
}
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    return path_value(a, lv_cubic_bezier(path_t(a), LV_BEZIER_VAL_FLOAT(0.42), 0,
                                         LV_BEZIER_VAL_FLOAT(0.58), LV_BEZIER_VAL_MAX));
}
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
    // The control points must use the same fixed-point scale as the step, as LV_BEZIER_VAL_FLOAT()
    // produces.
    const auto& p = a->parameter.bezier3;
    return path_value(a, lv_cubic_bezier(path_t(a), p.x1, p.y1, p.x2, p.y2));
}

/* ---------------- Init ---------------- */

void lv_init(void) {
    auto& s = state();
    if(s.inited)
        return;
    // Memory comes first, since creating the animation timer below allocates.
    lv_mem_init();
    lv_mutex_init(&s.lock);
    s.inited = true;
    s.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
    s.periodic_last_tick = lv_tick_get();
}

void lv_deinit(void) {
    auto& s = state();
    if(!s.inited)
        return;
    // Relies on lv_display_delete() taking the display off the list; otherwise the loop would not
    // end.
    while(!s.displays.empty())
        lv_display_delete(s.displays.back());
    lv_anim_delete_all();
    // This frees the animation timer too, as it sits in the same list. Everything must be released
    // before lv_mem_deinit().
    while(!s.timers.empty())
        lv_timer_delete(s.timers.front());
    lv_mutex_delete(&s.lock);
    lv_mem_deinit();
    // Clears inited and the stale anim_timer pointer, so lv_init() can start afresh.
    s = lvh::State{};
}

} // extern "C"
