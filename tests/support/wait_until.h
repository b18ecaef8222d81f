/**
 * @file wait_until.h
 * Waiting for a condition another thread brings about. The limit is no time
 * budget: it is there so that a broken piece fails instead of hanging. By
 * default it is most of the case's own limit, which CTest hands over in
 * ORLUME_CASE_TIMEOUT (seconds), so that a loaded machine is never the
 * reason a wait gives up; a program run by hand waits 10 s.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace mivo_test {

/** The limit of a wait that gives none: four fifths of the case's limit,
 *  the rest left to report the failure. */
inline std::chrono::milliseconds case_wait_limit() {
    const char* given = std::getenv("ORLUME_CASE_TIMEOUT");
    const double seconds = given != nullptr ? std::strtod(given, nullptr) : 0.0;
    if(seconds <= 0.0)
        return std::chrono::seconds(10);
    return std::chrono::milliseconds(static_cast<long long>(seconds * 800.0));
}

/** Polls `done` every millisecond until it holds; false when `limit` passed first. */
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = case_wait_limit()) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(!done()) {
        if(std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace mivo_test
