// The service call: a caller's message goes to a service with a fresh lock,
// and the caller comes back only once the service has unlocked it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "core/api_call.h"
#include "core/core.h"
#include "core/memmgr.h"
#include "mivo_core_test.h"
#include "wait_until.h"

namespace {

constexpr int halt_code = MIVO_HOST_HALT_EXIT_CODE;

struct Request {
    MivoApiLock lock;
    uint32_t* answer;
};

class ApiCallTest : public mivo_test::CoreTest {};

// Runs `call` on a caller thread of its own, the test thread playing the
// service; `returned` tells whether the call came back.
class Caller {
  public:
    explicit Caller(std::function<void()> call) : call_(std::move(call)) {
        thread_ = mivo_thread_alloc_ex(
            "Caller", 4096,
            [](void* raw) -> int32_t {
                auto* self = static_cast<Caller*>(raw);
                self->call_();
                self->returned_.store(true);
                return 0;
            },
            this);
        mivo_thread_start(thread_);
    }
    ~Caller() {
        mivo_thread_join(thread_);
        mivo_thread_free(thread_);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    bool returned() const {
        return returned_.load();
    }

  private:
    std::function<void()> call_;
    MivoThread* thread_;
    std::atomic<bool> returned_{false};
};

struct CallForm {
    const char* name;
    size_t item_size; // of what the queue carries
    // The call as the caller makes it, answering into *answer.
    std::function<void(MivoMessageQueue*, uint32_t*)> call;
    // The service's side: takes the message off the queue.
    std::function<Request*(MivoMessageQueue*, Request&)> take;
};

Request* take_message(MivoMessageQueue* queue, Request& copy) {
    EXPECT_EQ(mivo_message_queue_get(queue, &copy, MivoWaitForever), MivoStatusOk);
    return &copy;
}

Request* take_pointer(MivoMessageQueue* queue, Request&) {
    Request* request = nullptr;
    EXPECT_EQ(mivo_message_queue_get(queue, &request, MivoWaitForever), MivoStatusOk);
    return request;
}

// Each form of the call waits through the service's work and finds the
// answer written when it returns.
TEST_F(ApiCallTest, CallerWaitsForTheAnswer) {
    const std::vector<CallForm> forms = {
        {"message on the queue", sizeof(Request),
         [](MivoMessageQueue* queue, uint32_t* answer) {
             Request request = {nullptr, answer};
             mivo::api_call(queue, request, request.lock);
         },
         take_message},
        {"pointer on the queue", sizeof(Request*),
         [](MivoMessageQueue* queue, uint32_t* answer) {
             Request request = {nullptr, answer};
             Request* pointer = &request;
             mivo::api_call(queue, pointer, request.lock);
         },
         take_pointer},
        {"own delivery", sizeof(Request),
         [](MivoMessageQueue* queue, uint32_t* answer) {
             Request request = {nullptr, answer};
             EXPECT_TRUE(mivo::api_call(request.lock, [&] {
                 return mivo_message_queue_put(queue, &request, MivoWaitForever) == MivoStatusOk;
             }));
         },
         take_message},
        {"post with a lock", sizeof(Request),
         [](MivoMessageQueue* queue, uint32_t* answer) {
             Request request = {api_lock_alloc_locked(), answer};
             mivo::api_post(queue, request, request.lock);
         },
         take_message},
    };
    for(const auto& form : forms) {
        SCOPED_TRACE(form.name);
        MivoMessageQueue* queue =
            mivo_message_queue_alloc(1, static_cast<uint32_t>(form.item_size));
        uint32_t answer = 0;
        std::atomic<uint32_t> seen{0};
        {
            Caller caller([&] {
                form.call(queue, &answer);
                seen.store(answer);
            });
            Request copy = {};
            Request* request = form.take(queue, copy);
            ASSERT_NE(request->lock, nullptr);
            // Taken but not answered: the caller is still inside the call.
            EXPECT_FALSE(caller.returned());
            *request->answer = 42;
            api_lock_unlock(request->lock);
        }
        EXPECT_EQ(seen.load(), 42u);
        mivo_message_queue_free(queue);
    }
}

// A message without a lock is left to the service: the post returns at once.
TEST_F(ApiCallTest, PostWithoutLockDoesNotWait) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(Request));
    uint32_t answer = 0;
    const Request request = {nullptr, &answer};
    mivo::api_post(queue, request, request.lock);
    Request taken = {};
    ASSERT_EQ(mivo_message_queue_get(queue, &taken, 0), MivoStatusOk);
    EXPECT_EQ(taken.lock, nullptr);
    EXPECT_EQ(taken.answer, &answer);
    mivo_message_queue_free(queue);
}

// A service that takes no more messages: the call returns false at once and
// its lock is given back, nothing left on the caller's account.
TEST_F(ApiCallTest, ServiceGoneReturnsWithoutWaiting) {
    EXPECT_EQ(mivo_test::run_in_thread([] {
                  const MivoThreadId self = mivo_thread_get_current_id();
                  memmgr_heap_enable_thread_trace(self);
                  Request request = {nullptr, nullptr};
                  bool posted = true;
                  const bool answered = mivo::api_call(request.lock, [&] {
                      posted = request.lock != nullptr;
                      return false;
                  });
                  const size_t left = memmgr_heap_get_thread_memory(self);
                  memmgr_heap_disable_thread_trace(self);
                  EXPECT_TRUE(posted);
                  EXPECT_FALSE(answered);
                  EXPECT_EQ(left, 0u);
                  return 0;
              }),
              0);
}

// A service that ends lets the callers still queued go by unlocking what it
// finds; the call then returns with no answer written.
TEST_F(ApiCallTest, ServiceEndingReleasesQueuedCallers) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(2, sizeof(Request));
    uint32_t first = 0, second = 0;
    {
        Caller a([&] {
            Request request = {nullptr, &first};
            mivo::api_call(queue, request, request.lock);
        });
        Caller b([&] {
            Request request = {nullptr, &second};
            mivo::api_call(queue, request, request.lock);
        });
        ASSERT_TRUE(
            mivo_test::wait_until([&] { return mivo_message_queue_get_count(queue) == 2; }));
        Request left = {};
        while(mivo_message_queue_get(queue, &left, 0) == MivoStatusOk)
            api_lock_unlock(left.lock);
    }
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
    mivo_message_queue_free(queue);
}

struct HaltCase {
    const char* name;
    std::function<void()> action;
};

// The queue must be made for what is put on it: a message of another size
// would be cut or read past its end.
TEST_F(ApiCallTest, MisuseHalts) {
    const std::vector<HaltCase> cases = {
        {"message larger than the queue's",
         [] {
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, sizeof(uint32_t));
             Request request = {nullptr, nullptr};
             mivo::api_call(queue, request, request.lock);
         }},
        {"pointer on a queue of messages",
         [] {
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, 2 * sizeof(Request));
             Request request = {nullptr, nullptr};
             Request* pointer = &request;
             mivo::api_call(queue, pointer, request.lock);
         }},
        {"post to no queue",
         [] {
             const Request request = {nullptr, nullptr};
             mivo::api_post(static_cast<MivoMessageQueue*>(nullptr), request, request.lock);
         }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.action(), ::testing::ExitedWithCode(halt_code), "mivo_check failed");
    }
}

} // namespace
