/**
 * @file event_flag.h
 * Event flags: 24 bits (0x00FFFFFF) a thread can wait on.
 */
#pragma once

#include "core/base.h"
#include "core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_EVENT_FLAG_MASK 0x00FFFFFFU

typedef struct MivoEventFlag MivoEventFlag;

MivoEventFlag* mivo_event_flag_alloc(void);
void mivo_event_flag_free(MivoEventFlag* flag);
/** The word after setting; from an interrupt the given bits, or
 *  MivoFlagErrorResource when the deferred set cannot be queued. */
uint32_t mivo_event_flag_set(MivoEventFlag* flag, uint32_t flags);
/** The word before clearing; from an interrupt MivoFlagErrorResource when
 *  the deferred clear cannot be queued. */
uint32_t mivo_event_flag_clear(MivoEventFlag* flag, uint32_t flags);
uint32_t mivo_event_flag_get(MivoEventFlag* flag);
/** The flag word, or MivoFlagErrorTimeout / MivoFlagErrorResource /
 *  MivoFlagErrorISR. Options: MivoFlagWaitAny / MivoFlagWaitAll, MivoFlagNoClear. */
uint32_t mivo_event_flag_wait(MivoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout);

extern const MivoEventLoopContract mivo_event_flag_event_loop_contract;

#ifdef __cplusplus
}
#endif
