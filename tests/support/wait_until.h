/**
 * @file wait_until.h
 * Waiting for a condition another thread or process brings about. A wait
 * has no time budget of its own: by default it lasts most of the case's own
 * limit, which CTest hands over in ORLUME_CASE_TIMEOUT (seconds), so a
 * loaded machine only makes it slower and only a broken piece reaches the
 * end, with time left to report it.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace mivo_test {

/** The limit of a wait that gives none: four fifths of the case's limit,
 *  the rest left to report the failure. A program run by hand has the
 *  plain build's 300 s. */
inline std::chrono::milliseconds case_wait_limit() {
    const char* given = std::getenv("ORLUME_CASE_TIMEOUT");
    const double seconds = given != nullptr ? std::strtod(given, nullptr) : 0.0;
    return std::chrono::milliseconds(
        static_cast<long long>((seconds > 0.0 ? seconds : 300.0) * 800.0));
}

/** The same limit, for waits that take a duration or a count of milliseconds. */
inline const std::chrono::milliseconds case_limit = case_wait_limit();
inline const int case_limit_ms = static_cast<int>(case_limit.count());

/** Polls `done` every millisecond until it holds; false when `limit` passed first. */
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = case_limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(!done()) {
        if(std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace mivo_test
