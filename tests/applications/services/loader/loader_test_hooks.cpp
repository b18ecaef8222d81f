/*
 * Two start-up hooks share one body that proves they overlap. Each raises a counter and waits
 * until it reaches two, then stores its thread name, appid and whether it saw the other. Run one
 * after the other, the first would time out with saw_other false.
 */
#include "loader_test_hooks.h"
#include "wait_until.h"

#include "core/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace loader_test {
namespace {

// Never destroyed: a hook thread may still record its run while the process
// exits after a short test.
struct HookState {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<HookRun> runs;
};
HookState& state = *new HookState;
std::mutex& mutex = state.mutex;
std::condition_variable& changed = state.changed;
int& started = state.started;
std::vector<HookRun>& runs = state.runs;

void run_hook() {
    HookRun run;
    run.thread_name = mivo_thread_get_name(mivo_thread_get_current_id());
    run.appid = mivo_thread_get_appid(mivo_thread_get_current_id());
    std::unique_lock<std::mutex> lock(mutex);
    started++;
    changed.notify_all();
    // The wait gives up the mutex, which lets the other hook in to raise the counter.
    run.saw_other = changed.wait_for(lock, mivo_test::case_limit, [] { return started >= 2; });
    runs.push_back(run);
    changed.notify_all();
}

} // namespace

std::vector<HookRun> wait_hooks_done() {
    std::unique_lock<std::mutex> lock(mutex);
    // On a timeout the result simply holds fewer than two records.
    changed.wait_for(lock, mivo_test::case_limit, [] { return runs.size() >= 2; });
    return runs;
}

} // namespace loader_test

extern "C" void loader_test_hook_first(void) {
    loader_test::run_hook();
}

extern "C" void loader_test_hook_second(void) {
    loader_test::run_hook();
}
