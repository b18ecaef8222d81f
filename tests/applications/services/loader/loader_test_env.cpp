/*
 * Starts the loader over the test tables and keeps a time-ordered list of the events it publishes.
 * The recorder's callback stamps each event with the state of two probes at that moment, so a test
 * can tell whether an app had started or returned before the event went out. Tests block in
 * wait_for() and then read copies through events() or types(). The recorder must be destroyed
 * while the loader is still there, because its destructor unsubscribes from the loader's hub.
 */
#include "loader_test_env.h"
#include "wait_until.h"

#include "core/record.h"
#include "loader_thread.h"

#include <algorithm>
#include <chrono>

namespace loader_test {

Loader* start_loader() {
    mivo_test::core_start();
    return mivo_test::loader_thread_start();
}

EventRecorder::EventRecorder(Loader* loader) : loader_(loader) {
    subscription_ = mivo_pubsub_subscribe(loader_get_pubsub(loader), callback, this);
}

EventRecorder::~EventRecorder() {
    mivo_pubsub_unsubscribe(loader_get_pubsub(loader_), subscription_);
}

void EventRecorder::callback(void* message, void* context) {
    auto* self = static_cast<EventRecorder*>(context);
    const auto* event = static_cast<const LoaderEvent*>(message);
    Entry entry{event->type, 0, false};
    {
        // The three mutexes are taken one after another, never nested, so this callback can't
        // deadlock with an app thread that holds its probe.
        Probe& vorn = probe(ProbeVorn);
        std::lock_guard<std::mutex> lock(vorn.mutex);
        entry.vorn_starts = vorn.starts;
    }
    {
        Probe& slow = probe(ProbeSlow);
        std::lock_guard<std::mutex> lock(slow.mutex);
        entry.slow_returned = slow.returned;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(entry);
    self->changed_.notify_all();
}

std::vector<EventRecorder::Entry> EventRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<LoaderEventType> EventRecorder::types() const {
    std::vector<LoaderEventType> out;
    for(const Entry& e : events())
        out.push_back(e.type);
    return out;
}

// Counts from the recorder's construction, so events that came before the call satisfy it at once.
bool EventRecorder::wait_for(LoaderEventType type, size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, mivo_test::case_limit, [&] {
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [&](const Entry& e) { return e.type == type; })) >=
               count;
    });
}

} // namespace loader_test
