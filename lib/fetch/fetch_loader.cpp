/**
 * @file fetch_loader.cpp
 * The thread "FetchLoader": a client whose body goes into a file, with its
 * progress and error texts passed on; a failed or stopped download leaves
 * no file.
 */
#include "fetch_loader.h"

#include "fetch_file_save.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs a download over two threads: the loader thread opens the file and starts the client, whose
// own thread then writes the body straight into that file. Progress comes back through a queue and
// error text through a stream buffer; the loader thread empties both and passes them to the user's
// callbacks. A semaphore with count 1 marks the loader as idle: starting a run takes it, and the
// thread's stop handler gives it back just before reporting the final result.
#define TAG "FetchLoader"

namespace {

constexpr uint32_t kThreadStack = 2048;
constexpr uint32_t kStopStepMs = 100;
// With steps of 100 ms this allows 50 waits before a stop request gives up.
constexpr uint32_t kStopLimitMs = 5000;
constexpr size_t kStateBytes = 512;
constexpr size_t kStateChunk = 128;

} // namespace

// The two atomic flags are shared between threads: error is set by the client's callbacks or the
// loader thread, stop_requested by whoever asks for a stop. file_save needs no lock because it is
// set before the client starts and freed after the client is done.
struct FetchLoader {
    MivoThread* thread;
    MivoSemaphore* is_processing_semaphore;
    char* url;
    char* path;
    FetchClient* fetch_client;
    FetchFileSave* file_save;
    MivoMessageQueue* status_queue;
    MivoStreamBuffer* state_msg;
    std::atomic<bool> error;
    std::atomic<bool> stop_requested;
    FetchLoaderStatusCallback callback_status;
    void* callback_status_context;
    FetchLoaderStateCallback callback_state;
    void* callback_state_context;
    FetchLoaderDoneCallback callback_done;
    void* callback_done_context;
};

namespace {

void state_text(FetchLoader* loader, const char* text) {
    if(loader->callback_state == nullptr)
        return;
    // The string lives only for the duration of the callback, so a receiver that wants to keep the
    // text must copy it.
    MivoString* s = mivo_string_alloc_set_str(text);
    loader->callback_state(s, loader->callback_state_context);
    mivo_string_free(s);
}

void loader_raw_data(const uint8_t* data, size_t length, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    if(length == 0) {
        MIVO_LOG_W(TAG, "No data received for file write");
        return;
    }
    // After the first failed write the remaining body is dropped, since a file with a gap is of no
    // use. The transfer itself goes on until the client is done, and the loader thread then
    // removes the file.
    if(loader->error.load() || loader->file_save == nullptr)
        return;
    if(!fetch_file_save_write(loader->file_save, data, length))
        loader->error.store(true);
}

void loader_status(FetchClientStatus status, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    // A full queue drops a progress report; the final one follows anyway.
    mivo_message_queue_put(loader->status_queue, &status, 0);
}

// Runs on the client's thread, so it only hands the text over; the user's callback is called later
// from move_error_texts.
void loader_error(const char* message, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    char text[kStateChunk];
    const int n = std::snprintf(text, sizeof(text), "Error: %s\r\n", message);
    // snprintf returns the length it wanted, not what it stored. A message of 200 characters gives
    // n = 209 with the prefix and line end, so 127 bytes are sent and the line end is lost.
    const size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
    loader->error.store(true);
    // Waits while the buffer is full, so no error text is dropped. This relies on the loader
    // thread draining the buffer for as long as the client runs.
    mivo_stream_buffer_send(loader->state_msg, text, len, MivoWaitForever);
}

// The stream buffer keeps no message borders: one piece may hold several errors, or only part of
// one. The bytes carry no terminator, hence the explicit length in the log and the byte-by-byte
// copy into the string.
void move_error_texts(FetchLoader* loader) {
    char chunk[kStateChunk];
    for(;;) {
        const size_t n = mivo_stream_buffer_receive(loader->state_msg, chunk, sizeof(chunk), 0);
        if(n == 0)
            return;
        MIVO_LOG_E(TAG, "Error: %.*s", static_cast<int>(n), chunk);
        MivoString* s = mivo_string_alloc();
        for(size_t i = 0; i < n; ++i)
            mivo_string_push_back(s, chunk[i]);
        if(loader->callback_state != nullptr)
            loader->callback_state(s, loader->callback_state_context);
        mivo_string_free(s);
    }
}

int32_t fetch_loader_thread(void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    MIVO_LOG_D(TAG, "Start");
    state_text(loader, "Connecting to server...");
    // The file must exist before the client starts, because body bytes may arrive on the other
    // thread at once.
    loader->file_save = fetch_file_save_alloc(loader->path);
    if(loader->file_save == nullptr) {
        MIVO_LOG_E(TAG, "Failed to open file %s", loader->path);
        loader->error.store(true);
        return 0;
    }
    // A stop asked for while the file was being created is honoured here, before any connection is
    // made.
    if(!loader->stop_requested.load())
        fetch_client_run(loader->fetch_client, loader->url);
    // The client is tested first and the two buffers after it, so whatever it queued before
    // finishing is still delivered. Leaving earlier would also free file_save while the client
    // could still write to it.
    while(!fetch_client_is_processing_done(loader->fetch_client) ||
          mivo_stream_buffer_bytes_available(loader->state_msg) > 0 ||
          mivo_message_queue_get_count(loader->status_queue) > 0) {
        FetchLoaderStatus status{};
        // The wait of up to 200 ms paces the loop and bounds how long error text can sit unread
        // when no progress comes in. Each turn takes one report but all waiting error text.
        if(mivo_message_queue_get(loader->status_queue, &status, 200) == MivoStatusOk) {
            MIVO_LOG_D(TAG, "Status: %d/%d %ld", static_cast<int>(status.received_download_size),
                       static_cast<int>(status.total_download_size),
                       static_cast<long>(status.speed_bytes_per_sec));
            if(loader->callback_status != nullptr)
                loader->callback_status(status, loader->callback_status_context);
        }
        move_error_texts(loader);
    }
    if(loader->error.load() || loader->stop_requested.load()) {
        fetch_file_save_remove(loader->file_save);
        MIVO_LOG_E(TAG, "Error occurred during download");
    } else {
        MIVO_LOG_D(TAG, "File download complete to %s", loader->path);
    }
    fetch_file_save_free(loader->file_save);
    loader->file_save = nullptr;
    MIVO_LOG_D(TAG, "Stopping thread");
    return 0;
}

// Ends a run, whichever way the thread function returned, including when the file could not be
// created. The thread pointer is cleared before the semaphore is released, as fetch_loader_free
// checks both.
void fetch_loader_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    auto* loader = static_cast<FetchLoader*>(context);
    if(state != MivoThreadStateStopped)
        return;
    mivo_thread_free(thread);
    loader->thread = nullptr;
    MIVO_LOG_D(TAG, "Stop");
    // A stop wins over an error: if cutting the connection makes the client report an error as
    // well, the result is still Abort, not Failure.
    const FetchLoaderDoneStatus done = loader->stop_requested.load() ? FetchLoaderDoneStatusAbort
                                       : loader->error.load()        ? FetchLoaderDoneStatusFailure
                                                                     : FetchLoaderDoneStatusSuccess;
    // Once released the loader may be freed at once: nothing of it is read after.
    const FetchLoaderDoneCallback callback = loader->callback_done;
    void* callback_context = loader->callback_done_context;
    mivo_semaphore_release(loader->is_processing_semaphore);
    if(callback != nullptr)
        callback(done, callback_context);
}

} // namespace

extern "C" {

FetchLoader* fetch_loader_alloc(void) {
    FetchLoader* loader = mivo_new<FetchLoader>();
    // Maximum 1 and initial count 1, so a new loader counts as idle.
    loader->is_processing_semaphore = mivo_semaphore_alloc(1, 1);
    loader->status_queue = mivo_message_queue_alloc(10, sizeof(FetchLoaderStatus));
    loader->state_msg = mivo_stream_buffer_alloc(kStateBytes, 1);
    loader->fetch_client = fetch_client_alloc();
    fetch_client_set_context(loader->fetch_client, loader);
    fetch_client_set_callback_raw_data(loader->fetch_client, loader_raw_data);
    fetch_client_set_callback_status(loader->fetch_client, loader_status);
    fetch_client_set_callback_error(loader->fetch_client, loader_error);
    return loader;
}

void fetch_loader_free(FetchLoader* loader) {
    mivo_check(loader != nullptr);
    mivo_check(fetch_loader_is_processing_done(loader) && loader->thread == nullptr &&
               loader->file_save == nullptr);
    fetch_client_free(loader->fetch_client);
    mivo_stream_buffer_free(loader->state_msg);
    mivo_message_queue_free(loader->status_queue);
    mivo_semaphore_free(loader->is_processing_semaphore);
    std::free(loader->url);
    std::free(loader->path);
    mivo_delete(loader);
}

// The loader thread reads the callback and its context without a lock, so this and the two setters
// below belong before fetch_loader_run.
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback,
                                      void* context) {
    loader->callback_status = callback;
    loader->callback_status_context = context;
}

void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback,
                                     void* context) {
    loader->callback_state = callback;
    loader->callback_state_context = context;
}

void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback,
                                    void* context) {
    loader->callback_done = callback;
    loader->callback_done_context = context;
}

bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path) {
    mivo_check(loader != nullptr && url != nullptr && path != nullptr);
    // With a timeout of 0 a second caller is turned away at once instead of queueing behind the
    // running download. Past this point no loader thread exists, so the fields can be replaced
    // freely.
    if(mivo_semaphore_acquire(loader->is_processing_semaphore, 0) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Fetch loader is already running");
        return false;
    }
    std::free(loader->url);
    std::free(loader->path);
    // Own copies, because the thread reads both texts long after this call has returned.
    loader->url = strdup(url);
    loader->path = strdup(path);
    loader->error.store(false);
    loader->stop_requested.store(false);
    mivo_message_queue_reset(loader->status_queue);
    loader->thread = mivo_thread_alloc_ex("FetchLoader", kThreadStack, fetch_loader_thread, loader);
    // Set before the start: a thread that ended before the handler was in place would never give
    // the semaphore back.
    mivo_thread_set_state_callback(loader->thread, fetch_loader_state_callback);
    mivo_thread_set_state_context(loader->thread, loader);
    MIVO_LOG_D(TAG, "Starting thread");
    mivo_thread_start(loader->thread);
    return true;
}

// Must not be called from the status or state callback: these run on the loader thread, which
// cannot end while it waits here, so the full limit would pass. After a timeout the loader is
// still busy, so test fetch_loader_is_processing_done before freeing it.
void fetch_loader_forced_done(FetchLoader* loader) {
    if(fetch_loader_is_processing_done(loader))
        return;
    fetch_client_forced_done(loader->fetch_client);
    MIVO_LOG_D(TAG, "Waiting for fetch client to stop...");
    loader->stop_requested.store(true);
    for(uint32_t waited = 0; !fetch_loader_is_processing_done(loader); waited += kStopStepMs) {
        if(waited >= kStopLimitMs) {
            MIVO_LOG_E(TAG, "Timeout waiting for fetch loader to stop");
            return;
        }
        MIVO_LOG_D(TAG, "Waiting stop...");
        mivo_delay_ms(kStopStepMs);
    }
}

bool fetch_loader_is_processing_done(FetchLoader* loader) {
    return mivo_semaphore_get_count(loader->is_processing_semaphore) == 1;
}

} // extern "C"
