/**
 * @file loader_service.cpp
 * "LoaderSrv": owns the running application, handles the messages of the
 * public calls, runs the start-up hooks and the autorun application.
 */
#include "loader_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "mivo_hal_memory.h"
#include "mivo_hal_power.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#define TAG "Loader"

namespace {

constexpr uint32_t hook_stack_size = 2048;

// The extra byte holds the terminator, so "abc" takes 4 bytes. The text must not be null. The
// caller owns the copy and has to release it with `vPortFree`, as the closed handler does for the
// application's arguments.
char* copy_text(const char* text) {
    const size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(pvPortMalloc(length));
    std::memcpy(copy, text, length);
    return copy;
}

// The event is a local and lives only until this function returns, so its address must not be
// kept.
void loader_publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {type};
    mivo_pubsub_publish(loader->pubsub, &event);
}

// A settings application takes a non-null context for a descriptor to fill,
// so it never gets argument text.
bool loader_is_settings_row(const NorvaneInternalApplication* row) {
    // Rows are matched by address, not by name, so the caller must pass the pointer that the
    // lookup returned and not a copy of the row.
    for(size_t i = 0; i < NORVANE_SETTINGS_APPS_COUNT; i++) {
        if(row == &NORVANE_SETTINGS_APPS[i])
            return true;
    }
    return false;
}

// The thread pointer is the single mark of a present application. It stays set after the thread
// has ended, until the closed handler clears it, so no new application can start in between.
bool loader_app_present(const Loader* loader) {
    return loader->app.thread != nullptr;
}

const NorvaneInternalApplication* find_in(const NorvaneInternalApplication* table, size_t count,
                                          const char* name) {
    // Name or id may be null in a row and is then skipped. The comparison is exact and
    // case-sensitive, and the first matching row wins.
    for(size_t i = 0; i < count; i++) {
        const NorvaneInternalApplication* row = &table[i];
        if((row->name != nullptr && std::strcmp(row->name, name) == 0) ||
           (row->appid != nullptr && std::strcmp(row->appid, name) == 0)) {
            return row;
        }
    }
    return nullptr;
}

// Runs in the context that reports the state change; for Stopped that is the
// thread scrubber, which must not wait on us for long: the queue is taken
// from only by LoaderSrv, which never waits on the scrubber while full.
void loader_thread_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    MIVO_UNUSED(thread);
    if(state != MivoThreadStateStopped)
        return;
    Loader* loader = static_cast<Loader*>(context);
    // The zeroed message carries no API lock, so the sender only queues it and does not wait for
    // the handler. The cleanup itself has to happen on the service thread, because a thread cannot
    // be joined and freed from its own state callback.
    LoaderMessage message = {};
    message.type = LoaderMessageTypeAppClosed;
    loader_send_message(loader, &message);
}

// The attribute lets the compiler check the arguments from the fourth on against the format in the
// third.
LoaderStatus loader_answer(LoaderStatus status, MivoString* error_message, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Passes the status through, so that a caller can report and return in one statement. The text is
// built only when the caller gave a string for it; otherwise an error is logged by its number
// alone.
LoaderStatus loader_answer(LoaderStatus status, MivoString* error_message, const char* format,
                           ...) {
    if(error_message != nullptr) {
        va_list args;
        va_start(args, format);
        mivo_string_vprintf(error_message, format, args);
        va_end(args);
    }
    // Success also fills the caller's string, but is not logged as an error.
    if(status != LoaderStatusOk) {
        if(error_message != nullptr) {
            MIVO_LOG_E(TAG, "Status [%d]: %s", static_cast<int>(status),
                       mivo_string_get_cstr(error_message));
        } else {
            MIVO_LOG_E(TAG, "Status [%d]", static_cast<int>(status));
        }
    }
    return status;
}

// Runs on the service thread, either from the start handler or directly for the autorun
// application. Each refusal returns before any state is changed, so a failed start needs no
// undoing.
LoaderStatus loader_start_internal(Loader* loader, const char* name, const char* args,
                                   MivoString* error_message) {
    if(loader_app_present(loader)) {
        return loader_answer(LoaderStatusErrorAppStarted, error_message,
                             "Loader is locked, please close the \"%s\" first",
                             mivo_thread_get_name(mivo_thread_get_id(loader->app.thread)));
    }
    if(loader->locked) {
        return loader_answer(LoaderStatusErrorAppStarted, error_message, "Loader is locked");
    }

    const NorvaneInternalApplication* row = loader_find_application_by_name(name);
    if(row == nullptr) {
        return loader_answer(LoaderStatusErrorUnknownApp, error_message,
                             "Application \"%s\" not found", name);
    }

    MIVO_LOG_I(TAG, "Starting %s", row->name);
    // Published after the lookup, so an unknown name raises no event, and before the arguments and
    // the thread take memory.
    loader_publish(loader, LoaderEventTypeApplicationBeforeLoad);

    // The closed handler frees and clears the previous copy. A pointer left here would be
    // overwritten and its memory lost.
    mivo_check(loader->app.args == nullptr);
    if(args != nullptr && args[0] != '\0') {
        if(loader_is_settings_row(row)) {
            MIVO_LOG_W(TAG, "%s takes no arguments, ignored", row->name);
        } else {
            // The text in the message belongs to the caller, who may release it once the start is
            // answered, while the application goes on reading it. Hence a copy that lives until
            // the thread is joined.
            loader->app.args = copy_text(args);
        }
    }

    // The argument copy is the thread's context. It is null when there was no text or when the row
    // is a settings application.
    MivoThread* thread = mivo_thread_alloc_ex(row->name, static_cast<uint32_t>(row->stack_size),
                                              row->app, loader->app.args);
    mivo_thread_set_appid(thread, row->appid);

    if(mivo_hal_memory_get_heap_track_mode() == MivoHalMemoryHeapTrackModeNone) {
        mivo_thread_disable_heap_trace(thread);
    } else {
        mivo_thread_enable_heap_trace(thread);
    }

    loader->app.insomniac = false;
    loader->app.exit_accepted = false;
    // Applications not flagged as insomnia-safe hold the insomnia counter up while they run. The
    // flag records that it was raised, so that the closed handler lowers it exactly once and only
    // for those.
    if((row->flags & NorvaneInternalApplicationFlagInsomniaSafe) == 0) {
        mivo_hal_power_insomnia_enter();
        loader->app.insomniac = true;
    }

    // All bookkeeping and the state callback are in place before the thread starts. An application
    // that ends at once would otherwise stop without being reported, and the loader would stay
    // occupied.
    loader->app.thread = thread;
    loader->app.start_tick = mivo_get_tick();
    mivo_thread_set_state_callback(thread, loader_thread_state_callback);
    mivo_thread_set_state_context(thread, loader);
    mivo_thread_start(thread);

    // Ok tells that the thread was started, not that the application has finished setting itself
    // up.
    return loader_answer(LoaderStatusOk, error_message, "App started");
}

/* Handlers, one per message type. */

void loader_start_handler(Loader* loader, LoaderMessage* message) {
    const LoaderStatus status = loader_start_internal(
        loader, message->start.name, message->start.args, message->start.error_message);
    if(message->status_value != nullptr)
        *message->status_value = status;
}

// Only asks the application to exit and does not wait for it. After Ok it still counts as present,
// until its thread has stopped and the AppClosed message is handled.
void loader_stop_handler(Loader* loader, LoaderMessage* message) {
    LoaderStatus status;
    if(!loader_app_present(loader)) {
        status = LoaderStatusErrorAppNotRunning;
    } else if(loader->app.exit_accepted) {
        // Already on its way out; once an application has torn down its event
        // loop it has no signal callback left to accept a second request.
        status = LoaderStatusOk;
    } else if(mivo_thread_signal(loader->app.thread, MivoSignalExit, nullptr)) {
        // Remembered so that a repeated stop is answered Ok without a second signal, and so that
        // the application no longer counts as starting.
        loader->app.exit_accepted = true;
        status = LoaderStatusOk;
    } else {
        status = LoaderStatusErrorNoSignalHandler;
    }
    if(message->status_value != nullptr)
        *message->status_value = status;
}

void loader_app_closed_handler(Loader* loader, LoaderMessage* message) {
    MIVO_UNUSED(message);
    mivo_assert(loader_app_present(loader));
    MivoThread* thread = loader->app.thread;
    // The join comes first: the application may read its arguments until its thread has ended, and
    // the thread object must outlive the join and the reading of the return code.
    mivo_thread_join(thread);
    MIVO_LOG_I(TAG, "App returned: %" PRId32, mivo_thread_get_return_code(thread));

    if(loader->app.args != nullptr) {
        vPortFree(loader->app.args);
        loader->app.args = nullptr;
    }
    if(loader->app.insomniac) {
        mivo_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    mivo_thread_free(thread);
    loader->app.thread = nullptr;
    loader->app.exit_accepted = false;

    MIVO_LOG_I(TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    // Published last, when the thread, the arguments and the insomnia flag are already cleared, so
    // the event describes a loader with no application in it.
    loader_publish(loader, LoaderEventTypeApplicationStopped);
}

void loader_lock_handler(Loader* loader, LoaderMessage* message) {
    // The lock is granted only while nothing runs and nobody holds it. It is not counted: a second
    // lock gets false, and one unlock releases it.
    const bool locked = !loader_app_present(loader) && !loader->locked;
    if(locked)
        loader->locked = true;
    *message->bool_value = locked;
}

void loader_unlock_handler(Loader* loader, LoaderMessage* message) {
    MIVO_UNUSED(message);
    // Unlocking without a held lock is a caller's error and stops at this check. A running
    // application alone does not count as a lock here, though it does when asking whether the
    // loader is locked.
    mivo_check(loader->locked);
    loader->locked = false;
}

void loader_is_locked_handler(Loader* loader, LoaderMessage* message) {
    *message->bool_value = loader_app_present(loader) || loader->locked;
}

void loader_get_application_name_handler(Loader* loader, LoaderMessage* message) {
    // Without an application the caller's string is left as it was; only the false result tells
    // that there is no name.
    if(!loader_app_present(loader)) {
        *message->bool_value = false;
        return;
    }
    mivo_string_set_str(message->application_name,
                        mivo_thread_get_name(mivo_thread_get_id(loader->app.thread)));
    *message->bool_value = true;
}

void loader_send_custom_signal_handler(Loader* loader, LoaderMessage* message) {
    if(!loader_app_present(loader)) {
        *message->bool_value = false;
        return;
    }
    *message->bool_value = mivo_thread_signal(loader->app.thread, message->custom_signal.signal,
                                              message->custom_signal.arg);
}

// An application counts as starting while it has no signal callback yet and is younger than the
// grace time. Once it installs the callback, accepts an exit or outlives the grace time, the
// answer is false.
void loader_is_app_starting_handler(Loader* loader, LoaderMessage* message) {
    bool starting = false;
    if(loader_app_present(loader) && !loader->app.exit_accepted) {
        // Unsigned subtraction stays right when the tick counter wraps: a start at 0xFFFFFFF0 and
        // a present tick of 0x10 give an age of 32. The age must be below the grace time, so a
        // grace of 0 gives false.
        const uint32_t age = mivo_get_tick() - loader->app.start_tick;
        starting = mivo_thread_get_signal_callback(loader->app.thread) == nullptr &&
                   age < mivo_ms_to_ticks(message->grace_ms);
    }
    *message->bool_value = starting;
}

using LoaderHandler = void (*)(Loader* loader, LoaderMessage* message);

// Indexed by message type, so the order must follow the values of `LoaderMessageType`. A new type
// needs its handler at the same position; a missing last entry would still compile and leave a
// null pointer.
constexpr LoaderHandler loader_handlers[LoaderMessageTypeMax] = {
    loader_start_handler,
    loader_stop_handler,
    loader_app_closed_handler,
    loader_lock_handler,
    loader_unlock_handler,
    loader_is_locked_handler,
    loader_get_application_name_handler,
    loader_send_custom_signal_handler,
    loader_is_app_starting_handler,
};

// Takes one message per event and runs its handler on the service thread. As all handlers run here
// one after another, the loader's fields need no mutex.
void loader_message_queue_callback(void* object, void* context) {
    Loader* loader = static_cast<Loader*>(context);
    mivo_assert(loader != nullptr);
    mivo_assert(object == loader->queue);

    LoaderMessage message;
    mivo_check(mivo_message_queue_get(loader->queue, &message, MivoWaitForever) == MivoStatusOk);
    mivo_assert(static_cast<uint32_t>(message.type) < LoaderMessageTypeMax);
    loader_handlers[message.type](loader, &message);
    // Unlocked only after the handler has written its results. The caller's result variables may
    // go out of scope as soon as it wakes, so nothing may be written through the message after
    // this.
    api_lock_unlock(message.api_lock);
}

/* Start-up hooks. */

int32_t loader_hook_thread_body(void* context) {
    // The context is the address of an entry in the hook table, not the function itself, hence the
    // extra dereference.
    const NorvaneInternalOnStartHook* hook =
        static_cast<const NorvaneInternalOnStartHook*>(context);
    (*hook)();
    return 0;
}

// The scrubber still touches the thread after its Stopped callback returns,
// so the object is handed to LoaderSrv, which joins and frees it.
void loader_hook_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    if(state != MivoThreadStateStopped)
        return;
    Loader* loader = static_cast<Loader*>(context);
    // The queue's items are thread pointers, so the address of the local pointer is passed and the
    // pointer's value is what gets queued.
    mivo_check(mivo_message_queue_put(loader->finished_hooks, &thread, MivoWaitForever) ==
               MivoStatusOk);
}

void loader_finished_hook_callback(void* object, void* context) {
    Loader* loader = static_cast<Loader*>(context);
    mivo_assert(loader != nullptr && object == loader->finished_hooks);
    MivoThread* thread = nullptr;
    mivo_check(mivo_message_queue_get(loader->finished_hooks, &thread, MivoWaitForever) ==
               MivoStatusOk);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    // Lowered after the thread is freed, so a thread that is still being cleaned up is counted as
    // running.
    __atomic_fetch_sub(&loader->hooks_running, 1, __ATOMIC_SEQ_CST);
}

// Starts each hook on a thread of its own without waiting for it, so hooks can overlap and must
// not rely on the table's order. Ended ones are collected once the event loop runs.
void loader_do_on_start(Loader* loader) {
    MIVO_LOG_I(TAG, "Executing %d system start hooks",
               static_cast<int>(NORVANE_ON_SYSTEM_START_COUNT));
    for(size_t i = 0; i < NORVANE_ON_SYSTEM_START_COUNT; i++) {
        MivoThread* thread = mivo_thread_alloc_ex(
            "Hook thread", hook_stack_size, loader_hook_thread_body,
            const_cast<NorvaneInternalOnStartHook*>(&NORVANE_ON_SYSTEM_START[i]));
        mivo_thread_set_state_callback(thread, loader_hook_state_callback);
        mivo_thread_set_state_context(thread, loader);
        // Raised before the start, so that a hook is counted from its first instruction on.
        __atomic_fetch_add(&loader->hooks_running, 1, __ATOMIC_SEQ_CST);
        mivo_thread_start(thread);
    }
}

void loader_do_autorun(Loader* loader) {
    if(NORVANE_AUTORUN_APP_NAME[0] == '\0')
        return;
    MIVO_LOG_I(TAG, "Starting autorun app: %s", NORVANE_AUTORUN_APP_NAME);
    // Called directly and not through the queue: the event loop is not running yet, so a message
    // waiting for its answer here would wait forever. A failure is only logged, and the service
    // carries on.
    loader_start_internal(loader, NORVANE_AUTORUN_APP_NAME, nullptr, nullptr);
}

} // namespace

extern "C" {

// Returns a pointer into the tables, so nothing is to be freed. When a name occurs in two tables,
// the earlier one wins: a settings row hides a main application of the same name.
const NorvaneInternalApplication* loader_find_application_by_name(const char* name) {
    mivo_check(name != nullptr);
    const struct {
        const NorvaneInternalApplication* rows;
        size_t count;
    } tables[] = {
        {NORVANE_SETTINGS_APPS, NORVANE_SETTINGS_APPS_COUNT},
        {NORVANE_SYSTEM_APPS, NORVANE_SYSTEM_APPS_COUNT},
        {NORVANE_DEBUG_APPS, NORVANE_DEBUG_APPS_COUNT},
        {NORVANE_APPS, NORVANE_APPS_COUNT},
    };
    for(const auto& table : tables) {
        const NorvaneInternalApplication* row = find_in(table.rows, table.count, name);
        if(row != nullptr)
            return row;
    }
    return nullptr;
}

Loader* loader_alloc(void) {
    Loader* loader = mivo_new<Loader>();
    loader->event_loop = mivo_event_loop_alloc();
    loader->queue = mivo_message_queue_alloc(1, sizeof(LoaderMessage));
    // Nothing is dispatched until `loader_srv` runs the event loop, so the callbacks first see a
    // loader whose fields are all set.
    mivo_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, MivoEventLoopEventIn,
                                            loader_message_queue_callback, loader);
    loader->pubsub = mivo_pubsub_alloc();
    // Room for every hook, so an ending hook never waits here.
    const uint32_t hooks = NORVANE_ON_SYSTEM_START_COUNT > 0
                               ? static_cast<uint32_t>(NORVANE_ON_SYSTEM_START_COUNT)
                               : 1U;
    loader->finished_hooks = mivo_message_queue_alloc(hooks, sizeof(MivoThread*));
    mivo_event_loop_subscribe_message_queue(loader->event_loop, loader->finished_hooks,
                                            MivoEventLoopEventIn, loader_finished_hook_callback,
                                            loader);
    return loader;
}

int32_t loader_srv(void* context) {
    MIVO_UNUSED(context);
    Loader* loader = loader_alloc();
    // The record exists before the hooks and the autorun application start, so they can open it.
    // Their requests are handled only when the event loop runs below.
    mivo_record_create(RECORD_LOADER, loader);
    loader_do_on_start(loader);
    loader_do_autorun(loader);
    mivo_event_loop_run(loader->event_loop);
    mivo_crash("Loader event loop returned");
}

} // extern "C"
