/*
 * Runs an interactive command line over a pipe, on a thread of its own driven by an event loop.
 * Received bytes go through the escape parser, and the resulting keys are offered to the
 * completions and then to the line editor. Executing a line searches the caller's registry, then
 * the built-in one, and runs the command inline or on a temporary thread that has the pipe
 * meanwhile. Other threads queue notifications and wait until the shell has handled them or
 * closed. The owner must allocate, configure, start, join and free, in that order.
 */
#include "cli/cli_output.h"
#include "cli_shell_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <string_view>

#ifndef CLI_DOCS_URL
#define CLI_DOCS_URL "[insert docs link here]"
#endif

// Lives in the stack frame of cli_shell_execute_command, which joins the command's thread before
// it returns, so the thread may use these pointers for its whole run.
typedef struct {
    CliRegistryCommand command;
    PipeSide* pipe;
    MivoString* args;
} CliCommandThreadData;

namespace {

// Usable only while shell_thread has its components allocated, as is completions_of.
CliShellLine* line_of(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

CliShellCompletions* completions_of(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

// Runs parallel to shell->components: dispatch passes component i to the actions of set i, so this
// order must match the component enum. The first entry sees each key before the others do.
const CliShellKeyComboSet* const component_key_combo_sets[CliShellComponentMAX] = {
    &cli_shell_completions_key_combo_set,
    &cli_shell_line_key_combo_set,
};

// Whether a key nobody takes stood for a character of the line: a byte
// outside 32-126 (a lone one or after Esc) or a character typed with a
// modifier. An unknown escape sequence is a key, not text.
bool stands_for_character(CliKeyCombo combo, int byte) {
    if(byte >= 0x80)
        return true;
    if(byte >= 0 && byte < CliKeySpace && byte != CliKeyEsc)
        return true;
    // ESC followed by "b" arrives as Alt with key "b" and counts as text. ESC [ 3 ~ arrives
    // without a modifier and does not.
    return combo.modifiers != CliModKeyNo && combo.key >= CliKeySpace && combo.key < CliKeyDEL;
}

// byte: the byte that completed the key, -1 when the escape timeout did.
void dispatch(CliShell* shell, CliAnsiParserResult result, int byte) {
    if(!result.is_done)
        return;
    // Some clients end a line with CR LF or CR NUL: the second byte means nothing.
    if(byte == CliKeyLF || byte == 0)
        return;
    if(result.result.key != CliKeyUnrecognized) {
        // Each component tries its exact bindings, then its fallback. An action that returns false
        // declines the key, and the search goes on; the first to return true ends it.
        for(size_t i = 0; i < CliShellComponentMAX; i++) {
            const CliShellKeyComboSet* set = component_key_combo_sets[i];
            void* component = shell->components[i];
            for(size_t r = 0; r < set->count; r++) {
                if(set->records[r].combo == result.result &&
                   set->records[r].action(result.result, component)) {
                    // An edited line has no line end yet and would otherwise stay in the output
                    // buffer.
                    cli_output_flush();
                    return;
                }
            }
            if(set->fallback && set->fallback(result.result, component)) {
                cli_output_flush();
                return;
            }
        }
    }
    // Refused. The line must not run without what was refused from it.
    cli_output_write("\a");
    if(stands_for_character(result.result, byte))
        cli_shell_line_refuse(static_cast<CliShellLine*>(shell->components[CliShellComponentLine]));
    cli_output_flush();
}

void on_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    CliShell* shell = static_cast<CliShell*>(context);
    // Restarted for each byte, so the timeout measures the silence after the latest byte and not
    // the length of a whole sequence.
    mivo_event_loop_timer_start(shell->ansi_parsing_timer, CLI_SHELL_ESCAPE_TIMEOUT_MS);
    char c = 0;
    mivo_check(mivo_thread_stdin_read(&c, 1, MivoWaitForever) == 1);
    // Without the unsigned cast, byte 0xFF could become -1, which dispatch takes for the escape
    // timeout.
    dispatch(shell, cli_ansi_parser_feed(shell->ansi_parser, c), static_cast<uint8_t>(c));
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // Keys typed before the other side went are still handled.
    if(pipe_bytes_available(pipe) == 0)
        mivo_event_loop_stop(shell->event_loop);
}

void on_escape_timeout(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);
    // A byte that arrived in time but was not read yet (the thread ran late)
    // goes on with the sequence; reading it starts the timer again.
    if(pipe_bytes_available(shell->pipe) > 0)
        return;
    // The timer also runs out after ordinary typing. The parser then has no lone ESC pending and
    // reports nothing done, so dispatch returns at once.
    dispatch(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser), -1);
}

void print_notification(CliShell* shell, MivoString* text) {
    const char* tag = shell->prompt ? shell->prompt->c_str() : "notification";
    // Goes back to the first column so that the notification overwrites the prompt and the line
    // being edited; each row below then erases whatever is left to its right.
    cli_output_write("\033[1G");
    std::string_view rest(mivo_string_get_cstr(text), mivo_string_size(text));
    // Every row gets its own tag: "a\r\nb" prints two tagged rows, and an empty text prints one
    // row with the tag alone.
    for(;;) {
        const size_t end = rest.find("\r\n");
        const CliString piece(rest.substr(0, end));
        cli_output_printf("\033[96m[%s]\033[0m %s\033[0m\033[0K\r\n", tag, piece.c_str());
        if(end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 2);
    }
    // The rows took the place of the edited line, so the line is drawn again below them, followed
    // by the completions if they were showing.
    cli_shell_line_redraw(line_of(shell));
    if(cli_shell_completions_is_displaying(completions_of(shell)))
        cli_shell_completions_draw(completions_of(shell));
    cli_output_flush();
}

void on_api_request(void* object, void* context) {
    (void)object;
    CliShell* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request;
    if(mivo_message_queue_get(shell->api_queue, &request, 0) != MivoStatusOk)
        return;
    if(request.type == CliShellApiRequestTypeNotification)
        print_notification(shell, request.text);
    // Must come after the printing: the text belongs to the waiting caller, who is free to release
    // it once unblocked.
    api_lock_unlock(request.api_lock);
}

// Releases every caller still waiting; no request is accepted afterwards.
void close_api(CliShell* shell) {
    // Notifiers test the flag and queue their request under this same mutex. A request is
    // therefore either in the queue before the flag is set, and released by the loop below, or
    // refused.
    mivo_check(mivo_mutex_acquire(shell->api_mutex, MivoWaitForever) == MivoStatusOk);
    shell->api_closed = true;
    mivo_check(mivo_mutex_release(shell->api_mutex) == MivoStatusOk);
    CliShellApiRequest request;
    while(mivo_message_queue_get(shell->api_queue, &request, 0) == MivoStatusOk)
        api_lock_unlock(request.api_lock);
}

void command_help(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = static_cast<CliShell*>(context);
    cli_output_write("Available commands:\r\n\033[32m");
    size_t printed = 0;
    // No null test is needed for the built-in registry: this command is found through it, so it is
    // present while the command runs.
    for(CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        for(const auto& [name, command] : *cli_registry_get_commands(registry)) {
            (void)command;
            cli_output_printf("%-30s", name.c_str());
            // The count carries on from one registry to the next, so the columns do not start
            // afresh between them.
            if(++printed % CLI_SHELL_MENU_COLUMNS == 0)
                cli_output_write("\r\n");
        }
        cli_registry_unlock(registry);
    }
    if(shell->ext_config)
        cli_output_write("\033[0m\r\nIf you added a new external command and can't see it above, "
                         "run `reload_ext_cmds`");
    cli_output_write("\033[0m\r\nFind out more: " CLI_DOCS_URL);
}

void command_exit(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = static_cast<CliShell*>(context);
    cli_shell_line_set_about_to_exit(line_of(shell));
    // Only asks the loop to stop. The clean-up happens in shell_thread after mivo_event_loop_run
    // returns.
    mivo_event_loop_stop(shell->event_loop);
}

int32_t command_thread(void* context) {
    CliCommandThreadData* data = static_cast<CliCommandThreadData*>(context);
    // Standard input and output belong to a thread, so the new thread must connect itself; the
    // shell's own connection does not carry over.
    if(!(data->command.flags & CliCommandFlagDontAttachStdio))
        pipe_install_as_stdio(data->pipe);
    data->command.execute_callback(data->pipe, data->args, data->command.context);
    // A command may end in the middle of a line, and that text has to leave the buffer before the
    // thread ends.
    mivo_thread_stdout_flush();
    return 0;
}

int32_t shell_thread(void* context) {
    CliShell* shell = static_cast<CliShell*>(context);

    if(pipe_state(shell->pipe) == PipeStateBroken) {
        // Nobody is there to talk to; still hand back what we were given.
        close_api(shell);
        if(shell->free_pipe_on_exit)
            pipe_free(shell->pipe);
        return 0;
    }

    CliRegistry* builtin = cli_registry_alloc();
    // These commands work on the shell's own line, loop and registries, so they run inline on this
    // thread. The default stack size stored with them is not used.
    const CliCommandFlag builtin_flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(builtin, "help", builtin_flags, command_help, shell);
    cli_registry_add_command(builtin, "?", builtin_flags, command_help, shell);
    cli_registry_add_command(builtin, "exit", builtin_flags, command_exit, shell);
    // The second slot is searched last, so a caller's command named "help" takes precedence over
    // the one here.
    shell->registries[1] = builtin;

    // The line comes first because the completions are built on it; they are freed in the opposite
    // order below.
    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell, line);

    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = mivo_event_loop_alloc();
    shell->ansi_parsing_timer = mivo_event_loop_timer_alloc(shell->event_loop, on_escape_timeout,
                                                            MivoEventLoopTimerTypeOnce, shell);
    // The queue has existed since cli_shell_alloc, so requests may already be waiting in it when
    // the loop starts.
    mivo_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue,
                                            MivoEventLoopEventIn, on_api_request, shell);
    // Needs the event loop to exist, and must precede the greeting and the prompt, which are
    // written through the standard output it connects.
    cli_shell_install_pipe(shell);

    MIVO_LOG_D(CLI_SHELL_TAG, "Started");
    shell->motd(shell->callback_context);
    cli_shell_line_print_prompt(line);
    cli_output_flush();

    mivo_event_loop_run(shell->event_loop);

    MIVO_LOG_D(CLI_SHELL_TAG, "Stopped");
    cli_output_flush();
    // The handler must not run again once close_api has begun to empty the queue and the
    // components it draws with are about to go.
    mivo_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    close_api(shell);
    cli_shell_completions_free(completions_of(shell));
    cli_shell_line_free(line);
    shell->components[CliShellComponentCompletions] = nullptr;
    shell->components[CliShellComponentLine] = nullptr;
    // The pipe and the timer are both tied to the loop, so they are taken away before the loop
    // itself is freed.
    cli_shell_detach_pipe(shell);
    mivo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    mivo_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    cli_registry_free(builtin);
    shell->registries[1] = nullptr;

    // Last, because the loop and this thread's standard input and output referred to the pipe
    // until the detach above.
    if(shell->free_pipe_on_exit)
        pipe_free(shell->pipe);
    return 0;
}

// Also true for a shell that was never started, which is what allows the setters to be called
// between allocation and start.
bool is_stopped(CliShell* shell) {
    return mivo_thread_get_state(shell->thread) == MivoThreadStateStopped;
}

} // namespace

void cli_shell_install_pipe(CliShell* shell) {
    // Acts on the calling thread, so this has to run on the shell's thread: once at start-up and
    // again after each command that had the pipe to itself.
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived,
                                   static_cast<MivoEventLoopEvent>(0));
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, static_cast<MivoEventLoopEvent>(0));
}

void cli_shell_detach_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    // Ends this thread's own use of the pipe for input and output, so that it does not compete
    // with a command running on another thread.
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
}

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    mivo_check(motd);
    mivo_check(pipe);
    mivo_check(registry);

    CliShell* shell = mivo_new<CliShell>();
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    // Kept by pointer and not freed with the shell, so the registry must outlive it.
    shell->registries[0] = registry;
    shell->ext_config = ext_config;
    // The queue and mutex are made here and not on the shell's thread, so that a notification can
    // be queued even before the shell starts.
    shell->api_queue = mivo_message_queue_alloc(CLI_SHELL_QUEUE_SIZE, sizeof(CliShellApiRequest));
    shell->api_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    shell->thread = mivo_thread_alloc_ex("CliShell", CLI_SHELL_STACK_SIZE, shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    mivo_check(shell);
    mivo_check(is_stopped(shell));
    // Only what cli_shell_alloc created is left to free; shell_thread releases the components, the
    // loop and the built-in registry before it ends.
    mivo_message_queue_free(shell->api_queue);
    mivo_mutex_free(shell->api_mutex);
    mivo_thread_free(shell->thread);
    mivo_delete(shell);
}

void cli_shell_start(CliShell* shell) {
    mivo_check(shell);
    mivo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    mivo_check(shell);
    mivo_thread_join(shell->thread);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    mivo_check(shell);
    // The shell's thread reads the prompt without a lock, so it may change only while that thread
    // is not running.
    mivo_check(is_stopped(shell));
    if(prompt)
        shell->prompt = prompt;
    else
        shell->prompt.reset();
}

const char* cli_shell_get_prompt(CliShell* shell) {
    mivo_check(shell);
    // The pointer goes stale when the prompt is set again or the shell is freed.
    return shell->prompt ? shell->prompt->c_str() : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    mivo_check(shell);
    mivo_check(is_stopped(shell));
    shell->free_pipe_on_exit = true;
}

void cli_shell_notification_print(CliShell* shell, MivoString* text) {
    mivo_check(shell);
    mivo_check(text);
    // The shell thread would wait for itself.
    mivo_check(mivo_thread_get_current() != shell->thread);

    // The text is passed by pointer, which works because the caller stays blocked until the shell
    // is done with it.
    CliShellApiRequest request = {CliShellApiRequestTypeNotification, nullptr, text};
    mivo::api_call(request.api_lock, [&] {
        for(;;) {
            mivo_check(mivo_mutex_acquire(shell->api_mutex, MivoWaitForever) == MivoStatusOk);
            const bool closed = shell->api_closed;
            // Tries without waiting: a wait for free space while holding the mutex would keep
            // close_api from setting its flag. A full queue is retried after the mutex is
            // released.
            const bool queued =
                !closed && mivo_message_queue_put(shell->api_queue, &request, 0) == MivoStatusOk;
            mivo_check(mivo_mutex_release(shell->api_mutex) == MivoStatusOk);
            // False means nothing was queued, so nobody would ever release the lock; true means
            // the shell's side will release it.
            if(closed)
                return false;
            if(queued)
                return true;
            // Several notifiers at once: wait for the shell to catch up.
            mivo_delay_ms(1);
        }
    });
}

void cli_shell_execute_command(CliShell* shell, MivoString* command) {
    mivo_check(shell);
    mivo_check(command);

    const std::string_view line(mivo_string_get_cstr(command), mivo_string_size(command));
    const size_t space = line.find(' ');
    // Only one space is dropped: "log  x" gives the name "log" and the arguments " x". Without a
    // space, the whole line is the name and the arguments are empty.
    const CliString name(line.substr(0, space));
    const CliString arguments(space == std::string_view::npos ? std::string_view()
                                                              : line.substr(space + 1));
    MivoString* name_string = mivo_string_alloc_set_str(name.c_str());
    MivoString* args_string = mivo_string_alloc_set_str(arguments.c_str());

    // Commands run only once the loader service exists.
    mivo_record_open("loader");

    // Filled with a copy, so no registry lock is held while the command runs, and a long command
    // does not block other users of the registry.
    CliRegistryCommand found = {};
    bool is_found = false;
    for(CliRegistry* registry : shell->registries) {
        if(registry && cli_registry_get_command(registry, name_string, &found)) {
            is_found = true;
            break;
        }
    }

    if(!is_found) {
        cli_output_printf("\033[31mcould not find command `%s`, try `help`\033[0m", name.c_str());
    } else if(found.flags & CliCommandFlagUseShellThread) {
        // The event loop handles no key until this returns, because the callback occupies the
        // shell's thread.
        found.execute_callback(shell->pipe, args_string, found.context);
    } else {
        // The command owns the pipe until it ends; every byte typed
        // meanwhile is its input.
        cli_output_flush();
        cli_shell_detach_pipe(shell);
        CliCommandThreadData data = {found, shell->pipe, args_string};
        MivoThread* thread = mivo_thread_alloc_ex(
            name.c_str(), static_cast<uint32_t>(found.stack_depth), command_thread, &data);
        mivo_thread_start(thread);
        mivo_thread_join(thread);
        mivo_thread_free(thread);
        // Must follow the join, or the shell and the command would both read from the pipe and
        // share out the typed bytes between them.
        cli_shell_install_pipe(shell);
    }

    mivo_string_free(name_string);
    mivo_string_free(args_string);
    // Closed only now, so the record stays open for as long as the command runs.
    mivo_record_close("loader");
}

namespace {
// Takes the place of an absent greeting, so shell_thread can call the callback without a null
// test.
void no_motd(void* context) {
    (void)context;
}
} // namespace

// Blocks the calling thread until the shell ends. It does not ask the shell to free the pipe,
// which remains the caller's to release.
void cli_shell_run_on_pipe(PipeSide* pipe, CliRegistry* registry, const char* prompt,
                           CliShellMotd motd, void* motd_context) {
    CliShell* shell = cli_shell_alloc(motd ? motd : no_motd, motd_context, pipe, registry, nullptr);
    if(prompt)
        cli_shell_set_prompt(shell, prompt);
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
}
