/**
 * @file applications.h
 * Rows of the generated tables: the services started at boot, the
 * applications the loader runs, the start-up hooks and the command table.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cli/cli.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NorvaneInternalApplicationFlagDefault = 0,
    NorvaneInternalApplicationFlagInsomniaSafe = 1,
} NorvaneInternalApplicationFlag;

typedef struct {
    MivoThreadCallback app; /**< entry function, called with the argument text */
    const char* name;       /**< display name, also the thread name */
    const char* appid;      /**< application id */
    size_t stack_size;      /**< bytes */
    uint32_t flags;         /**< NorvaneInternalApplicationFlag bits */
} NorvaneInternalApplication;

/** A start-up hook: run once at boot on a thread of its own. */
typedef void (*NorvaneInternalOnStartHook)(void);

typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size; /**< bytes */
    CliCommandFlag flags;
} NorvaneInternalCommandApplication;

/** The services started by the Init thread, in start order. */
extern const NorvaneInternalApplication NORVANE_SERVICES[];
extern const size_t NORVANE_SERVICES_COUNT;

/** The applications the loader can start, table by table. */
extern const NorvaneInternalApplication NORVANE_APPS[];
extern const size_t NORVANE_APPS_COUNT;
extern const NorvaneInternalApplication NORVANE_SYSTEM_APPS[];
extern const size_t NORVANE_SYSTEM_APPS_COUNT;
extern const NorvaneInternalApplication NORVANE_SETTINGS_APPS[];
extern const size_t NORVANE_SETTINGS_APPS_COUNT;
extern const NorvaneInternalApplication NORVANE_DEBUG_APPS[];
extern const size_t NORVANE_DEBUG_APPS_COUNT;

/** Application started right after boot; empty for none. */
extern const char NORVANE_AUTORUN_APP_NAME[];

/** Start-up hooks, run by the loader in table order. */
extern const NorvaneInternalOnStartHook NORVANE_ON_SYSTEM_START[];
extern const size_t NORVANE_ON_SYSTEM_START_COUNT;

/** Commands of the main command registry. */
extern const NorvaneInternalCommandApplication NORVANE_CLI_COMMANDS[];
extern const size_t NORVANE_CLI_COMMANDS_COUNT;

#ifdef __cplusplus
}
#endif
