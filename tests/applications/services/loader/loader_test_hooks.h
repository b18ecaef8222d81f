// Start-up hooks of the test tables: each records where it ran and waits
// until the other has started too, so they only finish when run side by side.
#pragma once

#include <string>
#include <vector>

extern "C" void loader_test_hook_first(void);
extern "C" void loader_test_hook_second(void);

namespace loader_test {

struct HookRun {
    std::string thread_name;
    std::string appid;
    bool saw_other = false;
};

/** Waits (bounded) until both hooks have returned; their records. */
std::vector<HookRun> wait_hooks_done();

} // namespace loader_test
