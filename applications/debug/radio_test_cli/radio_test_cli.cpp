// Shell driver of the packet-error-rate tests.
#include "radio_test_cli/radio_test_cli.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_intercom/cli_intercom.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "toolbox/pipe.h"

namespace {

// Drives a test shell over a pipe pair. A worker thread runs an event loop that collects incoming
// bytes into lines, parses counter reports and adds them to atomic counters, which callers poll
// from their own thread. The shell end of the pipe goes to the intercom, while the other end
// serves both sending and receiving. Setup waits for the worker's loop and then for a start
// report. The flow functions at the end wrap this into starting, stopping and ending a test, with
// a driver that can be kept between tests.
constexpr size_t kPipeCapacity = 1024;
// The receive buffer of this size lies on the worker's stack and takes 512 of its 2048 bytes, so
// raise both together.
constexpr size_t kChunk = 512;
constexpr uint32_t kPollMs = 10;
constexpr uint32_t kExitWaitMs = 500;
constexpr uint32_t kThreadStack = 2048;

// The order must match RadioTestCliCounter, because the index found here becomes the counter. The
// colon is part of the name.
const char* const kCounterNames[RadioTestCliCounterMax] = {
    "start_app:", "tx_dones:", "crc_fail_cnt:", "crc_pass_cnt:", "rssi:",
};

} // namespace

// Owned by the caller of alloc. The line buffer belongs to the worker thread alone; the counters
// and the loop pointer are atomic because other threads use them too.
struct RadioTestCli {
    const char* tag;
    MivoThread* thread;
    // Null until the worker has its pipe callback in place; alloc waits on this and free uses it
    // to stop the loop.
    std::atomic<MivoEventLoop*> event_loop;
    CliIntercom* cli_intercom;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    // False when the shell could not be opened; sending then does nothing and free skips the join.
    bool spawned;
    // The unfinished line, kept across callbacks, so "rssi: -7" followed by "0\n" in a later chunk
    // still reads as -70.
    std::string rx_msg;
    bool rx_overflow;
    std::atomic<int64_t> counters[RadioTestCliCounterMax];
    RadioTestCliUpdateCallback callback;
    void* context;
};

namespace {

// Handles one finished line. The new value is computed on a local copy, so the callback gets a
// plain array, valid only during the call, while just the changed counter is stored back. An
// overlong line is ignored whole, since its number may be cut off.
void radio_test_cli_line_done(RadioTestCli* cli) {
    RadioTestCliCounter counter;
    int64_t value;
    if(!cli->rx_overflow && radio_test_cli_parse_line(cli->rx_msg.c_str(), &counter, &value)) {
        int64_t counters[RadioTestCliCounterMax];
        for(size_t i = 0; i < RadioTestCliCounterMax; i++)
            counters[i] = cli->counters[i].load(std::memory_order_relaxed);
        radio_test_cli_apply(counters, counter, value);
        cli->counters[counter].store(counters[counter], std::memory_order_release);
        if(cli->callback)
            cli->callback(counters, cli->context);
    }
    cli->rx_msg.clear();
    cli->rx_overflow = false;
}

void radio_test_cli_data_arrived(PipeSide* pipe, void* context) {
    auto* cli = static_cast<RadioTestCli*>(context);
    char buffer[kChunk];
    size_t available;
    // The callback is registered for edges, so the pipe is drained completely here; leftover bytes
    // might not raise another event.
    while((available = pipe_bytes_available(pipe)) > 0) {
        size_t n = pipe_receive(pipe, buffer, available < kChunk ? available : kChunk);
        for(size_t i = 0; i < n; i++) {
            char c = buffer[i];
            // An escape character also ends a line, so a colour reset after the number does not
            // spoil it: "[I] rssi: -70" is complete at the escape, and the "[0m" behind it forms a
            // line without a blank, which is rejected.
            if(c == '\n' || c == '\x1b') {
                radio_test_cli_line_done(cli);
            } else if(c != '\r') {
                // A peer that never ends its line must not grow it forever.
                if(cli->rx_msg.size() < RADIO_TEST_CLI_LINE_MAX)
                    cli->rx_msg.push_back(c);
                else
                    cli->rx_overflow = true;
            }
        }
        // Stops a loop that would otherwise spin if bytes are reported but none can be taken.
        if(n == 0)
            break;
    }
}

int32_t radio_test_cli_thread(void* context) {
    auto* cli = static_cast<RadioTestCli*>(context);
    MivoEventLoop* loop = mivo_event_loop_alloc();
    pipe_attach_to_event_loop(cli->own_pipe, loop);
    pipe_set_callback_context(cli->own_pipe, cli);
    pipe_set_data_arrived_callback(cli->own_pipe, radio_test_cli_data_arrived,
                                   MivoEventLoopEventFlagEdge);
    MIVO_LOG_D(cli->tag, "Start event loop");
    // Published only after the pipe callback is set, so that no reply to the first command goes
    // unheard.
    cli->event_loop.store(loop, std::memory_order_release);
    mivo_event_loop_run(loop);
    MIVO_LOG_D(cli->tag, "Stopping event loop");
    // The callback and the pipe are taken off the loop before the loop is freed, as both refer to
    // it.
    pipe_set_data_arrived_callback(cli->own_pipe, nullptr, MivoEventLoopEventFlagEdge);
    pipe_detach_from_event_loop(cli->own_pipe);
    mivo_event_loop_free(loop);
    return 0;
}

} // namespace

extern "C" {

// For "[I] rssi: -70 dBm" the first word is skipped, "rssi:" matches and -70 is stored. The
// outputs are written only on success.
bool radio_test_cli_parse_line(const char* line, RadioTestCliCounter* counter, int64_t* value) {
    mivo_check(line != nullptr && counter != nullptr && value != nullptr);
    const char* blank = strchr(line, ' ');
    // A line without a leading word carries no report.
    if(blank == nullptr)
        return false;
    const char* name = blank + 1;
    const char* end = strchr(name, ' ');
    if(end == nullptr)
        return false;
    size_t length = static_cast<size_t>(end - name);
    for(size_t i = 0; i < RadioTestCliCounterMax; i++) {
        // Comparing the lengths first keeps a shorter word such as "rssi" from matching as a
        // prefix of "rssi:".
        if(strlen(kCounterNames[i]) != length || strncmp(name, kCounterNames[i], length) != 0)
            continue;
        const char* number = end + 1;
        char* rest = nullptr;
        errno = 0;
        long long parsed = strtoll(number, &rest, 10);
        // Rejects a missing number, one outside the range, and digits with text attached such as
        // "12ab"; a blank and further words may follow.
        if(rest == number || errno == ERANGE || (*rest != '\0' && *rest != ' '))
            return false;
        *counter = static_cast<RadioTestCliCounter>(i);
        *value = parsed;
        return true;
    }
    return false;
}

void radio_test_cli_apply(int64_t* counters, RadioTestCliCounter counter, int64_t value) {
    mivo_check(counters != nullptr && counter < RadioTestCliCounterMax);
    if(counter == RadioTestCliCounterRssi) {
        counters[counter] = value;
        return;
    }
    int64_t sum;
    // A sum can only overflow when both parts have the same sign, so the sign of the value picks
    // the limit: INT64_MAX - 1 plus 5 gives INT64_MAX.
    if(__builtin_add_overflow(counters[counter], value, &sum))
        sum = value > 0 ? INT64_MAX : INT64_MIN;
    counters[counter] = sum;
}

RadioTestCli* radio_test_cli_alloc(const char* tag, const char* thread_name,
                                   const char* app_command, RadioTestCliUpdateCallback callback,
                                   void* context, bool* started) {
    mivo_check(tag && thread_name && app_command && started);
    // The parentheses zero the members, which the wait for a non-null event_loop below relies on.
    auto* cli = new RadioTestCli();
    // Only the pointer is kept, so the tag text must outlive the driver.
    cli->tag = tag;
    cli->callback = callback;
    cli->context = context;
    for(auto& c : cli->counters)
        c.store(0);
    PipeSideBundle bundle = pipe_alloc(kPipeCapacity, 1);
    cli->own_pipe = bundle.alices_side;
    cli->shell_pipe = bundle.bobs_side;
    cli->cli_intercom = mivo::record_open(records::cli_intercom);
    // A failed spawn does not end the setup; the caller learns of it through *started, which stays
    // false when no start report arrives.
    CliIntercomSpawnStatus status = cli_intercom_spawn(cli->cli_intercom, cli->shell_pipe);
    cli->spawned = status == CliIntercomSpawnStatusOk;
    if(!cli->spawned)
        MIVO_LOG_E(tag, "Shell not available: %d", static_cast<int>(status));

    cli->thread = mivo_thread_alloc_ex(thread_name, kThreadStack, radio_test_cli_thread, cli);
    mivo_thread_start(cli->thread);
    while(cli->event_loop.load(std::memory_order_acquire) == nullptr)
        mivo_delay_ms(1);

    radio_test_cli_send(cli, app_command);
    MIVO_LOG_D(tag, "%s", app_command);
    const uint32_t start = mivo_get_tick();
    const uint32_t limit = mivo_ms_to_ticks(RADIO_TEST_CLI_START_TIMEOUT_MS);
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ticks. A start report with the value 0 does not end the wait.
    while(radio_test_cli_get(cli, RadioTestCliCounterStartApp) == 0 &&
          mivo_get_tick() - start < limit)
        mivo_delay_ms(kPollMs);
    *started = radio_test_cli_get(cli, RadioTestCliCounterStartApp) != 0;
    return cli;
}

// Adds no line end, so a command has to carry its own, as "exit\r\n" does.
void radio_test_cli_send(RadioTestCli* cli, const char* text) {
    mivo_check(cli != nullptr && text != nullptr);
    if(!cli->spawned)
        return;
    size_t length = strlen(text);
    if(pipe_send(cli->own_pipe, text, length) != length)
        MIVO_LOG_W(cli->tag, "Shell took %zu bytes short", length);
}

void radio_test_cli_clear(RadioTestCli* cli) {
    mivo_check(cli != nullptr);
    for(auto& c : cli->counters)
        c.store(0, std::memory_order_release);
}

int64_t radio_test_cli_get(RadioTestCli* cli, RadioTestCliCounter counter) {
    mivo_check(cli != nullptr && counter < RadioTestCliCounterMax);
    return cli->counters[counter].load(std::memory_order_acquire);
}

// Must not be called from the update callback, which runs on the very thread that is joined here.
void radio_test_cli_free(RadioTestCli* cli) {
    mivo_check(cli != nullptr);
    radio_test_cli_send(cli, "exit\r\n");
    mivo_delay_ms(kExitWaitMs);
    MIVO_LOG_D(cli->tag, "End APP");
    // The worker has to be gone before own_pipe is freed, because it still detaches that pipe on
    // its way out.
    mivo_event_loop_stop(cli->event_loop.load(std::memory_order_acquire));
    mivo_thread_join(cli->thread);
    mivo_thread_free(cli->thread);
    // Freeing our side breaks the pipe: the tunnel then closes the shell.
    pipe_free(cli->own_pipe);
    if(cli->spawned)
        cli_intercom_join(cli->cli_intercom);
    // The shell side was handed to the intercom, so it is freed only after the join.
    pipe_free(cli->shell_pipe);
    mivo_record_close(RECORD_CLI_INTERCOM);
    MIVO_LOG_D(cli->tag, "Stop event loop");
    delete cli;
}

namespace {

// Blocks the caller for the flow's wait, which lets late reports arrive before the driver is
// reused or freed.
void radio_test_cli_send_stop(RadioTestCli* cli, const RadioTestCliFlow* flow) {
    radio_test_cli_send(cli, flow->stop_command);
    mivo_delay_ms(flow->stop_wait_ms);
}

void radio_test_cli_drop(RadioTestCli** cli) {
    radio_test_cli_free(*cli);
    *cli = nullptr;
}

} // namespace

RadioTestCliStart radio_test_cli_start_test(RadioTestCli** cli, const RadioTestCliFlow* flow,
                                            const char* start_text) {
    mivo_check(cli != nullptr && flow != nullptr && flow->stop_command != nullptr &&
               start_text != nullptr);
    RadioTestCliStart result = RadioTestCliStartReused;
    if(*cli == nullptr) {
        bool started = false;
        *cli = radio_test_cli_alloc(flow->tag, flow->thread_name, flow->app_command, flow->callback,
                                    flow->context, &started);
        if(!started) {
            // A driver without its test is of no further use.
            radio_test_cli_send_stop(*cli, flow);
            radio_test_cli_drop(cli);
            return RadioTestCliStartFailed;
        }
        result = RadioTestCliStartOpened;
    }
    // Cleared before the start text goes out, so the counts of an earlier test do not carry over
    // into this one.
    radio_test_cli_clear(*cli);
    radio_test_cli_send(*cli, start_text);
    return result;
}

void radio_test_cli_stop_test(RadioTestCli** cli, const RadioTestCliFlow* flow) {
    mivo_check(cli != nullptr && flow != nullptr);
    if(*cli == nullptr)
        return;
    radio_test_cli_send_stop(*cli, flow);
    if(!flow->keep)
        radio_test_cli_drop(cli);
}

void radio_test_cli_end(RadioTestCli** cli, const RadioTestCliFlow* flow, bool running) {
    mivo_check(cli != nullptr && flow != nullptr);
    if(*cli == nullptr)
        return;
    if(running)
        radio_test_cli_send_stop(*cli, flow);
    // Unlike stopping a test, this frees the driver even when the flow keeps it between tests.
    radio_test_cli_drop(cli);
}

} // extern "C"
