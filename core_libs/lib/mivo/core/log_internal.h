/**
 * @file log_internal.h
 * Between the log and the crash path only.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The crash path has begun: from now on every raw write goes through the
 *  interrupt branch (handlers only while no thread holds the log mutex) and,
 *  on the host, also to standard error, so no report goes unseen. */
void mivo_log_enter_crash_mode(void);

#ifdef __cplusplus
}
#endif
