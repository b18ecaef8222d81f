// Lottie service: loading, frame timing from the file, rendering through
// librlottie, slot overrides; the widget's copy under the GUI lock.
#include "lottie/lottie.h"
#include "wait_until.h"
#include "lottie_i.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/kernel.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "gui_modules/lottie_animation.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "service_thread.h"
#include "storage_test_env.h"

namespace {

// One shape layer: a rectangle over the whole canvas filled with the
// colour named by the slot "fill" (red unless overridden).
std::string lottie_json(int frames, double fps, int width = 20, int height = 10) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    const std::string op = std::to_string(frames);
    return R"({"v":"5.5.2","fr":)" + std::to_string(fps) + R"(,"ip":0,"op":)" + op + R"(,"w":)" +
           w + R"(,"h":)" + h +
           R"(,"slots":{"fill":{"p":{"a":0,"k":[1,0,0,1]}}},"layers":[{"ty":4,"ind":1,"ip":0,"op":)" +
           op +
           R"(,"st":0,"ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},"p":{"a":0,"k":[0,0,0]},"a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]}},"shapes":[{"ty":"gr","it":[{"ty":"rc","p":{"a":0,"k":[)" +
           std::to_string(width / 2.0) + "," + std::to_string(height / 2.0) +
           R"(]},"s":{"a":0,"k":[)" + w + "," + h +
           R"(]},"r":{"a":0,"k":0}},{"ty":"fl","c":{"a":0,"k":[1,0,0,1],"sid":"fill"},"o":{"a":0,"k":100}},{"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}}]}]}]})";
}

struct Frames {
    std::mutex mutex;
    int count = 0;
    std::vector<uint32_t> last;
    size_t pixels = 0;
};
void on_frame(const uint32_t* frame, void* context) {
    auto* f = static_cast<Frames*>(context);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->count++;
    f->last.assign(frame, frame + f->pixels);
}

mivo_test::ServiceThread<LottieService> lottie_thread;
LottieService* service;

class LottieTest : public ::testing::Test {
  protected:
    // Once per process: every suite of this file shares the services.
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            mivo_test::core_start_manual_clock(1000);
            storage_test::prepare_board();
            storage_test::start_service();
            service = lottie_thread.start({"LottieSrv", 32768, "lottie"}, lottie_service_alloc);
        });
    }
    void SetUp() override {
        host_kernel_settle();
    }
    // A task over a file written for the test.
    LottieServiceTask* task_for(const std::string& name, const std::string& json, bool* loaded) {
        const std::string path = "/ext/lottie_test/" + name + ".json";
        storage_test::write_file(path, json);
        LottieServiceTask* task = nullptr;
        mivo_test::run_in_thread([&] {
            task = lottie_service_task_alloc(service, on_frame, &frames);
            *loaded = lottie_service_task_set_source(task, path.c_str());
            return 0;
        });
        return task;
    }
    void call(const std::function<void()>& body) {
        mivo_test::run_in_thread([&] {
            body();
            return 0;
        });
        host_kernel_settle();
    }
    int count() {
        std::lock_guard<std::mutex> lock(frames.mutex);
        return frames.count;
    }
    Frames frames;
};

TEST_F(LottieTest, RateAndPeriodComeFromTheFile) {
    bool loaded = false;
    LottieServiceTask* task = task_for("sixty", lottie_json(60, 30), &loaded);
    ASSERT_TRUE(loaded);
    LottieServiceTaskInfo info = {};
    bool started = false;
    call([&] {
        EXPECT_TRUE(lottie_service_task_get_info(task, &info));
        started = lottie_service_task_start(task);
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(info.canvas_width, 20);
    EXPECT_EQ(info.canvas_height, 10);
    EXPECT_EQ(info.canvas_buf_size, 20u * 10u * 4u);
    EXPECT_FLOAT_EQ(task->fps, 30.0f); // 60 frames over 2 s
    EXPECT_FLOAT_EQ(task->max_frame, 59.0f);
    EXPECT_EQ(mivo_event_loop_timer_get_interval(task->timer), 33u);
    EXPECT_TRUE(mivo_event_loop_timer_is_running(task->timer));
    EXPECT_GE(count(), 1); // the immediate frame
    const int before = count();
    host_kernel_clock_advance(33 * 10);
    host_kernel_settle();
    EXPECT_GE(count() - before, 9);
    call([&] { lottie_service_task_free(task); });
}

TEST_F(LottieTest, OneFrameFileRendersOnce) {
    bool loaded = false;
    LottieServiceTask* task = task_for("single", lottie_json(1, 30), &loaded);
    ASSERT_TRUE(loaded);
    call([&] { EXPECT_TRUE(lottie_service_task_start(task)); });
    EXPECT_FALSE(mivo_event_loop_timer_is_running(task->timer));
    host_kernel_clock_advance(2000);
    host_kernel_settle();
    EXPECT_EQ(count(), 1);
    call([&] { lottie_service_task_free(task); });
}

TEST_F(LottieTest, SolidShapeAndSlotOverride) {
    frames.pixels = 20 * 10;
    bool loaded = false;
    LottieServiceTask* task = task_for("solid", lottie_json(1, 30), &loaded);
    ASSERT_TRUE(loaded);
    call([&] { EXPECT_TRUE(lottie_service_task_start(task)); });
    ASSERT_EQ(count(), 1);
    for(auto [x, y] : {std::pair{0, 0}, {10, 5}, {19, 9}})
        EXPECT_EQ(frames.last[size_t(y) * 20 + size_t(x)], 0xFFFF0000u) << x << "," << y;
    bool ok = false, missing = true, garbage = true;
    call([&] {
        ok = lottie_service_task_override_slot(
            task, R"({ "fill": { "p": { "a": 0, "k": [0, 0, 1, 1] }}})");
        missing = lottie_service_task_override_slot(
            task, R"({ "wave_offset": {  "p": {   "a": 0,   "k": [     0.0,     0.2   ]}}})");
        garbage = lottie_service_task_override_slot(task, "not json");
        EXPECT_TRUE(lottie_service_task_start(task));
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(missing); // no such slot in the file
    EXPECT_FALSE(garbage);
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(frames.last[5 * 20 + 10], 0xFF0000FFu); // now blue
    call([&] { lottie_service_task_free(task); });
}

// The Lottie player's default file as the build generates it: a loop that
// moves, and the slot the player's encoder moves it by.
TEST_F(LottieTest, ShippedWaveMovesThroughItsLoop) {
    std::ifstream in(std::string(ORLUME_ASSETS_DIR) + "/apps_assets/lottie_player/wave.json",
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream json;
    json << in.rdbuf();
    frames.pixels = 72 * 16;
    bool loaded = false;
    LottieServiceTask* task = task_for("wave", json.str(), &loaded);
    ASSERT_TRUE(loaded);
    call([&] { EXPECT_TRUE(lottie_service_task_start(task)); });
    EXPECT_TRUE(mivo_event_loop_timer_is_running(task->timer));
    auto picture = [&] {
        std::lock_guard<std::mutex> lock(frames.mutex);
        return frames.last;
    };
    // The lit columns of a frame, first and last.
    auto lit = [](const std::vector<uint32_t>& frame) {
        int first = -1, last = -1;
        for(int x = 0; x < 72; x++)
            for(int y = 0; y < 16; y++)
                if((frame[size_t(y) * 72 + size_t(x)] & 0x00FFFFFFu) != 0) {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
        return std::pair{first, last};
    };
    ASSERT_GE(count(), 1);
    const std::vector<uint32_t> start = picture();
    ASSERT_EQ(start.size(), 72u * 16u);
    // Half a loop on (one second), the bar has moved right; at the end of
    // the loop it is back.
    host_kernel_clock_advance(1000);
    host_kernel_settle();
    const std::vector<uint32_t> middle = picture();
    const auto [first0, last0] = lit(start);
    const auto [first1, last1] = lit(middle);
    EXPECT_NE(start, middle);
    EXPECT_GE(first0, 0);
    EXPECT_GT(first1, first0 + 20) << first0 << "-" << last0 << " then " << first1 << "-" << last1;
    host_kernel_clock_advance(1000);
    host_kernel_settle();
    EXPECT_LT(lit(picture()).first, first1);
    call([&] {
        EXPECT_TRUE(lottie_service_task_override_slot(
            task, R"({ "wave_offset": {  "p": {   "a": 0,   "k": [     0.0,     0.2   ]}}})"));
        lottie_service_task_free(task);
    });
}

struct BadFile {
    const char* name;
    std::string json;
};
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}
class LottieRefused : public LottieTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(LottieRefused, SourceInfoAndStartAnswerFalse) {
    bool loaded = true;
    LottieServiceTask* task = task_for(GetParam().name, GetParam().json, &loaded);
    EXPECT_FALSE(loaded);
    call([&] {
        LottieServiceTaskInfo info = {-1, -1, 7};
        EXPECT_FALSE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_buf_size, 7u); // nothing copied
        EXPECT_FALSE(lottie_service_task_start(task));
        EXPECT_FALSE(
            lottie_service_task_override_slot(task, R"({"fill":{"p":{"a":0,"k":[0,0,1,1]}}})"));
    });
    host_kernel_clock_advance(100);
    host_kernel_settle();
    EXPECT_EQ(count(), 0);
    call([&] { lottie_service_task_free(task); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LottieRefused,
    ::testing::Values(BadFile{"NotJson", "{ this is not lottie"},
                      BadFile{"ZeroFrames", lottie_json(0, 30)},
                      BadFile{"ZeroRate", lottie_json(60, 0)},
                      // Buffers sized from the file stay within
                      // their bounds, far below the heap.
                      BadFile{"Canvas2400x2400", lottie_json(10, 10, 2400, 2400)},
                      BadFile{"CanvasOverTheBound", lottie_json(10, 10, 321, 160)},
                      BadFile{"FileOverTheBound",
                              std::string(LOTTIE_MAX_FILE_SIZE, ' ') + lottie_json(10, 10)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LottieTest, CanvasAtTheBoundIsTaken) {
    bool loaded = false;
    LottieServiceTask* task = task_for("canvas_bound", lottie_json(10, 10, 320, 160), &loaded);
    EXPECT_TRUE(loaded);
    call([&] { lottie_service_task_free(task); });
}

TEST_F(LottieTest, MissingFileIsRefused) {
    LottieServiceTask* task = nullptr;
    call([&] {
        task = lottie_service_task_alloc(service, on_frame, &frames);
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/lottie_test/none.json"));
        lottie_service_task_free(task);
    });
}

// A failed load after a good one leaves nothing of the old animation.
TEST_F(LottieTest, FailedReloadForgetsTheOldSource) {
    bool loaded = false;
    LottieServiceTask* task = task_for("reload", lottie_json(60, 30), &loaded);
    ASSERT_TRUE(loaded);
    storage_test::write_file("/ext/lottie_test/broken.json", "{");
    call([&] {
        EXPECT_TRUE(lottie_service_task_start(task));
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/lottie_test/broken.json"));
        LottieServiceTaskInfo info = {};
        EXPECT_FALSE(lottie_service_task_get_info(task, &info));
        EXPECT_FALSE(lottie_service_task_start(task));
    });
    EXPECT_FALSE(mivo_event_loop_timer_is_running(task->timer));
    const int before = count();
    host_kernel_clock_advance(500);
    host_kernel_settle();
    EXPECT_EQ(count(), before);
    call([&] { lottie_service_task_free(task); });
}

// Holds the service thread in the second frame's callback: waiting in the
// kernel, so the clock goes on while no update can run.
struct Stall {
    MivoSemaphore* release = mivo_semaphore_alloc(1, 0);
    std::atomic<int> calls{0};
    std::atomic<bool> holding{false};
    ~Stall() {
        mivo_semaphore_free(release);
    }
};
void on_frame_stalling(const uint32_t*, void* context) {
    auto* stall = static_cast<Stall*>(context);
    if(++stall->calls == 2) {
        stall->holding = true;
        mivo_semaphore_acquire(stall->release, MivoWaitForever);
    }
}

// A stall of several whole turns and a few frames more lands on the frame
// those few frames give, not merely somewhere in range.
TEST_F(LottieTest, LongStallWrapsByWholeTurns) {
    // 60 frames at 50 a second: a frame every 20 ms; past the last frame
    // (59) the frame number comes back by 59 frames a turn.
    storage_test::write_file("/ext/lottie_test/stall.json", lottie_json(60, 50));
    Stall stall;
    LottieServiceTask* task = nullptr;
    bool started = false;
    call([&] {
        task = lottie_service_task_alloc(service, on_frame_stalling, &stall);
        started = lottie_service_task_set_source(task, "/ext/lottie_test/stall.json") &&
                  lottie_service_task_start(task);
    });
    ASSERT_TRUE(started);
    for(int i = 0; i < 100 && !stall.holding; i++)
        host_kernel_clock_advance(1);
    ASSERT_TRUE(stall.holding);
    const float held_at = task->current_frame;
    constexpr uint32_t turns = 5;
    constexpr uint32_t frames_more = 7;
    constexpr uint32_t stall_ms = (turns * 59 + frames_more) * 20;
    // The stall is counted from the frame it holds: the second frame may
    // already have come while the start's thread was joined, and that join
    // moves the clock on until the thread is gone.
    const uint32_t stalled_for = mivo_get_tick() - task->last_frame_time;
    ASSERT_LT(stalled_for, stall_ms);
    host_kernel_clock_advance(stall_ms - stalled_for);
    EXPECT_EQ(stall.calls, 2);
    // Released from here, not from a thread of its own: joining that thread
    // moves the clock on, by a frame or more on a loaded machine.
    mivo_semaphore_release(stall.release);
    host_kernel_settle();
    EXPECT_EQ(stall.calls, 3);
    EXPECT_NEAR(task->current_frame, held_at + float(frames_more), 0.01f);
    call([&] { lottie_service_task_free(task); });
}

TEST_F(LottieTest, WidgetDropsFramesWhileTheGuiIsBusy) {
    storage_test::write_file("/ext/lottie_test/widget.json", lottie_json(1, 30));
    mivo_test::run_in_thread([] {
        lv_init();
        lv_display_t* display = lv_display_create(72, 16);
        lv_display_set_default(display);
        Widget* root = widget_alloc(lv_display_get_screen_active(display));
        // The GUI stays busy while the first frame arrives.
        lv_lock();
        LottieAnimation* animation = lottie_animation_alloc(root);
        EXPECT_TRUE(lottie_animation_set_source(animation, "/ext/lottie_test/widget.json"));
        EXPECT_EQ(animation->canvas_buf_size, 20u * 10u * 4u);
        EXPECT_TRUE(mivo_test::wait_until([animation] {
            return __atomic_load_n(&animation->frames_dropped, __ATOMIC_RELAXED) == 1;
        }));
        EXPECT_EQ(__atomic_load_n(&animation->frames_shown, __ATOMIC_RELAXED), 0u);
        lv_unlock();
        // Free: the next frame is copied in.
        EXPECT_TRUE(lottie_service_task_start(animation->lottie_task));
        EXPECT_TRUE(mivo_test::wait_until([animation] {
            return __atomic_load_n(&animation->frames_shown, __ATOMIC_RELAXED) == 1;
        }));
        lv_lock();
        uint32_t px = 0;
        std::memcpy(&px, animation->canvas_buf + (5 * 20 + 10) * 4, 4);
        EXPECT_EQ(px, 0xFFFF0000u);
        EXPECT_TRUE(
            lottie_animation_override_slot(animation, R"({"fill":{"p":{"a":0,"k":[0,1,0,1]}}})"));
        EXPECT_FALSE(lottie_animation_override_slot(animation,
                                                    R"({"wave_offset":{"p":{"a":0,"k":[0,0]}}})"));
        lottie_animation_free(animation);
        lv_unlock();
        lv_deinit();
        return 0;
    });
}

TEST(LottieDeathTest, NullArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    EXPECT_EXIT(lottie_service_task_start(nullptr), halts, "");
    EXPECT_EXIT(lottie_service_task_free(nullptr), halts, "");
    EXPECT_EXIT(lottie_service_task_alloc(nullptr, on_frame, nullptr), halts, "");
}

} // namespace
