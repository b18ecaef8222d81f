/**
 * @file lwip_glue.h
 * The IP stack's operating-system layer over the core runtime: its use
 * counts, for diagnostics and tests.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t used;
    uint32_t max;
    uint32_t err;
} LwipGlueStat;

typedef struct {
    LwipGlueStat mutex;
    LwipGlueStat sem;
    LwipGlueStat mbox;
} LwipGlueStats;

/** A copy of the counters. */
LwipGlueStats lwip_glue_get_stats(void);

#ifdef __cplusplus
}
#endif
