// Test environment for code that runs in event loops: the core started on
// the controllable clock, and a MivoThread that owns a loop and runs steps
// posted by the test.
#pragma once

#include "core/check.h"
#include "core/event_loop.h"
#include "core/init.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/thread.h"
#include "wait_until.h"

#include <host_kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loop_test {

/** Starts the core once per process, the clock stopped at start_tick. */
inline void env_start(uint32_t start_tick = 1000) {
    static bool started = false;
    if(started) {
        return;
    }
    started = true;
    host_kernel_clock_use_manual(start_tick);
    mivo_init();
    host_kernel_start_scheduler();
}

/** Lets every woken thread run until pred holds (within the case's limit). */
inline bool settle_until(const std::function<bool()>& pred) {
    return mivo_test::wait_until([&pred] {
        host_kernel_settle();
        return pred();
    });
}

/** Advances the clock one tick at a time. */
inline void advance(uint32_t ticks) {
    host_kernel_clock_advance(ticks);
    host_kernel_settle();
}

/** Thread-safe list of what callbacks saw, in order. */
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(entries_);
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

/** Entry with the tick at which it was made: "name@tick-offset". */
inline std::string at(const char* name, uint32_t origin) {
    return std::string(name) + "@" + std::to_string(mivo_get_tick() - origin);
}

/**
 * A MivoThread running body once. Unlike a plain host thread it is a kernel
 * task, so host_kernel_settle() waits for it.
 */
class Worker {
  public:
    explicit Worker(std::function<void()> body, const char* name = "Worker")
        : body_(std::move(body)) {
        thread_ = mivo_thread_alloc_ex(name, 16384, &Worker::entry, this);
        mivo_thread_start(thread_);
        host_kernel_settle();
    }
    ~Worker() {
        wait();
    }
    bool done() const {
        return done_.load();
    }
    /** Lets the clock stand and waits until body has returned. */
    void wait() {
        EXPECT_TRUE(settle_until([this] { return done_.load(); }));
    }

  private:
    static int32_t entry(void* context) {
        Worker* self = static_cast<Worker*>(context);
        self->body_();
        self->done_.store(true);
        return 0;
    }

    std::function<void()> body_;
    MivoThread* thread_ = nullptr;
    std::atomic<bool> done_{false};
};

/**
 * A MivoThread owning a loop. setup runs in the thread before the loop runs,
 * teardown after it returns (then the loop is freed). post() runs a step in
 * the loop's thread as the callback of a subscribed message queue.
 */
class LoopThread {
  public:
    using Step = std::function<void(MivoEventLoop*)>;

    explicit LoopThread(Step setup = {}, Step teardown = {})
        : setup_(std::move(setup)), teardown_(std::move(teardown)) {}

    void start(const char* name = "LoopTest") {
        posts_ = mivo_message_queue_alloc(4, sizeof(Step*));
        thread_ = mivo_thread_alloc_ex(name, 16384, &LoopThread::entry, this);
        mivo_thread_start(thread_);
        ASSERT_TRUE(settle_until([this] { return running_.load(); }));
    }

    /** Runs step in the loop thread and waits until it has returned. */
    void post(Step step) {
        Step* pointer = new Step(std::move(step));
        std::atomic<bool>* done = &post_done_;
        done->store(false);
        ASSERT_EQ(mivo_message_queue_put(posts_, &pointer, MivoWaitForever), MivoStatusOk);
        ASSERT_TRUE(settle_until([done] { return done->load(); }));
    }

    /** Posts step without waiting for it (for steps that block). */
    void post_async(Step step) {
        Step* pointer = new Step(std::move(step));
        post_done_.store(false);
        ASSERT_EQ(mivo_message_queue_put(posts_, &pointer, MivoWaitForever), MivoStatusOk);
    }

    bool post_finished() {
        return post_done_.load();
    }

    /** Stops the loop and waits until the thread's entry has returned. */
    void stop() {
        mivo_event_loop_stop(loop_);
        ASSERT_TRUE(settle_until([this] { return finished_.load(); }));
    }

    bool finished() {
        return finished_.load();
    }

    MivoEventLoop* loop() {
        return loop_;
    }
    MivoThread* thread() {
        return thread_;
    }

  private:
    static int32_t entry(void* context) {
        LoopThread* self = static_cast<LoopThread*>(context);
        self->loop_ = mivo_event_loop_alloc();
        mivo_event_loop_subscribe_message_queue(self->loop_, self->posts_, MivoEventLoopEventIn,
                                                &LoopThread::on_post, self);
        if(self->setup_) {
            self->setup_(self->loop_);
        }
        self->running_.store(true);
        mivo_event_loop_run(self->loop_);
        if(self->teardown_) {
            self->teardown_(self->loop_);
        }
        mivo_event_loop_unsubscribe(self->loop_, self->posts_);
        mivo_event_loop_free(self->loop_);
        self->finished_.store(true);
        return 0;
    }

    static void on_post(void* object, void* context) {
        LoopThread* self = static_cast<LoopThread*>(context);
        Step* step = nullptr;
        mivo_check(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &step, 0) ==
                   MivoStatusOk);
        (*step)(self->loop_);
        delete step;
        self->post_done_.store(true);
    }

    Step setup_;
    Step teardown_;
    MivoMessageQueue* posts_ = nullptr;
    MivoThread* thread_ = nullptr;
    MivoEventLoop* loop_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> post_done_{false};
};

} // namespace loop_test
