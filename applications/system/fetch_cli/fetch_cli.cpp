/**
 * @file fetch_cli.cpp
 * "fetch url [path]": the answer to the terminal, or the body into a file
 * with a progress line.
 */
#include "fetch_cli.h"

#include "fetch/fetch_client.h"
#include "fetch/fetch_file_save.h"

#include "core/log.h"
#include "core/message_queue.h"
#include "core/stream_buffer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#define TAG "Fetch"

namespace {

// This bounds how much of an answer waits for the terminal: once the stream holds this much,
// cli_to_stream blocks the client until print_stream has drained some.
constexpr size_t kStreamBytes = 4096;
constexpr size_t kErrorsKept = 4;

struct FetchCliError {
    char text[160];
};

// Shared between the client's callbacks, which fill the stream and the queues, and the command's
// loop, which drains them. It lives on the command's stack, so the client must be gone before the
// command returns.
struct FetchCliContext {
    MivoStreamBuffer* stream;
    MivoMessageQueue* status_queue;
    /** The client's errors, shown after the answer in the shell's colours
     *  (the stream is the server's, whose control bytes are never let through). */
    MivoMessageQueue* error_queue;
    // Stays null when the answer goes to the terminal or the file could not be opened; the cleanup
    // tests for that.
    FetchFileSave* file_save;
    // Set by a client error or a failed file write and not cleared again. Only the file mode reads
    // it: to drop further data and to decide whether the file is kept.
    std::atomic<bool> error;
};

// Returns only when every byte is in the stream. A send may take just part of the data, so the
// loop moves on by the count taken and offers the rest again; a zero length sends nothing.
void cli_to_stream(FetchCliContext* ctx, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while(length > 0) {
        const size_t n = mivo_stream_buffer_send(ctx->stream, p, length, MivoWaitForever);
        p += n;
        length -= n;
    }
}

void cli_header(const char* header, size_t length, void* context) {
    cli_to_stream(static_cast<FetchCliContext*>(context), header, length);
}

void cli_raw_to_stream(const uint8_t* data, size_t length, void* context) {
    cli_to_stream(static_cast<FetchCliContext*>(context), data, length);
}

void cli_raw_to_file(const uint8_t* data, size_t length, void* context) {
    auto* ctx = static_cast<FetchCliContext*>(context);
    // An empty piece is only logged: it is not written and leaves the error flag as it was.
    if(length == 0) {
        MIVO_LOG_W(TAG, "No data received for file write");
        return;
    }
    // After the first failure the flag short-circuits the write, so later pieces are not appended
    // behind a gap. The command removes the file at the end.
    if(!ctx->error.load() && !fetch_file_save_write(ctx->file_save, data, length))
        ctx->error.store(true);
}

void cli_status(FetchClientStatus status, void* context) {
    auto* ctx = static_cast<FetchCliContext*>(context);
    // With no wait, a status that finds ten others queued is dropped and the download is not held
    // up by the terminal.
    mivo_message_queue_put(ctx->status_queue, &status, 0);
}

void cli_error(const char* message, void* context) {
    auto* ctx = static_cast<FetchCliContext*>(context);
    FetchCliError error{};
    // Cuts the message to 159 characters and a terminator. Passing it through "%s" keeps percent
    // signs in it from being read as formats.
    std::snprintf(error.text, sizeof(error.text), "%s", message);
    // The client ends after an error: a few are all there can be.
    mivo_message_queue_put(ctx->error_queue, &error, 0);
    // In file mode this makes the command delete what was written, even if each write succeeded.
    ctx->error.store(true);
}

/** Bytes from elsewhere to the terminal: a server must not drive it, so
 *  control bytes (ESC above all) show as their value; UTF-8 passes as it is. */
void print_escaped(const uint8_t* bytes, size_t size) {
    for(size_t i = 0; i < size; ++i) {
        const uint8_t ch = bytes[i];
        // Carriage return and line feed are the only control bytes let through. A tab therefore
        // prints as " [09] " and ESC as " [1b] ", while bytes from 0x80 up go out unchanged.
        if(ch == '\r' || ch == '\n' || (ch >= 0x20 && ch != 0x7F))
            putchar(ch);
        else
            printf(" [%02x] ", ch);
    }
}

// Draws one line over the previous one: it starts with a carriage return and ends in spaces that
// cover the tail of a longer predecessor. The test for a total also keeps the divisions below from
// dividing by zero.
void print_progress(const FetchClientStatus& status) {
    if(status.total_download_size > 0) {
        // Up to 2048 bytes are counted in B, anything larger in whole kB rounded down. 3000 of
        // 4000 bytes shows as 2kB/3kB.
        const bool bytes = status.total_download_size < 2049;
        const size_t received =
            bytes ? status.received_download_size : status.received_download_size >> 10;
        const size_t total = bytes ? status.total_download_size : status.total_download_size >> 10;
        const char* unit = bytes ? "B" : "kB";
        // Percent and bars come from the byte counts, not the rounded kB figures: 3000 of 4000
        // gives 75 percent and 15 of 20 bars.
        const size_t percent = status.received_download_size * 100 / status.total_download_size;
        const size_t bars = status.received_download_size * 20 / status.total_download_size;
        printf("\033[42m\033[30m\rDownloaded: [%3d%%]\033[0m [", static_cast<int>(percent));
        for(size_t i = 0; i < 20; ++i)
            putchar(i < bars ? '=' : ' ');
        printf("] %8.2f kB/s, %zu%s/%zu%s        ",
               static_cast<double>(status.speed_bytes_per_sec) / 1024.0, received, unit, total,
               unit);
    } else {
        printf("\033[42m\033[30m\rDownloaded: \033[0m%8.2fkB/s, Total: %zukB        ",
               static_cast<double>(status.speed_bytes_per_sec) / 1024.0,
               status.received_download_size >> 10);
    }
}

// Reads without waiting until the stream is empty. A UTF-8 character split between two chunks
// still arrives whole, because bytes are printed one by one.
void print_stream(FetchCliContext* ctx) {
    uint8_t chunk[256];
    for(;;) {
        const size_t n = mivo_stream_buffer_receive(ctx->stream, chunk, sizeof(chunk), 0);
        if(n == 0)
            return;
        print_escaped(chunk, n);
    }
}

// Empties the error queue. If nothing was printed so far, the first error wipes the "Waiting..."
// line and sets the flag it shares with the command's loop.
void print_errors(FetchCliContext* ctx, bool* anything) {
    FetchCliError error{};
    while(mivo_message_queue_get(ctx->error_queue, &error, 0) == MivoStatusOk) {
        if(!*anything) {
            printf("\r                      \r");
            *anything = true;
        }
        printf("\033[31mError: \033[0m");
        print_escaped(reinterpret_cast<const uint8_t*>(error.text), std::strlen(error.text));
        printf("\r\n");
    }
}

} // namespace

extern "C" void fetch_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    MivoString* url = mivo_string_alloc();
    MivoString* path = mivo_string_alloc();
    // Only the two strings exist at this point, so this early return frees just them; later
    // failures have to go through the cleanup at the end.
    if(!args_read_string_and_trim(args, url)) {
        printf("Usage:\r\n");
        printf("fetch <http|https>://<host>[:<port>]/<path> [</ext/...|/bkp/...>]\r\n");
        mivo_string_free(url);
        mivo_string_free(path);
        return;
    }
    if(std::strstr(mivo_string_get_cstr(url), "://") == nullptr) {
        MivoString* full = mivo_string_alloc_printf("http://%s", mivo_string_get_cstr(url));
        mivo_string_set(url, full);
        mivo_string_free(full);
    }
    // The presence of a second argument selects the mode: file with progress line, or answer to
    // the terminal.
    const bool to_file = args_read_string_and_trim(args, path);
    FetchCliContext ctx{};
    ctx.stream = mivo_stream_buffer_alloc(kStreamBytes, 1);
    ctx.status_queue = mivo_message_queue_alloc(10, sizeof(FetchClientStatus));
    ctx.error_queue = mivo_message_queue_alloc(kErrorsKept, sizeof(FetchCliError));
    FetchClient* client = fetch_client_alloc();
    fetch_client_set_context(client, &ctx);
    fetch_client_set_callback_error(client, cli_error);
    bool run = true;
    if(to_file) {
        ctx.file_save = fetch_file_save_alloc(mivo_string_get_cstr(path));
        // A failed open does not return: it skips the transfer and falls through to the common
        // cleanup, which also frees the client that never ran.
        if(ctx.file_save == nullptr) {
            printf("\033[31mError: Failed to open file %s\r\n\033[0m", mivo_string_get_cstr(path));
            run = false;
        }
        fetch_client_set_callback_raw_data(client, cli_raw_to_file);
        fetch_client_set_callback_status(client, cli_status);
    } else {
        // Without a file any answer is shown as it comes.
        fetch_client_set_accept_any_status(client, true);
        // Header and body share one stream, so they are shown in the order the client delivers
        // them.
        fetch_client_set_callback_header(client, cli_header);
        fetch_client_set_callback_raw_data(client, cli_raw_to_stream);
    }
    if(run) {
        // The callbacks and their context have to be set before this, as the client may call them
        // from here on.
        fetch_client_run(client, mivo_string_get_cstr(url));
        static const char spinner[] = "|/-\\";
        size_t spin = 0;
        bool anything = false;
        // Statuses still queued when the client is done are shown too, so
        // the last line is the final count, not whatever was shown before.
        while(!fetch_client_is_processing_done(client) ||
              mivo_stream_buffer_bytes_available(ctx.stream) > 0 ||
              mivo_message_queue_get_count(ctx.status_queue) > 0) {
            FetchClientStatus status{};
            // This wait paces the loop. In terminal mode no status callback is registered, so each
            // pass waits its full time, then prints whatever has gathered in the stream or turns
            // the spinner one step.
            if(mivo_message_queue_get(ctx.status_queue, &status, 200) == MivoStatusOk) {
                print_progress(status);
            } else if(mivo_stream_buffer_bytes_available(ctx.stream) > 0) {
                if(!anything) {
                    printf("\r                      \r");
                    anything = true;
                }
                print_stream(&ctx);
            } else if(!anything) {
                // The index runs 0 to 3 over the four spinner characters, so the string's
                // terminator is not printed.
                printf("\rWaiting... %c", spinner[spin++ % 4]);
            }
            // Progress and spinner lines end without a line feed, so buffered output could
            // otherwise stay unseen.
            fflush(stdout);
        }
        // Errors are not part of the loop's condition; they are collected here, once the client is
        // done and the answer is out.
        print_errors(&ctx, &anything);
        printf("\r\n");
        if(to_file) {
            // Covers client errors as well as failed writes. The removal needs the save object, so
            // it comes before the free below.
            if(ctx.error.load()) {
                fetch_file_save_remove(ctx.file_save);
                printf("\033[31mError: Failed to save file to %s\r\n\033[0m",
                       mivo_string_get_cstr(path));
            } else {
                printf("\033[32mFile successfully saved to %s\r\n\033[0m",
                       mivo_string_get_cstr(path));
            }
        }
    }
    // By now the client has either finished or never started, so no callback still writes to the
    // file. The client is then freed ahead of the stream and queues its callbacks use.
    if(ctx.file_save != nullptr)
        fetch_file_save_free(ctx.file_save);
    fetch_client_free(client);
    mivo_stream_buffer_free(ctx.stream);
    mivo_message_queue_free(ctx.status_queue);
    mivo_message_queue_free(ctx.error_queue);
    mivo_string_free(url);
    mivo_string_free(path);
}
