#include "desktop_test_env.h"
#include "wait_until.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "core/record.h"
#include "gui/gui.h"
#include "loader/loader_cli.h"
#include "loader_thread.h"
#include "host_kernel.h"
#include "storage_test_env.h"
#include "input_i.h"

// The GUI stand-in: its lock is LVGL's, its roots bare objects.
struct Gui {
    int unused;
};
struct GuiLayer {
    lv_obj_t* roots[GuiDisplayIdMax];
};

namespace {

Gui gui_record;
GuiLayer layers[GuiLayerIdMax];
std::atomic<uint32_t> lv_ticks{0};

struct JournalData {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;
};
JournalData& journal_data() {
    static auto* data = new JournalData;
    return *data;
}

// The running test application (one at a time, like the loader runs them).
struct Apps {
    std::mutex mutex;
    std::string running_appid;
    MivoEventLoop* running_loop = nullptr;
    std::map<std::string, int> refusals;
};
Apps& apps() {
    static auto* a = new Apps;
    return *a;
}

struct AppContext {
    std::string appid;
    MivoEventLoop* loop;
};

bool test_app_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    auto* app = static_cast<AppContext*>(context);
    desktop_test::journal().add("signal " + app->appid + " " + std::to_string(signal));
    if(signal != MivoSignalExit)
        return true;
    {
        std::lock_guard<std::mutex> lock(apps().mutex);
        int& refuse = apps().refusals[app->appid];
        if(refuse > 0) {
            refuse--;
            return false;
        }
    }
    mivo_event_loop_stop(app->loop);
    return true;
}

Loader* loader_record;
Input* input_record;
MivoSemaphore* held_start_gate;

} // namespace

// Every row of the test tables runs this: what it is follows from its id.
extern "C" int32_t desktop_test_app(void* context) {
    AppContext app;
    app.appid = mivo_thread_get_appid(mivo_thread_get_current_id());
    std::string line = "start " + app.appid;
    if(context != nullptr)
        line += std::string(" ") + static_cast<const char*>(context);
    if(app.appid == "held" || app.appid == "deaf") {
        // "held": a start that has not got as far as its signal handler yet.
        // "deaf": never installs one (an event loop would).
        desktop_test::journal().add("hold " + app.appid);
        mivo_check(mivo_semaphore_acquire(held_start_gate, MivoWaitForever) == MivoStatusOk);
        if(app.appid == "deaf") {
            desktop_test::journal().add("end deaf");
            return 0;
        }
    }
    app.loop = mivo_event_loop_alloc();
    MivoThread* self = mivo_thread_get_current();
    mivo_thread_set_signal_callback(self, test_app_signal, &app);
    {
        std::lock_guard<std::mutex> lock(apps().mutex);
        apps().running_appid = app.appid;
        apps().running_loop = app.loop;
    }
    desktop_test::journal().add(line);
    mivo_event_loop_run(app.loop);
    {
        std::lock_guard<std::mutex> lock(apps().mutex);
        apps().running_appid.clear();
        apps().running_loop = nullptr;
    }
    mivo_thread_set_signal_callback(self, nullptr, nullptr);
    mivo_event_loop_free(app.loop);
    desktop_test::journal().add("end " + app.appid);
    return 0;
}

extern "C" {

void gui_lock(Gui* gui) {
    mivo_check(gui == &gui_record);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    mivo_check(gui == &gui_record);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    mivo_check(gui == &gui_record);
    mivo_check(layer_id < GuiLayerIdMax);
    return &layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    mivo_check(display_id < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->roots[display_id]);
}

} // extern "C"

namespace desktop_test {

void Journal::add(const std::string& line) {
    JournalData& d = journal_data();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.lines.push_back(line);
    d.changed.notify_all();
}

std::vector<std::string> Journal::lines() const {
    JournalData& d = journal_data();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.lines;
}

size_t Journal::count(const std::string& line) const {
    size_t n = 0;
    for(const std::string& l : lines())
        n += l == line;
    return n;
}

bool Journal::wait_for(const std::string& line, size_t times) const {
    JournalData& d = journal_data();
    auto seen = [&] {
        size_t n = 0;
        for(const std::string& l : d.lines)
            n += l == line;
        return n >= times;
    };
    // A thread that is being joined may sleep a tick: once every task has
    // done what it could without the clock, the clock moves on by one. The
    // clock never runs ahead of a step that is still on its way, however
    // slow the machine.
    // What follows from the line (the desktop reacting to a start, say) is
    // done too before this returns.
    for(int round = 0; round < 500; round++) {
        bool found = false;
        {
            std::unique_lock<std::mutex> lock(d.mutex);
            found = d.changed.wait_for(lock, std::chrono::milliseconds(20), seen);
        }
        host_kernel_settle();
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            if(found || seen())
                return true;
        }
        host_kernel_clock_advance(1);
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    return seen();
}

void Journal::clear() {
    JournalData& d = journal_data();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.lines.clear();
}

Journal& journal() {
    static Journal j;
    return j;
}

void app_quit(const std::string& appid) {
    std::lock_guard<std::mutex> lock(apps().mutex);
    if(apps().running_appid == appid && apps().running_loop != nullptr) {
        mivo_event_loop_stop(apps().running_loop);
    }
}

void app_refuse_exit(const std::string& appid, int count) {
    std::lock_guard<std::mutex> lock(apps().mutex);
    apps().refusals[appid] = count;
}

void apps_reset() {
    std::lock_guard<std::mutex> lock(apps().mutex);
    apps().refusals.clear();
    mivo_semaphore_acquire(held_start_gate, 0);
}

void held_start_release() {
    mivo_check(mivo_semaphore_release(held_start_gate) == MivoStatusOk);
}

void start_services() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The mask's frames come from storage: 20 frames, frame i filled with i.
        storage_test::prepare_board();
        storage_test::start_service();
        std::string mask;
        for(uint32_t v : {105u, 0u, 30u, 3u, 72u, 16u, 20u})
            for(int b = 0; b < 4; b++)
                mask.push_back(char((v >> (8 * b)) & 0xFF));
        for(int i = 0; i < 20; i++)
            mask.append(72 * 16 * 3, char(i));
        storage_test::write_file(DESKTOP_OVERLAY_MASK_PATH, mask);
        lv_init();
        lv_tick_set_cb([] { return lv_ticks.load(); });
        lv_display_t* front = lv_display_create(72, 16);
        lv_display_t* back = lv_display_create(160, 80);
        for(GuiLayer& layer : layers) {
            layer.roots[GuiDisplayIdFront] = lv_obj_create(lv_display_get_screen_active(front));
            layer.roots[GuiDisplayIdBack] = lv_obj_create(lv_display_get_screen_active(back));
        }
        mivo_record_create(RECORD_GUI, &gui_record);
        held_start_gate = mivo_semaphore_alloc(1, 0);

        loader_record = mivo_test::loader_thread_start();

        // Runs as long as the process.
        static mivo_test::ServiceThread<Input> input_service;
        input_record = input_service.start({"InputSrv", 4096}, [] {
            Input* in = input_alloc();
            input_publish_records(in);
            return in;
        });
    });
}

Loader* loader() {
    return loader_record;
}

Input* input() {
    return input_record;
}

void move_switch(InputSwitchPosition position) {
    // Seen on the hub without a MivoThread of our own: asking the service
    // for its state from one would move the controllable clock.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable changed;
        InputKey key;
        bool released = false;
    } waiter;
    waiter.key = static_cast<InputKey>(static_cast<int>(InputKeyVorn) + static_cast<int>(position));
    // The service's own hub: the record may be away (see hide_input_events).
    MivoPubSub* hub = input_record->event_pubsub;
    MivoPubSubSubscription* subscription = mivo_pubsub_subscribe(
        hub,
        [](void* message, void* context) {
            auto* w = static_cast<Waiter*>(context);
            const auto* event = static_cast<const InputEvent*>(message);
            if(event->key != w->key || event->type != InputTypeRelease)
                return;
            std::lock_guard<std::mutex> lock(w->mutex);
            w->released = true;
            w->changed.notify_all();
        },
        &waiter);
    input_key_toggle(input_record, waiter.key);
    {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        EXPECT_TRUE(
            waiter.changed.wait_for(lock, mivo_test::case_limit, [&] { return waiter.released; }));
    }
    mivo_pubsub_unsubscribe(hub, subscription);
    host_kernel_settle();
}

void hide_input_events() {
    mivo_check(mivo_record_destroy(RECORD_INPUT_EVENTS));
}

bool wait_for_input_events_opener() {
    const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
    while(!mivo_record_exists(RECORD_INPUT_EVENTS)) {
        if(std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Counted as a holder just before it blocks: let it get there.
    host_kernel_settle();
    return true;
}

void show_input_events() {
    mivo_record_create(RECORD_INPUT_EVENTS, input_record->event_pubsub);
    host_kernel_settle();
}

OverlayState overlay_state(Desktop* desktop) {
    OverlayState s = {};
    lv_lock();
    lv_obj_t* fade = desktop->overlay->fade_out_widget;
    lv_obj_t* mask = &desktop->overlay->mask_anim_image->base.obj;
    s.fade_visible = !lv_obj_has_flag(fade, LV_OBJ_FLAG_HIDDEN);
    if(lv_anim_t* a = lv_anim_get(fade, desktop_overlay_fade_exec)) {
        s.fade_animating = true;
        s.fade_duration = a->duration;
        s.fade_eased =
            a->path_cb == lv_anim_path_ease_in_out && a->start_value == 0 && a->end_value == 255;
    }
    lv_obj_t* root = layers[GuiLayerIdSystem].roots[GuiDisplayIdFront];
    s.on_front_system_root = lv_obj_get_parent(fade) == root && lv_obj_get_parent(mask) == root;
    s.mask_visible = !lv_obj_has_flag(mask, LV_OBJ_FLAG_HIDDEN);
    s.mask_multiplied = lv_obj_get_style_blend_mode(mask, LV_PART_MAIN) == LV_BLEND_MODE_MULTIPLY;
    AnimImage* image = desktop->overlay->mask_anim_image;
    s.mask_animating = !lv_timer_get_paused(image->timer);
    s.mask_first = int32_t(image->current_range.begin_idx);
    s.mask_last = int32_t(image->current_range.end_idx);
    s.mask_frame = image->canvas_buf ? image->canvas_buf[0] : -1;
    lv_unlock();
    return s;
}

void finish_animations() {
    // A timer runs at most once per handler call: one call per mask frame.
    for(int i = 0; i < 40; i++) {
        lv_ticks += 100;
        lv_timer_handler(); // takes the LVGL lock itself
    }
}

void DesktopService::start() {
    state_ = std::make_unique<State>();
    State* s = state_.get();
    desktop_ = service_.start(
        {"DesktopSrv", 8192, "desktop"},
        [] {
            Desktop* desktop = desktop_alloc();
            mivo_record_create(RECORD_DESKTOP, desktop);
            return desktop;
        },
        [s](Desktop* desktop) {
            // The test tidies up between the loop's end and the free. The
            // wait is the host's, not the kernel's: without the brackets each
            // tick of the clock would wait a second for this task first.
            s->loop_returned.set_value();
            host_kernel_wait_outside_begin();
            s->may_free.get_future().wait();
            host_kernel_wait_outside_end();
            desktop_free(desktop);
        });
    host_kernel_settle();
}

void DesktopService::stop() {
    if(!service_.running())
        return;
    desktop_pin_current_app(desktop_, true);
    mivo_event_loop_stop(desktop_->event_loop);
    state_->loop_returned.get_future().wait();
    mivo_record_destroy(RECORD_DESKTOP);
    // Nobody reacts to an end any more: let the loader's hub go on.
    if(mivo_semaphore_get_count(desktop_->exit_semaphore) == 0)
        mivo_semaphore_release(desktop_->exit_semaphore);
    apps_reset();
    Loader* l = desktop_->loader;
    mivo_test::run_in_thread([&] {
        while(loader_is_locked(l)) {
            // A test that failed half-way may leave "held" or "deaf" running.
            mivo_semaphore_release(held_start_gate);
            loader_stop(l);
            mivo_delay_ms(1);
        }
        return 0;
    });
    apps_reset();
    state_->may_free.set_value();
    service_.join();
    desktop_ = nullptr;
    state_.reset();
}

bool wait_for_fade(Desktop* desktop) {
    // The loader may sleep a tick in the join of the ended application.
    for(int tick = 0; tick < 10; tick++) {
        host_kernel_settle();
        if(overlay_state(desktop).fade_visible)
            return true;
        host_kernel_clock_advance(1);
    }
    return overlay_state(desktop).fade_visible;
}

void advance(uint32_t ticks) {
    host_kernel_clock_advance(ticks);
    host_kernel_settle();
}

} // namespace desktop_test

namespace desktop_test {

namespace {
void capture_stdout(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}
} // namespace

std::string run_loader_command(const std::string& args) {
    std::string out;
    mivo_test::run_in_thread([&] {
        MivoString* text = mivo_string_alloc_set_str(args.c_str());
        mivo_thread_set_stdout_callback(capture_stdout, &out);
        loader_cli_command(nullptr, text, nullptr);
        mivo_thread_stdout_flush();
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        mivo_string_free(text);
        return 0;
    });
    host_kernel_settle();
    return out;
}

} // namespace desktop_test
