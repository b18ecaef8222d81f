/**
 * @file gui_thread.h
 * The GUI service's entry on its thread "Gui", started once per process
 * over whatever records the test published before (displays, power, input
 * events, storage).
 *
 * Not a service thread: at the end of the test program its loop is stopped
 * and the thread joined, so that it does not render into LVGL objects while
 * they are destroyed at exit.
 */
#pragma once

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/record.h"
#include "core/thread.h"
#include "gui/gui.h"
#include "gui_i.h"
#include "mivo_core_test.h"

namespace mivo_test {

/** The thread "Gui" once gui_thread_start has started it. */
inline MivoThread*& gui_thread() {
    static MivoThread* thread = nullptr;
    return thread;
}

/** Starts the thread on the first call and returns the service once its
 *  record is published. */
inline Gui* gui_thread_start() {
    class StopAtExit : public testing::Environment {
      public:
        StopAtExit(Gui* gui, MivoThread* thread) : gui_(gui), thread_(thread) {}
        void TearDown() override {
            mivo_event_loop_stop(gui_->event_loop);
            join(thread_);
        }

      private:
        Gui* gui_;
        MivoThread* thread_;
    };
    static Gui* gui = [] {
        MivoThread* thread = mivo_thread_alloc_ex("Gui", 8192, gui_srv, nullptr);
        mivo_thread_start(thread);
        gui_thread() = thread;
        auto* started = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
        testing::AddGlobalTestEnvironment(new StopAtExit(started, thread));
        return started;
    }();
    return gui;
}

} // namespace mivo_test
