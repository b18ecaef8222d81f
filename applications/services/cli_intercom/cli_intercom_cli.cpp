/**
 * @file cli_intercom_cli.cpp
 * One command in the co-processor's shell, its answer collected up to the
 * next prompt.
 */
#include "cli_intercom_i.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <cstring>
#include <string>
#include <string_view>

#define TAG "CliIntercom"

namespace {

/** Reads from `in` until `delimiter` has been read (not copied), sending
 *  the rest to `out` (null: discarded). False when the pipe broke, a send
 *  fell short, or the deadline passed: the shell may never answer, and the
 *  caller (the updater, a command) must not wait for ever. */
class DeadlineReader {
  public:
    DeadlineReader(PipeSide* in, uint32_t timeout)
        : in_(in), start_(mivo_get_tick()), timeout_(timeout) {}

    bool copy_until(PipeSide* out, std::string_view delimiter) {
        std::string held; // a tail that may still become the delimiter
        while(true) {
            char byte;
            if(!next(&byte))
                return false;
            held.push_back(byte);
            if(held == delimiter)
                return true;
            // Keep the longest tail of what was read that starts the delimiter.
            size_t keep = std::min(held.size(), delimiter.size() - 1);
            while(keep > 0 && delimiter.compare(0, keep, held, held.size() - keep, keep) != 0)
                keep--;
            const size_t release = held.size() - keep;
            if(release > 0) {
                if(out != nullptr && pipe_send(out, held.data(), release) != release)
                    return false;
                held.erase(0, release);
            }
        }
    }

  private:
    bool next(char* byte) {
        while(pipe_bytes_available(in_) == 0) {
            if(pipe_state(in_) == PipeStateBroken)
                return false;
            if(mivo_get_tick() - start_ >= timeout_)
                return false;
            mivo_delay_tick(1);
        }
        return pipe_receive(in_, byte, 1) == 1;
    }

    PipeSide* in_;
    uint32_t start_;
    uint32_t timeout_;
};

bool cli_intercom_query(PipeSide* local, PipeSide* destination, const char* command) {
    DeadlineReader reader(local, CLI_INTERCOM_QUERY_TIMEOUT);
    if(!reader.copy_until(nullptr, CLI_INTERCOM_PROMPT))
        return false;
    const size_t length = std::strlen(command);
    if(pipe_send(local, command, length) != length || pipe_send(local, "\r", 1) != 1)
        return false;
    if(length > 0 && !reader.copy_until(nullptr, command))
        return false;
    if(!reader.copy_until(nullptr, "\r\n"))
        return false;
    return reader.copy_until(destination, CLI_INTERCOM_PROMPT);
}

} // namespace

extern "C" {

bool cli_command_sl_cli_send_command_get_response(PipeSide* destination, const char* command) {
    mivo_check(command != nullptr);
    // The tunnel moves at most 126 bytes at a time into the pipe.
    PipeSideBundle bundle = pipe_alloc(128, 1);
    CliIntercom* cli_intercom = mivo::record_open(records::cli_intercom);
    const CliIntercomSpawnStatus status = cli_intercom_spawn(cli_intercom, bundle.bobs_side);
    bool result = false;
    if(status == CliIntercomSpawnStatusOk) {
        result = cli_intercom_query(bundle.alices_side, destination, command);
        if(!result)
            MIVO_LOG_W(TAG, "No answer to \"%s\"", command);
    } else {
        MIVO_LOG_W(TAG, "Tunnel not available: %d", static_cast<int>(status));
    }
    pipe_free(bundle.alices_side);
    if(status == CliIntercomSpawnStatusOk)
        cli_intercom_join(cli_intercom);
    mivo_record_close(RECORD_CLI_INTERCOM);
    pipe_free(bundle.bobs_side);
    return result;
}

} // extern "C"
