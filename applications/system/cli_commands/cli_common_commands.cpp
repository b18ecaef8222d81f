/**
 * @file cli_common_commands.cpp
 * Commands of the command table that belong to no service: memory figures,
 * uptime, echo, the log stream and the thread monitor.
 */
#include "cli_commands/cli_commands.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/thread_list.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr const char* kBlanks = " \t\r\n";
constexpr uint32_t kLogPollMs = 100;
constexpr int kTopDefaultIntervalMs = 1000;
constexpr uint32_t kTopPollMs = 50;

uint32_t uptime_seconds() {
    const uint32_t frequency = mivo_kernel_get_tick_frequency();
    // The 64-bit tick: the 32-bit one starts again at 0 after 49.7 days.
    return frequency == 0 ? 0 : static_cast<uint32_t>(mivo_get_tick64() / frequency);
}

// Log lines go to the command's pipe without ever waiting on it: a reader
// that does not keep up loses lines instead of stalling every thread that
// logs (the network stack's among them, which the pipe may drain through).
void cli_command_log_tx(const uint8_t* data, size_t size, void* context) {
    PipeSide* pipe = static_cast<PipeSide*>(context);
    if(mivo_kernel_is_irq_or_masked())
        return;
    if(pipe_state(pipe) != PipeStateOpen)
        return;
    if(pipe_spaces_available(pipe) < size)
        return;
    pipe_send(pipe, data, size);
}

void cli_command_log_level_list(void) {
    puts("<log> — start logging using the current level from the system settings\r");
    puts("<log error> — only critical errors and other important messages\r");
    puts("<log warn> — non-critical errors and warnings including <log error>\r");
    puts("<log info> — non-critical information including <log warn>\r");
    puts("<log default> — the default system log level (equivalent to <log info>)\r");
    puts("<log debug> — debug information including <log info> (may impact system "
         "performance)\r");
    puts("<log trace> — system traces including <log debug> (may impact system "
         "performance)\r");
}

// Waits up to `ms`, watching for Ctrl+C; true when the command should end.
bool cli_command_wait_or_stop(PipeSide* pipe, uint32_t ms) {
    while(ms > 0) {
        const uint32_t step = ms < kTopPollMs ? ms : kTopPollMs;
        mivo_delay_ms(step);
        ms -= step;
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe))
            return true;
    }
    return false;
}

void cli_command_top_print(MivoThreadList* list, bool cursor_home) {
    if(cursor_home)
        printf("\033[1;1H");
    const uint32_t uptime = uptime_seconds();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %" PRIu32 "h%" PRIu32 "m%" PRIu32
           "s\033[0K\r\n",
           mivo_thread_list_size(list),
           // The list gives a fraction; the line shows a percentage.
           static_cast<double>(mivo_thread_list_get_isr_time(list)) * 100.0, uptime / 3600,
           (uptime / 60) % 60, uptime % 60);
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
           memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
           memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State",
           "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
        const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
        printf("%-17s %-20s %-10s %5d   0x%08" PRIxPTR " %6" PRIu32 " %10" PRIu32
               " %7zu %5.1f\033[0K\r\n",
               item->app_id, item->name, item->state, static_cast<int>(item->priority),
               item->stack_address, item->stack_size, item->stack_min_free, item->heap,
               static_cast<double>(item->cpu));
    }
    printf("\033[0J");
    fflush(stdout);
}

} // namespace

extern "C" {

void cli_command_free(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_uptime(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    const uint32_t uptime = uptime_seconds();
    printf("Uptime: %02" PRIu32 "d %02" PRIu32 "h %02" PRIu32 "m %02" PRIu32 "s", uptime / 86400,
           (uptime / 3600) % 24, (uptime / 60) % 60, uptime % 60);
}

void cli_command_echo(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    printf("%s\r\n", mivo_string_get_cstr(args));
}

void cli_command_log(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    const MivoLogLevel previous_level = mivo_log_get_level();
    mivo_string_trim(args, kBlanks);
    const bool level_given = !mivo_string_empty(args);
    if(level_given) {
        MivoLogLevel level = MivoLogLevelDefault;
        if(!mivo_log_level_from_string(mivo_string_get_cstr(args), &level)) {
            cli_command_log_level_list();
            return;
        }
        mivo_log_set_level(level);
    }

    const char* level_name = "unknown";
    mivo_log_level_to_string(mivo_log_get_level(), &level_name);
    printf("Current log level: %s\r\n", level_name);
    puts("Use <log ?> to list available log levels\r");
    // What was printed goes out before the first log line does.
    fflush(stdout);

    // Streaming already runs when the prompt to stop shows: a line logged
    // right after it reaches this terminal.
    const MivoLogHandler handler = {cli_command_log_tx, pipe};
    mivo_log_add_handler(handler);
    puts("Press CTRL+C to stop...\r");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe))
        mivo_delay_ms(kLogPollMs);
    mivo_log_remove_handler(handler);

    if(level_given)
        mivo_log_set_level(previous_level);
}

void cli_command_top(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    int interval = kTopDefaultIntervalMs;
    mivo_string_trim(args, kBlanks);
    if(!mivo_string_empty(args) && !args_read_int_and_trim(args, &interval)) {
        cli_print_usage("top", "[interval_ms]", mivo_string_get_cstr(args));
        return;
    }
    MivoThreadList* list = mivo_thread_list_alloc();
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        mivo_thread_enumerate(list);
        cli_command_top_print(list, interval > 0);
        if(interval <= 0)
            break;
        if(cli_command_wait_or_stop(pipe, static_cast<uint32_t>(interval)))
            break;
    }
    mivo_thread_list_free(list);
}

} // extern "C"
