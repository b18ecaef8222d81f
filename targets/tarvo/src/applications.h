/**
 * @file applications.h
 * Rows of the generated tables: the services table started at boot (and,
 * with their issues, the application, command and start-up hook tables).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NorvaneInternalApplicationFlagInsomniaSafe = 1,
} NorvaneInternalApplicationFlag;

typedef struct {
    MivoThreadCallback app; /**< entry function */
    const char* name; /**< thread name */
    const char* appid; /**< application id */
    size_t stack_size; /**< bytes */
    uint32_t flags; /**< NorvaneInternalApplicationFlag bits */
} NorvaneInternalApplication;

/** The services started by the Init thread, in start order. */
extern const NorvaneInternalApplication NORVANE_SERVICES[];
extern const size_t NORVANE_SERVICES_COUNT;

#ifdef __cplusplus
}
#endif
