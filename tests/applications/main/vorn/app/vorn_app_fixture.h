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
#include "service_thread.h"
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
        // Its start-up reads the settings file: let the clock move until it is up.
        {
            mivo_test::ClockPump pump;
            app_thread_.start({"VornAppTest", 8192, "vorn"}, vorn_alloc, vorn_free);
        }
        advance_ms(100);
    }

    void stop_app() {
        if(app_thread_.running())
            app_thread_.stop();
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
        return scene_manager_get_current_scene_id(app_thread_.service()->scene_manager);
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

    mivo_test::ServiceThread<VornApp> app_thread_;
    uint32_t sequence_ = 0;
};

class CustomAppTest : public VornAppTest {
  protected:
    void start_custom() {
        {
            mivo_test::ClockPump pump;
            custom_.start({"CustomAppTest", 8192, "custom"}, custom_alloc, custom_free);
        }
        advance_ms(100);
    }
    void stop_custom() {
        custom_.stop();
    }
    uint32_t custom_scene() {
        return scene_manager_get_current_scene_id(custom_.service()->scene_manager);
    }
    mivo_test::ServiceThread<CustomApp> custom_;
};

} // namespace vorn_app_test
