// The test tables: small applications with names chosen to show the lookup
// order, and two start-up hooks that wait for each other.
#include "loader_test_apps.h"

#include "applications.h"
#include "core/event_loop.h"
#include "core/thread.h"
#include "loader_test_hooks.h"

#include <cstring>

namespace loader_test {

namespace {

// One probe for each ProbeIndex value. App threads write them while a test reads them, so each
// probe carries its own mutex; probe() hands out a bare reference and takes no lock.
Probe probes[ProbeCount];

// Answers false for the exit signal only, which is the refusal; other signals count as handled.
// Both kinds are recorded, so a test can wait on changed for either.
bool refuser_signal(uint32_t signal, void* arg, void* context) {
    Probe* p = static_cast<Probe*>(context);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->last_signal = signal;
    p->last_signal_arg = arg;
    p->changed.notify_all();
    return signal != MivoSignalExit;
}

// Shared body of the test apps. The index picks the probe and the return code: row 4 records in
// probes[4] and returns 44.
int32_t run_probe(int index, void* context) {
    Probe& p = probes[index];
    {
        // A second start clears returned, so a waiter can't mistake the earlier run's end for this
        // one's.
        std::lock_guard<std::mutex> lock(p.mutex);
        p.starts++;
        p.returned = false;
        p.context = context;
        p.context_null = context == nullptr;
        // A non-null context must be a zero-terminated string. An empty string and a null pointer
        // give the same text here; context_null tells them apart.
        p.context_text = context ? static_cast<const char*>(context) : "";
        p.thread_name = mivo_thread_get_name(mivo_thread_get_current_id());
        p.appid = mivo_thread_get_appid(mivo_thread_get_current_id());
    }
    p.changed.notify_all();

    if(p.behaviour == Behaviour::Late)
        p.wait([&] { return p.gate_open; });
    // Running means: ready for signals.
    if(p.behaviour == Behaviour::Refuser) {
        MivoThread* self = mivo_thread_get_current();
        // Installed before set_running(), so a test that has seen running may signal at once and
        // reach the callback.
        mivo_thread_set_signal_callback(self, refuser_signal, &p);
        p.set_running();
        p.wait([&] { return p.gate_open; });
        mivo_thread_set_signal_callback(self, nullptr, nullptr);
    } else {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        p.set_running();
        mivo_event_loop_run(loop);
        mivo_event_loop_free(loop);
        if(p.behaviour == Behaviour::Slow)
            p.wait([&] { return p.gate_open; });
    }

    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.running = false;
        p.returned = true;
    }
    p.changed.notify_all();
    return return_code(index);
}

// A table row holds only a function pointer, so the index is baked into a separate instantiation
// for each row.
template <int N> int32_t entry(void* context) {
    return run_probe(N, context);
}

} // namespace

void Probe::set_running() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = true;
    }
    changed.notify_all();
}

void Probe::open_gate() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        gate_open = true;
    }
    changed.notify_all();
}

// Meant for a probe whose app isn't running, since it closes the gate again. Nobody is notified.
void Probe::reset(Behaviour b) {
    std::lock_guard<std::mutex> lock(mutex);
    behaviour = b;
    starts = 0;
    running = false;
    returned = false;
    gate_open = false;
    context_null = true;
    context = nullptr;
    context_text.clear();
    last_signal = 0;
    last_signal_arg = nullptr;
}

Probe& probe(int index) {
    return probes[index];
}

} // namespace loader_test

using loader_test::entry;

extern "C" {

const NorvaneInternalApplication NORVANE_SETTINGS_APPS[] = {
    {entry<loader_test::ProbeSharedSettings>, "Shared", "shared_settings", 4096, 0},
};
const size_t NORVANE_SETTINGS_APPS_COUNT = 1;

const NorvaneInternalApplication NORVANE_SYSTEM_APPS[] = {
    {entry<loader_test::ProbeSlow>, "Slow", "slow", 4096, 0},
    {entry<loader_test::ProbeRefuser>, "Refuser", "refuser", 4096, 0},
    {entry<loader_test::ProbeTwice>, "Twice", "twice", 4096, 0},
};
const size_t NORVANE_SYSTEM_APPS_COUNT = 3;

// The second string of each row collides with the first string of a row in another table: "dup" in
// NORVANE_APPS, "Twice" in NORVANE_SYSTEM_APPS.
const NorvaneInternalApplication NORVANE_DEBUG_APPS[] = {
    {entry<loader_test::ProbeDebugger>, "Debugger", "dup", 4096, 0},
    {entry<loader_test::ProbeOther>, "Other", "Twice", 4096, 0},
};
const size_t NORVANE_DEBUG_APPS_COUNT = 2;

const NorvaneInternalApplication NORVANE_APPS[] = {
    {entry<loader_test::ProbeVorn>, "Vorn", "vorn", 4096, 0},
    {entry<loader_test::ProbeSharedMain>, "Shared", "shared_main", 4096, 0},
    {entry<loader_test::ProbeDupMain>, "dup", "dup_main", 4096, 0},
};
const size_t NORVANE_APPS_COUNT = 3;

const NorvaneInternalOnStartHook NORVANE_ON_SYSTEM_START[] = {
    loader_test_hook_first,
    loader_test_hook_second,
};
const size_t NORVANE_ON_SYSTEM_START_COUNT = 2;

} // extern "C"
