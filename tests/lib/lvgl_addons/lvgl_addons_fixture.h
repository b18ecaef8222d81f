// LVGL started once per process on the core runtime's port.
#pragma once

#include "mivo_core_test.h"

#include "lvgl.h"

namespace lvgl_addons_test {

/** Starts the core and lv_init (once). */
void lvgl_start();

class LvglCoreTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        mivo_test::CoreTest::SetUp();
        lvgl_start();
    }
};

} // namespace lvgl_addons_test
