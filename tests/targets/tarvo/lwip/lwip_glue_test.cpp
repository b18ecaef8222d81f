// The IP stack's operating-system layer over the core, the start-up hook
// and the core-lock check.
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip_glue.h"
#include "network.h"

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/thread.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

namespace {

constexpr int halt_code = MIVO_HOST_HALT_EXIT_CODE;

class LwipGlue : public mivo_test::CoreTest {};

// Starts the stack once per process, as the loader's hook thread would.
void start_network() {
    // Keeps cases that share a process from starting the stack twice. A plain bool, so two threads
    // must not call this at once.
    static bool started = false;
    if(started)
        return;
    started = true;
    mivo_test::run_in_thread(
        [] {
            network_on_system_start();
            return 0;
        },
        "Hook thread");
}

// The first check needs a process in which no earlier case called start_network. The second comes
// right after the hook returns, so the hook has to publish the record before it returns.
TEST_F(LwipGlue, HookPublishesNetworkOnceTheWorkerRuns) {
    EXPECT_FALSE(mivo_record_exists(RECORD_NETWORK));
    start_network();
    EXPECT_TRUE(mivo_record_exists(RECORD_NETWORK));
}

// tcpip_callback takes a plain function pointer, so the lambda captures nothing and reaches `seen`
// through its context. `seen` lives on this stack, so the case must not leave before the callback
// has released `done`.
TEST_F(LwipGlue, QueuedFunctionsRunOnTheWorkerUnderTheCoreLock) {
    start_network();
    struct Seen {
        std::string thread;
        bool locked = false;
        // Starts at zero, so the acquire below blocks until the callback has filled in the other
        // two fields.
        MivoSemaphore* done = mivo_semaphore_alloc(1, 0);
    } seen;
    ASSERT_EQ(tcpip_callback(
                  [](void* context) {
                      auto* s = static_cast<Seen*>(context);
                      s->thread = mivo_thread_get_name(mivo_thread_get_current_id());
                      // Comparing the owner with the running thread shows that the worker itself
                      // holds the lock, not just that somebody does.
                      s->locked =
                          mivo_mutex_get_owner(lock_tcpip_core.mut) == mivo_thread_get_current_id();
                      // A raw-API call is allowed here.
                      tcp_abort(tcp_new());
                      mivo_semaphore_release(s->done);
                  },
                  &seen),
              ERR_OK);
    mivo_test::run_in_thread(
        [&] { return mivo_semaphore_acquire(seen.done, MivoWaitForever) == MivoStatusOk ? 0 : 1; });
    EXPECT_EQ(seen.thread, "LwipWorker");
    EXPECT_TRUE(seen.locked);
    mivo_semaphore_free(seen.done);
}

// The counterpart of the first MisuseHalts case: the same tcp_new, made legal by the lock.
TEST_F(LwipGlue, RawCallsUnderLockTcpipCoreAreAllowed) {
    start_network();
    EXPECT_EQ(mivo_test::run_in_thread([] {
                  LOCK_TCPIP_CORE();
                  tcp_pcb* pcb = tcp_new();
                  // Noted before the abort, which gives the pcb back to the stack.
                  const bool made = pcb != nullptr;
                  tcp_abort(pcb);
                  UNLOCK_TCPIP_CORE();
                  return made ? 0 : 1;
              }),
              0);
}

// Each failed step returns its own number, so the value in the failure message tells which step
// broke.
TEST_F(LwipGlue, NetconnSemaphoreIsPerThreadAndMadeOnce) {
    EXPECT_EQ(mivo_test::run_in_thread([] {
                  if(sys_arch_netconn_sem_get() != nullptr)
                      return 1; // a thread without the set-up has none
                  // The count is compared with this starting value, not with zero, as other
                  // threads may have semaphores. From 3 it must read 4 after both set-ups, proving
                  // the second made nothing, and 3 again after the clean-up.
                  const uint32_t before = lwip_glue_get_stats().sem.used;
                  network_init_current_thread();
                  sys_sem_t* first = sys_arch_netconn_sem_get();
                  network_init_current_thread();
                  if(first == nullptr || sys_arch_netconn_sem_get() != first)
                      return 2;
                  if(lwip_glue_get_stats().sem.used != before + 1)
                      return 3;
                  // Run while this thread still has its semaphore, to show that another thread
                  // does not see it.
                  const int other = mivo_test::run_in_thread(
                      [] { return sys_arch_netconn_sem_get() == nullptr ? 0 : 1; }, "Other");
                  if(other != 0)
                      return 4;
                  network_deinit_current_thread();
                  if(sys_arch_netconn_sem_get() != nullptr ||
                     lwip_glue_get_stats().sem.used != before)
                      return 5;
                  network_deinit_current_thread(); // nothing left to free
                  return 0;
              }),
              0);
}

TEST_F(LwipGlue, TimedWaitsReportTheTimeoutValue) {
    EXPECT_EQ(mivo_test::run_in_thread([] {
                  sys_mbox_t mbox{};
                  sys_mbox_new(&mbox, 2);
                  // Starts non-null, so a null afterwards proves that the failed fetch cleared it;
                  // it is set again below for the same reason.
                  void* msg = &mbox;
                  if(sys_arch_mbox_fetch(&mbox, &msg, 5) != SYS_ARCH_TIMEOUT || msg != nullptr)
                      return 1;
                  msg = &mbox;
                  if(sys_arch_mbox_tryfetch(&mbox, &msg) != SYS_MBOX_EMPTY || msg != nullptr)
                      return 2;
                  // The mailbox holds two messages: a and b fill it, so c must be refused with
                  // ERR_MEM and counted as one error.
                  int a = 1, b = 2, c = 3;
                  sys_mbox_post(&mbox, &a);
                  if(sys_mbox_trypost(&mbox, &b) != ERR_OK)
                      return 3;
                  const uint32_t errors = lwip_glue_get_stats().mbox.err;
                  if(sys_mbox_trypost(&mbox, &c) != ERR_MEM ||
                     lwip_glue_get_stats().mbox.err != errors + 1)
                      return 4;
                  // A timeout of 0 waits without limit in lwIP. The message is already there, yet
                  // the expected result is 1, whereas a successful tryfetch gives 0.
                  if(sys_arch_mbox_fetch(&mbox, &msg, 0) != 1 || msg != &a)
                      return 5;
                  if(sys_arch_mbox_tryfetch(&mbox, &msg) != 0 || msg != &b)
                      return 6;
                  // Both messages have been taken, so this wait runs out after its 1 ms.
                  sys_arch_mbox_fetch(&mbox, nullptr, 1); // no slot: a scratch one
                  sys_mbox_free(&mbox);

                  sys_sem_t sem{};
                  sys_sem_new(&sem, 0);
                  if(sys_arch_sem_wait(&sem, 5) != SYS_ARCH_TIMEOUT)
                      return 7;
                  // Signalled before the wait: the semaphore keeps the count, so the wait succeeds
                  // instead of timing out.
                  sys_sem_signal(&sem);
                  if(sys_arch_sem_wait(&sem, 5) != 1)
                      return 8;
                  sys_sem_signal(&sem);
                  if(sys_arch_sem_wait(&sem, 0) != 1)
                      return 9;
                  sys_sem_free(&sem);
                  // Freeing has to clear the handle as well, or the semaphore would still look
                  // valid to its owner.
                  return sem.sem == nullptr ? 0 : 10;
              }),
              0);
}

// A lock that is not recursive would block this thread on its second protect. sys_init halts when
// called twice, as MisuseHalts checks, so this case needs a process where it has not run yet.
TEST_F(LwipGlue, ProtectionIsRecursive) {
    EXPECT_EQ(mivo_test::run_in_thread([] {
                  sys_init();
                  const sys_prot_t outer = sys_arch_protect();
                  const sys_prot_t inner = sys_arch_protect();
                  sys_arch_unprotect(inner);
                  sys_arch_unprotect(outer);
                  // Both levels return 1: the value does not count the nesting depth.
                  return outer == 1 && inner == 1 ? 0 : 1;
              }),
              0);
}

TEST_F(LwipGlue, ThreadsRunTheFunctionWithItsArgument) {
    // Static because the thread function cannot capture, and because the thread may still be
    // returning from the release when the case ends.
    static std::atomic<int> seen{0};
    static MivoSemaphore* done = mivo_semaphore_alloc(1, 0);
    static int value = 42;
    sys_thread_new(
        "LwipTest",
        [](void* arg) {
            // Stored before the release, so the value is in place once the acquire below succeeds.
            seen = *static_cast<int*>(arg);
            mivo_semaphore_release(done);
        },
        &value, 4096, 99);
    mivo_test::run_in_thread(
        [] { return mivo_semaphore_acquire(done, MivoWaitForever) == MivoStatusOk ? 0 : 1; });
    EXPECT_EQ(seen.load(), 42);
}

struct LogCase {
    const char* name;
    const char* message;
    const char* logged; // null: no line
};

void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

class LwipGlueLog : public mivo_test::CoreTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LwipGlueLog, TrimsLineEndsAndDropsEmptyMessages) {
    const LogCase& c = GetParam();
    // The glue logs at debug level; with a higher threshold even the cases that expect a line
    // would see none.
    mivo_log_set_level(MivoLogLevelDebug);
    mivo_test::LogCapture log;
    mivo_test::run_in_thread([&] {
        // Passed as an argument, so a percent sign in a message would not be read as a format.
        lwip_glue_log("%s", c.message);
        return 0;
    });
    if(c.logged == nullptr) {
        EXPECT_EQ(log.calls(), 0U) << log.text();
    } else {
        // The closing \r\n is part of the search, so a line end left on the message would break
        // the match: "a\nb\n" has to come out as "a\nb\r\n", its inner break kept.
        EXPECT_NE(log.text().find(std::string("[D][LwipGlue] \033[0m") + c.logged + "\r\n"),
                  std::string::npos)
            << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LwipGlueLog,
    ::testing::Values(LogCase{"only_line_ends", "\r\n\n\r", nullptr}, LogCase{"empty", "", nullptr},
                      LogCase{"both_ends", "\r\ntcp_input: bad\r\n", "tcp_input: bad"},
                      LogCase{"inner_kept", "a\nb\n", "a\nb"},
                      LogCase{"plain", "pbuf ok", "pbuf ok"}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

struct HaltCase {
    const char* name;
    std::function<void()> action;
    const char* message;
};

// The cases sit in a plain array and are named through SCOPED_TRACE, so nothing here needs to call
// this printer.
[[maybe_unused]] void PrintTo(const HaltCase& c, std::ostream* os) {
    *os << c.name;
}

// EXPECT_EXIT runs each action in a child process and matches the message against its error
// output. What an action sets up, such as the started network, is gone with the child and does not
// reach the next case.
TEST_F(LwipGlue, MisuseHalts) {
    const HaltCase cases[] = {
        {"raw call without the core lock",
         [] {
             start_network();
             mivo_test::run_in_thread([] {
                 tcp_new();
                 return 0;
             });
         },
         "Function called without core lock"},
        {"second sys_init",
         [] {
             mivo_test::run_in_thread([] {
                 sys_init();
                 sys_init();
                 return 0;
             });
         },
         "mivo_check failed"},
        {"semaphore count above one",
         [] {
             sys_sem_t sem{};
             sys_sem_new(&sem, 2);
         },
         "mivo_check failed"},
        {"mailbox of no messages",
         [] {
             sys_mbox_t mbox{};
             sys_mbox_new(&mbox, 0);
         },
         "mivo_check failed"},
        {"mutex holder that has one",
         [] {
             // The first call fills the holder; the second must halt rather than overwrite it and
             // lose the first mutex.
             sys_mutex_t mutex{};
             sys_mutex_new(&mutex);
             sys_mutex_new(&mutex);
         },
         "mivo_check failed"},
        {"stack assertion", [] { LWIP_PLATFORM_ASSERT("pbuf_free: p->ref > 0"); },
         "pbuf_free: p->ref > 0"},
    };
    for(const HaltCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.action(), testing::ExitedWithCode(halt_code), c.message);
    }
}

} // namespace
