/*
 * Runs lv_init exactly once per process, inside a core runtime thread; concurrent callers wait for
 * it.
 */
#include "lvgl_addons_fixture.h"

#include <mutex>

namespace lvgl_addons_test {

void lvgl_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        mivo_test::run_in_thread([] {
            lv_init();
            return 0;
        });
    });
}

} // namespace lvgl_addons_test
