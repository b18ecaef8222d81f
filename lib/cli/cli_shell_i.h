/**
 * @file cli_shell_i.h
 * Shell internals shared by the shell, its line editor and its completion
 * menu. Everything here runs on the shell thread.
 */
#pragma once

#include "cli/cli_ansi.h"
#include "cli/cli_registry.h"
#include "cli/cli_shell.h"
#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/thread.h"

#include <optional>
#include <string>
#include <vector>

/** Lines, most recent first (history) or in menu order (completions). */
typedef std::vector<CliString, MivoHeapAllocator<CliString>> CliStringList;

#define CLI_SHELL_TAG "CliShell"
#define CLI_SHELL_STACK_SIZE 4096U
#define CLI_SHELL_QUEUE_SIZE 4U
#define CLI_SHELL_ESCAPE_TIMEOUT_MS 10U
#define CLI_SHELL_HISTORY_SIZE 10U
#define CLI_SHELL_PROMPT_MAX 31U
#define CLI_SHELL_MENU_COLUMNS 3U
#define CLI_SHELL_MENU_COLUMN_WIDTH 30U

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentMAX = 2,
} CliShellComponent;

typedef enum {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef struct {
    CliShellApiRequestType type;
    MivoApiLock api_lock;
    MivoString* text; /**< owned by the caller */
} CliShellApiRequest;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

/** Consumes a key (true) or passes it on (false). */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* component);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[2]; /**< [0] given (not owned), [1] built-in */
    const CliCommandExternalConfig* ext_config;
    MivoThread* thread;
    std::optional<CliString> prompt;
    MivoMessageQueue* api_queue;
    MivoMutex* api_mutex; /**< orders notifications against the shell's end */
    bool api_closed;
    MivoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    MivoEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentMAX];
    PipeSide* pipe;
};

/* Pipe hand-over between the shell and its command threads. */
void cli_shell_install_pipe(CliShell* shell);
void cli_shell_detach_pipe(CliShell* shell);

/* Line editor. */
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
/** The formatted prompt ("<prompt>>: ", at most 31 characters). */
CliString cli_shell_line_format_prompt(CliShellLine* line);
size_t cli_shell_line_prompt_length(CliShellLine* line);
/** Prints "\r\n" and the prompt. */
void cli_shell_line_print_prompt(CliShellLine* line);
/** The entry on screen (the one being edited, or an earlier one browsed). */
CliString& cli_shell_line_get_shown(CliShellLine* line);
size_t cli_shell_line_get_position(CliShellLine* line);
void cli_shell_line_set_position(CliShellLine* line, size_t position);
/** Before an edit of a browsed entry: copy it over the editing entry and show
 *  that one, so history stays as it was. */
void cli_shell_line_edit_shown_entry(CliShellLine* line);
/** Redraws prompt and line and puts the cursor back. */
void cli_shell_line_redraw(CliShellLine* line);
/** A key meant for the line was refused: the line will not run. */
void cli_shell_line_refuse(CliShellLine* line);
/** What Enter prints instead of running a line that had a key refused. */
extern const char* const cli_shell_line_refused_text;
void cli_shell_line_set_about_to_exit(CliShellLine* line);
/** History, most recent first; entry 0 is the line being edited. */
const CliStringList& cli_shell_line_get_history(CliShellLine* line);

/* Completion menu. */
CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
bool cli_shell_completions_is_displaying(CliShellCompletions* completions);
/** Draws the menu again below the line (after a notification). */
void cli_shell_completions_draw(CliShellCompletions* completions);
