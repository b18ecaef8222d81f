/**
 * @file cli_registry.h
 * The command registry: commands by name, each with its flags and the stack
 * size of the thread it runs on. Safe to use from any thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "cli/cli.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "core/mutex.h"

/** Stack of commands added without an explicit size. */
#define CLI_REGISTRY_DEFAULT_STACK_SIZE 4096U

/** One command, copied by value into and out of the registry. */
typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth; /**< bytes of the thread the command runs on */
} CliRegistryCommand;

/** Text on the system heap, as the command line keeps it. */
typedef std::basic_string<char, std::char_traits<char>, MivoHeapAllocator<char>> CliString;

struct CliStringHash {
    size_t operator()(const CliString& text) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(text));
    }
};

/** Commands by name. Iteration order is the dictionary's own. */
typedef std::unordered_map<CliString, CliRegistryCommand, CliStringHash, std::equal_to<CliString>,
                           MivoHeapAllocator<std::pair<const CliString, CliRegistryCommand>>>
    CliCommandDict;

typedef struct CliRegistry CliRegistry;

CliRegistry* cli_registry_alloc(void);

/** Only when nothing else uses the registry any more. */
void cli_registry_free(CliRegistry* registry);

/** Adds or replaces a command. Halts on a missing registry, name or
 *  callback, a name with a space, UseShellThread with DontAttachStdio, or
 *  (for a command on its own thread) a stack size a thread cannot have. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size);

/** cli_registry_add_command_ex with a 4096-byte stack. */
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);

/** Removes a command; the name is trimmed and inner spaces read as "_". */
void cli_registry_delete_command(CliRegistry* registry, const char* name);

/** Copies the command into `command`; false (and `command` untouched) when
 *  there is none of that name. */
bool cli_registry_get_command(CliRegistry* registry, MivoString* name, CliRegistryCommand* command);

/** Hold the lock while iterating cli_registry_get_commands. */
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);
