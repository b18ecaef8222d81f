/**
 * @file init.h
 * Core start-up: initialisation before the scheduler, scheduler start and
 * the background scrubber.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Thread context before the scheduler: scrub queue, log, record registry. */
void mivo_init(void);
/** Starts the scheduler; returns only if the kernel dies. */
void mivo_run(void);
/** The scrubber, forever (the Init thread's last call). */
__attribute__((noreturn)) void mivo_background(void);

#ifdef __cplusplus
}
#endif
