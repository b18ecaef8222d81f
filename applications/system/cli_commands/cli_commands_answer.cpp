/*
 * Polls the pipe until a yes, a no or Ctrl+C arrives or the pipe closes.
 */
#include "cli_commands_i.h"

#include "core/kernel.h"

#include <cstdio>

namespace {

constexpr uint32_t kAnswerPollMs = 10;

} // namespace

CliCommandsAnswer cli_commands_wait_answer(PipeSide* pipe) {
    // Pushes the question out before waiting for its answer.
    fflush(stdout);
    for(;;) {
        if(pipe_state(pipe) != PipeStateOpen)
            return CliCommandsAnswerClosed;
        // Receiving only when a byte is there keeps the loop returning to the state check.
        if(pipe_bytes_available(pipe) == 0) {
            mivo_delay_ms(kAnswerPollMs);
            continue;
        }
        char c = 0;
        if(pipe_receive(pipe, &c, 1) != 1)
            return CliCommandsAnswerClosed;
        if(c == 'y' || c == 'Y')
            return CliCommandsAnswerYes;
        if(c == 'n' || c == 'N')
            return CliCommandsAnswerNo;
        if(c == CliKeyETX)
            return CliCommandsAnswerInterrupted;
    }
}
