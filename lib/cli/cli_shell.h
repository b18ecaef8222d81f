/**
 * @file cli_shell.h
 * An interactive shell on one end of a pipe: line editing, history,
 * completion, and commands from a registry, each on a thread of its own
 * unless its flags ask for the shell's thread.
 */
#pragma once

#include "cli/cli.h"
#include "cli/cli_registry.h"
#include "core/mivo_string.h"
#include "toolbox/pipe.h"

/** Greeting, called on the shell thread when it starts. */
typedef void (*CliShellMotd)(void* context);

typedef struct CliShell CliShell;

/** A stopped shell on `pipe` running commands of `registry` (not owned);
 *  `ext_config` is kept for external commands, which these shells never
 *  load (pass NULL). */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);

/** After cli_shell_join. The pipe end is freed by the shell thread itself
 *  when cli_shell_free_pipe_on_exit was asked for. */
void cli_shell_free(CliShell* shell);

void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

/** Text shown before ">: ". Only while the shell is stopped. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
const char* cli_shell_get_prompt(CliShell* shell);

/** Lets the shell thread free its pipe end when it ends. Only while the
 *  shell is stopped. */
void cli_shell_free_pipe_on_exit(CliShell* shell);

/** From any thread but the shell's: prints `text` above the line being
 *  edited and redraws it; returns once printed (at once when the shell has
 *  already ended). */
void cli_shell_notification_print(CliShell* shell, MivoString* text);

/** Runs one command line ("name arguments") on the shell thread. */
void cli_shell_execute_command(CliShell* shell, MivoString* command);

/** Runs a shell on `pipe` until it ends (exit, Ctrl+D or a broken pipe) and
 *  frees it; the pipe end stays the caller's. For transports that own a
 *  thread per session, such as the launcher's control interface. */
void cli_shell_run_on_pipe(PipeSide* pipe, CliRegistry* registry, const char* prompt,
                           CliShellMotd motd, void* motd_context);
