/**
 * @file matter_cli.cpp
 * The "matter" command: a shell of its own on the command's pipe, for
 * operators to drive the switch and commissioning.
 */
#include "matter_i.h"

#include "cli/cli.h"
#include "cli/cli_shell.h"
#include "core/check.h"
#include "core/memmgr.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/thread.h"

#include <cstdio>

namespace {

// Runs a nested shell whose sub-commands call the blocking Matter functions, while events from the
// Matter hub are shown as they come. The hub callback puts an event into a queue, and a printer
// thread takes it out and prints it through the shell. One MatterCli ties these together for the
// length of one command. Set-up goes from shell to queue to printer to subscription, and the
// tear-down has to stop the events and the printer before it frees what they use.
constexpr uint32_t kEventQueueSize = 8;
constexpr uint32_t kPrinterStackSize = 2048;
/** Ends the printer thread. */
constexpr MatterEventType kPrinterStop = 0xFF;

// Belongs to one run of the command and is the context of the shell, the sub-commands, the hub
// callback and the printer.
struct MatterCli {
    MatterSrv* matter;
    CliRegistry* commands;
    CliShell* shell;
    MivoPubSubSubscription* subscription;
    // Events are printed from a thread of their own: the hub runs on the
    // Matter thread, which the shell's sub-commands wait for, so printing
    // there could wait for a shell that waits for it.
    MivoMessageQueue* events;
    MivoThread* printer;
};

// Green for on, red for off; the closing reset keeps the colour from running into later output.
void matter_cli_format_switch_state(MivoString* text, bool state) {
    mivo_string_printf(text, "Switch: %s%s%s", state ? "\033[32m" : "\033[31m",
                       state ? "ON" : "OFF", "\033[0m");
}

// Asks the Matter thread for the state, so the greeting waits until that thread is free.
void matter_cli_motd(void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    MivoString* state = mivo_string_alloc();
    matter_cli_format_switch_state(state, matter_get_switch_state(cli->matter));
    printf("\r\n");
    printf("\033[30m\033[107m   ↓  Matter  \033[0m\r\n");
    printf("\033[30m\033[107m  ↗ ↖ CLI     \033[0m\r\n");
    printf("\r\n");
    printf("  %s\r\n", mivo_string_get_cstr(state));
    mivo_string_free(state);
}

const char* matter_cli_commissioning_status_name(MatterCommissioningStatus status) {
    switch(status) {
        case MatterCommissioningStatusStarted:
            return "started";
        case MatterCommissioningStatusComplete:
            return "complete";
        case MatterCommissioningStatusFailed:
            return "failed";
        default:
            return "unknown";
    }
}

// Whatever is not a switch event is printed as commissioning, so a new event type needs its own
// branch here.
void matter_cli_print_event(MatterCli* cli, const MatterEvent& event) {
    MivoString* text = mivo_string_alloc();
    if(event.type == MatterEventTypeSwitchState) {
        matter_cli_format_switch_state(text, event.switch_state.value);
    } else {
        mivo_string_printf(text, "Commissioning status: %s",
                           matter_cli_commissioning_status_name(event.commissioning.status));
    }
    cli_shell_notification_print(cli->shell, text);
    mivo_string_free(text);
}

// Called on the Matter thread by the hub; it must return at once, as requests from the shell are
// handled on that same thread.
void matter_cli_on_event(void* message, void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    const MatterEvent* event = static_cast<const MatterEvent*>(message);
    // Never wait on the Matter thread; an operator who misses a line under
    // a flood of events loses only that line.
    (void)mivo_message_queue_put(cli->events, event, 0);
}

// Events queued ahead of the stop mark are still printed, because the queue is read in order. A
// failed read ends the thread too.
int32_t matter_cli_printer(void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    MatterEvent event;
    while(mivo_message_queue_get(cli->events, &event, MivoWaitForever) == MivoStatusOk &&
          event.type != kPrinterStop)
        matter_cli_print_event(cli, event);
    return 0;
}

/** The word, read case-insensitively against `names`; -1 when none matches. */
int matter_cli_read_choice(MivoString* args, const char* const* names, int count) {
    MivoString* word = mivo_string_alloc();
    int choice = -1;
    // Without a word the choice stays -1, and the sub-commands then print their usage.
    if(args_read_string_and_trim(args, word)) {
        // The search goes on after a match, so a name listed twice would yield the later index.
        for(int i = 0; i < count; i++) {
            if(mivo_string_cmpi_str(word, names[i]) == 0)
                choice = i;
        }
    }
    mivo_string_free(word);
    return choice;
}

void matter_cli_cmd_switch(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(pipe);
    MatterCli* cli = static_cast<MatterCli*>(context);
    static const char* const kStates[] = {"off", "on"};
    const int choice = matter_cli_read_choice(args, kStates, 2);
    if(choice < 0) {
        printf("Usage: switch <state>\r\n");
        printf("  state: on|off\r\n");
        return;
    }
    // The index is the state: "off" is 0 and "on" is 1.
    matter_set_switch_state(cli->matter, choice == 1);
}

void matter_cli_cmd_startup(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(pipe);
    MatterCli* cli = static_cast<MatterCli*>(context);
    // In MatterSwitchStartupMode order.
    static const char* const kModes[] = {"off", "on", "toggle", "last"};
    const int choice = matter_cli_read_choice(args, kModes, 4);
    if(choice < 0) {
        printf("Usage: startup <mode>\r\n");
        printf("  mode: off|on|toggle|last\r\n");
        return;
    }
    // The index is passed on as the mode, "toggle" as 2. Four names keep it at 3 or below; a fifth
    // would give 4 and halt in matter_set_switch_startup_mode.
    matter_set_switch_startup_mode(cli->matter, static_cast<MatterSwitchStartupMode>(choice));
}

void matter_cli_cmd_reset(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(pipe);
    MIVO_UNUSED(args);
    MatterCli* cli = static_cast<MatterCli*>(context);
    // Returns once the request was handed to the link; it does not wait for the co-processor to
    // confirm.
    matter_factory_reset(cli->matter);
    printf("Done. Please do a manual hardware reset of both chips.\r\n");
}

void matter_cli_cmd_comm(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(pipe);
    MIVO_UNUSED(args);
    MatterCli* cli = static_cast<MatterCli*>(context);
    MivoString* qr_code = mivo_string_alloc();
    MivoString* manual_code = mivo_string_alloc();
    // Can block for about a second while the codes are awaited. Zero means that none came and both
    // strings are empty.
    const size_t window = matter_enable_commissioning(cli->matter, qr_code, manual_code);
    if(window != 0) {
        printf("Manual pairing code : %s\r\n", mivo_string_get_cstr(manual_code));
        printf("QR code payload     : %s\r\n", mivo_string_get_cstr(qr_code));
        printf("Ready to pair for   : %zu seconds\r\n", window);
    } else {
        printf("\033[31mfailed to enable commissioning\r\n\033[0m");
    }
    mivo_string_free(qr_code);
    mivo_string_free(manual_code);
}

void matter_cli_cmd_fabrics(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(pipe);
    MIVO_UNUSED(args);
    MatterCli* cli = static_cast<MatterCli*>(context);
    // Answers from the service's cached count, so it is quick but knows just what the co-processor
    // last reported.
    if(matter_is_commissioned(cli->matter))
        printf("device is commissioned to one or more fabrics\r\n");
    else
        printf("device is not commissioned to any fabric\r\n");
}

MatterCli* matter_cli_alloc(PipeSide* pipe) {
    MatterCli* cli = static_cast<MatterCli*>(memmgr_calloc(1, sizeof(MatterCli)));
    cli->matter = mivo::record_open(records::matter);
    cli->commands = cli_registry_alloc();
    const CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(cli->commands, "switch", flags, matter_cli_cmd_switch, cli);
    cli_registry_add_command(cli->commands, "startup", flags, matter_cli_cmd_startup, cli);
    cli_registry_add_command(cli->commands, "reset", flags, matter_cli_cmd_reset, cli);
    cli_registry_add_command(cli->commands, "comm", flags, matter_cli_cmd_comm, cli);
    cli_registry_add_command(cli->commands, "fabrics", flags, matter_cli_cmd_fabrics, cli);
    // Made before the printer starts, because the printer prints through this shell.
    cli->shell = cli_shell_alloc(matter_cli_motd, cli, pipe, cli->commands, nullptr);
    cli_shell_set_prompt(cli->shell, "matter");
    // Has to exist before the printer reads from it and before the subscription lets the Matter
    // thread write to it.
    cli->events = mivo_message_queue_alloc(kEventQueueSize, sizeof(MatterEvent));
    cli->printer =
        mivo_thread_alloc_ex("MatterCliEvents", kPrinterStackSize, matter_cli_printer, cli);
    mivo_thread_start(cli->printer);
    // Subscribed last: from here on an event may arrive at any moment, and the callback uses the
    // queue.
    cli->subscription =
        mivo_pubsub_subscribe(matter_get_pubsub(cli->matter), matter_cli_on_event, cli);
    return cli;
}

// Undoes the set-up in an order where each part is freed after its last user has gone.
void matter_cli_free(MatterCli* cli) {
    // From here on the hub adds nothing, so the stop mark is the last entry in the queue.
    mivo_pubsub_unsubscribe(matter_get_pubsub(cli->matter), cli->subscription);
    MatterEvent stop = {};
    stop.type = kPrinterStop;
    // The queue may still hold 8 unprinted events. Waiting is fine, as the printer keeps emptying
    // it, and a lost stop mark would leave the join below hanging.
    mivo_check(mivo_message_queue_put(cli->events, &stop, MivoWaitForever) == MivoStatusOk);
    // The printer uses both the queue and the shell, so it must have ended before either is freed.
    mivo_thread_join(cli->printer);
    mivo_thread_free(cli->printer);
    mivo_message_queue_free(cli->events);
    cli_shell_free(cli->shell);
    cli_registry_free(cli->commands);
    // Closed after the unsubscribe above, which still needed the service's hub.
    mivo_record_close(RECORD_MATTER);
    memmgr_free(cli);
}

} // namespace

extern "C" void matter_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    MIVO_UNUSED(args);
    MIVO_UNUSED(context);
    MatterCli* cli = matter_cli_alloc(pipe);
    cli_shell_start(cli->shell);
    // Keeps the calling thread here until the operator leaves the shell; the objects it uses are
    // freed after that.
    cli_shell_join(cli->shell);
    matter_cli_free(cli);
}
