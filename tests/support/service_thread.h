/**
 * @file service_thread.h
 * A service run by a test the way its entry runs it: built on its own
 * MivoThread, its event loop run there, freed there when the loop returns.
 *
 *   mivo_test::ServiceThread<Audio> audio;
 *   Audio* service = audio.start({"AudioSrv", 8192, "audio"}, audio_alloc, audio_free);
 *   ...
 *   audio.stop();
 *
 * start returns once the service is built, so its records exist. The
 * service type needs an `event_loop` member.
 *
 * With `holdable` set, hold() keeps the loop inside a callback of its own
 * until release(), so a test looks at what was queued to the service before
 * the loop takes it, however slow the machine is.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "core/core.h"
#include "mivo_core_test.h"
#include "wait_until.h"

namespace mivo_test {

/** The thread a service runs on. */
struct ServiceThreadOptions {
    const char* name;
    uint32_t stack_size;
    const char* appid = nullptr; /**< or null: the thread's default */
    bool holdable = false;       /**< hold() and release() may be used */
};

template <typename Service> class ServiceThread {
  public:
    /** Builds the service on its thread (and whatever its entry does before the loop). */
    using Alloc = std::function<Service*()>;
    /** Runs on its thread once the loop returned; empty: the service is kept. */
    using Free = std::function<void(Service*)>;

    ServiceThread() = default;
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    /** Starts the thread and waits until the service is built. */
    Service* start(const ServiceThreadOptions& options, Alloc alloc, Free free = {}) {
        alloc_ = std::move(alloc);
        free_ = std::move(free);
        holdable_ = options.holdable;
        std::promise<Service*> started;
        auto future = started.get_future();
        started_ = &started;
        thread_ = mivo_thread_alloc_ex(options.name, options.stack_size, body, this);
        if(options.appid != nullptr)
            mivo_thread_set_appid(thread_, options.appid);
        mivo_thread_start(thread_);
        service_ = future.get();
        return service_;
    }

    /** Stops the loop, then as join. */
    void stop() {
        mivo_event_loop_stop(service_->event_loop);
        join();
    }

    /** Waits until the thread ended (its loop stopped by the caller) and frees it. */
    void join() {
        mivo_test::join(thread_);
        mivo_thread_free(thread_);
        thread_ = nullptr;
        service_ = nullptr;
    }

    /** Waits until the loop sits in the hold callback; false when it did
     *  not get there within the case's limit. */
    bool hold() {
        mivo_semaphore_release(hold_request_);
        return mivo_test::wait_until([this] { return held_.load(); });
    }

    /** Lets the loop go on after hold(). */
    void release() {
        mivo_semaphore_release(hold_release_);
        while(held_.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    bool running() const {
        return thread_ != nullptr;
    }

    Service* service() const {
        return service_;
    }

    MivoThread* thread() const {
        return thread_;
    }

  private:
    static int32_t body(void* context) {
        auto* self = static_cast<ServiceThread*>(context);
        Service* service = self->alloc_();
        if(self->holdable_) {
            self->hold_request_ = mivo_semaphore_alloc(1, 0);
            self->hold_release_ = mivo_semaphore_alloc(1, 0);
            mivo_event_loop_subscribe_semaphore(service->event_loop, self->hold_request_,
                                                MivoEventLoopEventIn, hold_callback, self);
        }
        // The promise lives in start's frame: not touched after this.
        self->started_->set_value(service);
        mivo_event_loop_run(service->event_loop);
        if(self->holdable_) {
            mivo_event_loop_unsubscribe(service->event_loop, self->hold_request_);
            mivo_semaphore_free(self->hold_request_);
            mivo_semaphore_free(self->hold_release_);
            self->hold_request_ = nullptr;
            self->hold_release_ = nullptr;
        }
        if(self->free_)
            self->free_(service);
        return 0;
    }

    static void hold_callback(void* object, void* context) {
        auto* self = static_cast<ServiceThread*>(context);
        if(mivo_semaphore_acquire(static_cast<MivoSemaphore*>(object), 0) != MivoStatusOk)
            return;
        self->held_.store(true);
        // Blocked in the kernel, so the clock's settle counts the loop as idle.
        mivo_semaphore_acquire(self->hold_release_, MivoWaitForever);
        self->held_.store(false);
    }

    Alloc alloc_;
    Free free_;
    bool holdable_ = false;
    MivoSemaphore* hold_request_ = nullptr;
    MivoSemaphore* hold_release_ = nullptr;
    std::atomic<bool> held_{false};
    std::promise<Service*>* started_ = nullptr;
    MivoThread* thread_ = nullptr;
    Service* service_ = nullptr;
};

} // namespace mivo_test
