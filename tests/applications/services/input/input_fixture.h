// The input service on a thread of its own, with a subscriber that keeps
// every event it publishes together with the tick it came at.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "input_i.h"
#include "mivo_core_test.h"
#include "service_thread.h"
#include "wait_until.h"

namespace input_test {

struct Seen {
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint32_t tick;
};

/** Events as (key, type) pairs in a readable form. */
struct KeyType {
    InputKey key;
    InputType type;
    bool operator==(const KeyType&) const = default;
};

inline void PrintTo(const KeyType& e, std::ostream* os) {
    *os << input_get_key_name(e.key) << "/" << input_get_type_name(e.type);
}

/** Collects the events of a hub. While armed, the next event blocks the
 *  publisher (the service thread) until released, so that requests made
 *  meanwhile reach the service in one pass. */
class Collector {
  public:
    void attach(MivoPubSub* pubsub) {
        pubsub_ = pubsub;
        subscription_ = mivo_pubsub_subscribe(pubsub, on_event, this);
    }
    void detach() {
        if(subscription_ != nullptr)
            mivo_pubsub_unsubscribe(pubsub_, subscription_);
        subscription_ = nullptr;
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }
    std::vector<KeyType> key_types() {
        std::vector<KeyType> out;
        for(const Seen& s : seen())
            out.push_back({s.key, s.type});
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.clear();
    }
    /** Waits until `count` events have come, by default within the case's limit. */
    bool wait_count(size_t count, int timeout_ms = mivo_test::case_limit_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return seen_.size() >= count; });
    }

    void arm_gate() {
        std::lock_guard<std::mutex> guard(mutex_);
        gate_armed_ = true;
        gate_held_ = false;
        gate_open_ = false;
    }
    /** Waits until the publisher is held at the gate. */
    bool wait_gate_held(int timeout_ms = mivo_test::case_limit_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return gate_held_; });
    }
    void open_gate() {
        std::lock_guard<std::mutex> guard(mutex_);
        gate_open_ = true;
        changed_.notify_all();
    }

  private:
    static void on_event(void* message, void* context) {
        auto* self = static_cast<Collector*>(context);
        const auto* event = static_cast<const InputEvent*>(message);
        std::unique_lock<std::mutex> lock(self->mutex_);
        EXPECT_EQ(event->sequence_source, 0U);
        self->seen_.push_back({event->key, event->type, event->sequence_number, mivo_get_tick()});
        self->changed_.notify_all();
        if(self->gate_armed_) {
            self->gate_armed_ = false;
            self->gate_held_ = true;
            self->changed_.notify_all();
            self->changed_.wait(lock, [&] { return self->gate_open_; });
        }
    }

    MivoPubSub* pubsub_ = nullptr;
    MivoPubSubSubscription* subscription_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool gate_armed_ = false;
    bool gate_held_ = false;
    bool gate_open_ = false;
};

/** The service as its entry builds it, minus the intercom hook-up, on a
 *  thread that ends when the loop is stopped. */
class InputService {
  public:
    void start() {
        input_ = service_.start(
            {"InputSrv", 4096},
            [] {
                Input* input = input_alloc();
                input_publish_records(input);
                return input;
            },
            input_free);
        pubsub_ = static_cast<MivoPubSub*>(mivo_record_open(RECORD_INPUT_EVENTS));
        collector.attach(pubsub_);
    }

    void stop() {
        if(!service_.running())
            return;
        collector.detach();
        mivo_record_close(RECORD_INPUT_EVENTS);
        service_.stop();
        mivo_record_destroy(RECORD_INPUT);
        mivo_record_destroy(RECORD_INPUT_EVENTS);
    }

    Input* input() const {
        return input_;
    }

    /** The absolute state, asked from a MivoThread as a client would. */
    InputAbsoluteState absolute_state() const {
        InputAbsoluteState state = {};
        Input* input = input_;
        mivo_test::run_in_thread([&] {
            state = input_get_absolute_state(input);
            return 0;
        });
        return state;
    }

    Collector collector;

  private:
    mivo_test::ServiceThread<Input> service_;
    Input* input_ = nullptr;
    MivoPubSub* pubsub_ = nullptr;
};

} // namespace input_test
