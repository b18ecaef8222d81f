/**
 * @file crash.h
 * Crash path: the report, the handler hook and the host's halt behaviour.
 * The halt macros themselves are in core/check.h.
 */
#pragma once

#include "core/check.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Hook called while the report is written; a target may replace it
 *  (weak). The default prints "No additional crash handler defined.\r\n". */
void mivo_crash_handler(void);

#ifdef __cplusplus
}
#endif
