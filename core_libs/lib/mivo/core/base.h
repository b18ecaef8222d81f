/**
 * @file base.h
 * Types shared by every part of the core runtime: status codes, wait
 * time-outs and flag results.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Result of core calls. Negative values are errors. */
typedef enum {
    MivoStatusOk = 0,
    MivoStatusError = -1,
    MivoStatusErrorTimeout = -2,  /**< a non-zero time-out expired */
    MivoStatusErrorResource = -3, /**< not available and the time-out was 0 */
    MivoStatusErrorParameter = -4,
    MivoStatusErrorNoMemory = -5,
    MivoStatusErrorISR = -6, /**< not allowed in interrupt context */
    MivoStatusReserved = 0x7FFFFFFF,
} MivoStatus;

/** Time-out in kernel ticks (1 ms). */
typedef uint32_t MivoWait;

enum {
    MivoWaitForever = 0xFFFFFFFFU, /**< wait without limit */
};

/** Options and results of flag waits (thread flags and event flags).
 *  Results with bit 31 set are errors; valid flags are bits 0 to 30. */
typedef enum {
    MivoFlagWaitAny = 0x00000000U,
    MivoFlagWaitAll = 0x00000001U,
    MivoFlagNoClear = 0x00000002U,

    MivoFlagError = 0x80000000U,
    MivoFlagErrorUnknown = 0xFFFFFFFFU,
    MivoFlagErrorTimeout = 0xFFFFFFFEU,
    MivoFlagErrorResource = 0xFFFFFFFDU,
    MivoFlagErrorParameter = 0xFFFFFFFCU,
    MivoFlagErrorISR = 0xFFFFFFFAU,
} MivoFlag;

#ifndef MIVO_COUNT_OF
#define MIVO_COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))
#endif

#ifndef MIVO_UNUSED
#define MIVO_UNUSED(x) ((void)(x))
#endif

#ifdef __cplusplus
}
#endif
