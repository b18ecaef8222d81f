// A running "LoaderSrv" over the test tables, and a recorder of its events.
#pragma once

#include "loader_i.h"
#include "loader_test_apps.h"
#include "mivo_core_test.h"

#include <vector>

namespace loader_test {

/** Starts the core and LoaderSrv once per process; the loader record. */
Loader* start_loader();

/** Everything published on the loader hub while it lives; with each event
 *  the number of starts the Vorn probe had seen by then. */
class EventRecorder {
  public:
    struct Entry {
        LoaderEventType type;
        int vorn_starts;
        bool slow_returned;
    };

    explicit EventRecorder(Loader* loader);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<Entry> events() const;
    std::vector<LoaderEventType> types() const;
    /** Waits (bounded) until `count` events of `type` have arrived. */
    bool wait_for(LoaderEventType type, size_t count = 1) const;

  private:
    static void callback(void* message, void* context);
    Loader* loader_;
    MivoPubSubSubscription* subscription_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> events_;
};

} // namespace loader_test
