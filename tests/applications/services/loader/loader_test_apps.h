// Test applications for the loader's tables: each records what it saw.
#pragma once

#include "loader/loader.h"
#include "wait_until.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace loader_test {

enum class Behaviour {
    Normal,  // event loop until the exit signal
    Slow,    // like Normal, then waits for its gate before returning
    Refuser, // refuses the exit signal, takes custom signals, waits for its gate
    Late,    // waits for its gate before it has a signal handler, then like Normal
};

struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    Behaviour behaviour = Behaviour::Normal;
    int starts = 0;
    bool running = false;
    bool returned = false;
    bool gate_open = false;
    bool context_null = true;
    const void* context = nullptr;
    std::string context_text;
    std::string thread_name;
    std::string appid;
    uint32_t last_signal = 0;
    void* last_signal_arg = nullptr;

    /** Waits (bounded) until pred holds under the lock. */
    template <typename Pred> bool wait(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, mivo_test::case_limit, pred);
    }
    void open_gate();
    void set_running();
    void reset(Behaviour b);
};

/** Probes by row: index of the entry function. */
Probe& probe(int index);

/** Return code of the probe app with this index. */
constexpr int32_t return_code(int index) {
    return 40 + index;
}

/** Indices of the probes behind the tables' rows. */
enum ProbeIndex {
    ProbeSharedSettings = 0,
    ProbeSlow = 1,
    ProbeRefuser = 2,
    ProbeTwice = 3,
    ProbeVorn = 4,
    ProbeSharedMain = 5,
    ProbeDupMain = 6,
    ProbeDebugger = 7,
    ProbeOther = 8,
    ProbeCount = 9,
};

} // namespace loader_test
