/*
 * Simulates the interrupt controller with one detached thread that picks the most urgent enabled
 * and pending line and runs its handler to the end before it looks again, so handlers do not nest.
 * All state sits behind one mutex of its own, apart from the model lock, and one condition
 * variable announces changes to the dispatcher and to the waiting functions. Lines may be enabled
 * or set pending early, but nothing is dispatched until mcu_nvic_set_vectors starts the thread.
 */
#include "mcu_nvic.h"

#include "mcu_board.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Nvic {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<bool, MCU_NVIC_LINES> enabled{};
    std::array<bool, MCU_NVIC_LINES> pending{};
    std::array<uint8_t, MCU_NVIC_LINES> priority{};
    std::vector<McuVector> vectors;
    McuInterruptRunner runner = nullptr;
    bool running_handler = false;
    int running_line = -1;
    uint32_t handled_waiters = 0; // threads in mcu_nvic_wait_handled
    bool thread_started = false;
};

// Never destroyed: the dispatcher thread outlives static destruction.
Nvic& nvic() {
    static auto* state = new Nvic;
    return *state;
}

int next_line(const Nvic& n) {
    int best = -1;
    for(uint32_t line = 0; line < MCU_NVIC_LINES; line++) {
        if(!n.enabled[line] || !n.pending[line])
            continue;
        if(best < 0 || n.priority[line] < n.priority[best])
            best = static_cast<int>(line);
    }
    return best;
}

void dispatcher() {
    auto& n = nvic();
    std::unique_lock<std::mutex> guard(n.mutex);
    for(;;) {
        int line = -1;
        n.changed.wait(guard, [&] {
            line = next_line(n);
            return line >= 0;
        });
        // Cleared before the handler runs, so an event raised meanwhile is kept and runs the
        // handler again.
        n.pending[line] = false;
        const uint32_t exception = 16U + static_cast<uint32_t>(line);
        McuVector vector = exception < n.vectors.size() ? n.vectors[exception] : nullptr;
        McuInterruptRunner runner = n.runner;
        n.running_handler = true;
        n.running_line = line;
        // The mutex is not recursive, and handlers may call the mcu_nvic functions, so it must be
        // free while they run.
        guard.unlock();
        if(vector != nullptr) {
            if(runner != nullptr) {
                runner(exception, vector);
            } else {
                vector();
            }
        }
        guard.lock();
        n.running_handler = false;
        n.running_line = -1;
        n.changed.notify_all();
    }
}

// Call with the mutex held: it guards thread_started, and the new thread blocks on it until the
// caller lets go.
void start_dispatcher(Nvic& n) {
    if(n.thread_started)
        return;
    n.thread_started = true;
    std::thread(dispatcher).detach();
}

bool valid(uint32_t line) {
    return line < MCU_NVIC_LINES;
}

} // namespace

void mcu_nvic_set_vectors(const McuVector* table, uint32_t count, McuInterruptRunner runner) {
    {
        auto& n = nvic();
        std::lock_guard<std::mutex> guard(n.mutex);
        n.vectors.assign(table, table + count);
        n.runner = runner;
        start_dispatcher(n);
        n.changed.notify_all();
    }
    // The firmware runs from here on.
    mcu_board_started();
}

void mcu_nvic_enable(uint32_t line) {
    if(!valid(line))
        return;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    n.enabled[line] = true;
    n.changed.notify_all();
}

// The pending mark stays, so the event is taken once the line is enabled again. A handler already
// running is not stopped.
void mcu_nvic_disable(uint32_t line) {
    if(!valid(line))
        return;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    n.enabled[line] = false;
}

bool mcu_nvic_is_enabled(uint32_t line) {
    if(!valid(line))
        return false;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    return n.enabled[line];
}

void mcu_nvic_set_priority(uint32_t line, uint8_t priority) {
    if(!valid(line))
        return;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    // Only four bits are kept: 0x1F is stored as 0x0F.
    n.priority[line] = priority & 0x0FU;
}

uint8_t mcu_nvic_get_priority(uint32_t line) {
    if(!valid(line))
        return 0;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    return n.priority[line];
}

void mcu_nvic_set_pending(uint32_t line) {
    if(!valid(line))
        return;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    n.pending[line] = true;
    n.changed.notify_all();
}

void mcu_nvic_clear_pending(uint32_t line) {
    if(!valid(line))
        return;
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    n.pending[line] = false;
}

// Pending lines that are disabled do not count as work. A handler must not call this, as it would
// wait for its own end.
void mcu_nvic_wait_idle(void) {
    auto& n = nvic();
    std::unique_lock<std::mutex> guard(n.mutex);
    n.changed.wait(guard,
                   [&] { return !n.running_handler && (n.vectors.empty() || next_line(n) < 0); });
}

void mcu_nvic_wait_handled(uint32_t line) {
    if(!valid(line))
        return;
    auto& n = nvic();
    std::unique_lock<std::mutex> guard(n.mutex);
    // A line that is off, or has no handler, is never taken: the event is
    // lost as on the device.
    n.handled_waiters++;
    n.changed.wait(guard, [&] {
        const bool taken = n.enabled[line] && !n.vectors.empty();
        // The pending mark drops before the handler starts, so the running line must be checked
        // too.
        return !(taken && n.pending[line]) && n.running_line != static_cast<int>(line);
    });
    n.handled_waiters--;
}

uint32_t mcu_nvic_handled_waiters(void) {
    auto& n = nvic();
    std::lock_guard<std::mutex> guard(n.mutex);
    return n.handled_waiters;
}
