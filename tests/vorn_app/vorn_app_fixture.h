// The focus-timer application in a thread of its own over the services of
// vorn_app_fixture.cpp; keys go in through the input hub as the input
// service sends them, and the clock moves only when a test moves it.
#pragma once

#include "custom_i.h"
#include "vorn_i.h"

#include "core/pubsub.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorn_app_test {

extern MivoPubSub* input_hub;

/** Starts the services once per process. */
void start_board();
/** What the doubles recorded since the last call, in order. */
std::vector<std::string> take_outputs();

struct AppThread {
    std::atomic<VornApp*> app{nullptr};
    MivoThread* thread = nullptr;

    static int32_t body(void* context) {
        auto* self = static_cast<AppThread*>(context);
        VornApp* app = vorn_alloc();
        self->app.store(app);
        mivo_event_loop_run(app->event_loop);
        vorn_free(app);
        return 0;
    }
};

class VornAppTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        start_board();
    }
    void SetUp() override {
        take_outputs();
    }
    void TearDown() override {
        stop_app();
    }

    void write_settings(const std::string& mode, bool autostart) {
        storage_test::write_file(
            "/ext/apps_data/vorn/settings.json",
            R"({"version":0,"timer":{"mode":")" + mode +
                R"(","time":5,"work_time":5,"rest_time":5,"cycle_count":2,"enable_autostart":)" +
                (autostart ? "true" : "false") + R"(,"enable_demo_mode":true}})");
    }

    void start_app() {
        app_thread_.thread =
            mivo_thread_alloc_ex("VornAppTest", 8192, AppThread::body, &app_thread_);
        mivo_thread_set_appid(app_thread_.thread, "vorn");
        mivo_thread_start(app_thread_.thread);
        // Its start-up reads the settings file: let the clock move until it is up.
        {
            mivo_test::ClockPump pump;
            mivo_test::wait_until([this] { return app_thread_.app.load() != nullptr; });
        }
        ASSERT_NE(app_thread_.app.load(), nullptr) << "the application did not start";
        advance_ms(100);
    }

    void stop_app() {
        if(app_thread_.thread == nullptr)
            return;
        mivo_event_loop_stop(app_thread_.app.load()->event_loop);
        mivo_test::join(app_thread_.thread);
        mivo_thread_free(app_thread_.thread);
        app_thread_.thread = nullptr;
        app_thread_.app.store(nullptr);
    }

    void advance_ms(uint32_t ms) {
        host_kernel_clock_advance(ms);
    }

    void key(InputKey key, InputType type = InputTypeShort) {
        InputEvent event{key, type, 0, ++sequence_};
        mivo_pubsub_publish(input_hub, &event);
        advance_ms(20);
    }

    uint32_t scene() {
        return scene_manager_get_current_scene_id(app_thread_.app.load()->scene_manager);
    }

    /** Back out of the timer setup, whose exit saves the settings, and wait
     *  until the setup list is entered again: the save is done then. */
    void back_to_setup() {
        mivo_test::LogCapture log;
        key(InputKeyBack);
        const auto entered = [&] {
            const std::string text = log.text();
            const std::string line = "Scene Setup";
            for(size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                if(at + line.size() == text.size() ||
                   !std::isalpha(static_cast<unsigned char>(text[at + line.size()])))
                    return true;
            return false;
        };
        // The save goes through storage, which needs the clock to move.
        mivo_test::ClockPump pump;
        mivo_test::wait_until(entered);
        ASSERT_TRUE(entered()) << log.text();
    }

    AppThread app_thread_;
    uint32_t sequence_ = 0;
};

struct CustomThread {
    std::atomic<CustomApp*> app{nullptr};
    MivoThread* thread = nullptr;

    static int32_t body(void* context) {
        auto* self = static_cast<CustomThread*>(context);
        CustomApp* app = custom_alloc();
        self->app.store(app);
        mivo_event_loop_run(app->event_loop);
        custom_free(app);
        return 0;
    }
};

class CustomAppTest : public VornAppTest {
  protected:
    void start_custom() {
        custom_.thread = mivo_thread_alloc_ex("CustomAppTest", 8192, CustomThread::body, &custom_);
        mivo_thread_set_appid(custom_.thread, "custom");
        mivo_thread_start(custom_.thread);
        {
            mivo_test::ClockPump pump;
            mivo_test::wait_until([this] { return custom_.app.load() != nullptr; });
        }
        ASSERT_NE(custom_.app.load(), nullptr) << "the application did not start";
        advance_ms(100);
    }
    void stop_custom() {
        mivo_event_loop_stop(custom_.app.load()->event_loop);
        mivo_test::join(custom_.thread);
        mivo_thread_free(custom_.thread);
        custom_.thread = nullptr;
    }
    uint32_t custom_scene() {
        return scene_manager_get_current_scene_id(custom_.app.load()->scene_manager);
    }
    CustomThread custom_;
};

} // namespace vorn_app_test
