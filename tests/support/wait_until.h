/**
 * @file wait_until.h
 * Waiting for a condition another thread brings about. The limit is no time
 * budget: it is there so that a broken piece fails instead of hanging, and
 * is generous for a loaded machine.
 */
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mivo_test {

/** Polls `done` every millisecond until it holds; false when `limit` passed first. */
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(!done()) {
        if(std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace mivo_test
