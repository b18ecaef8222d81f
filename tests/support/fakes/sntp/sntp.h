/**
 * @file sntp.h
 * The time service's client calls as tests use them while the service
 * itself is not part of the build: the same names and types.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_SNTP "sntp"

typedef struct Sntp Sntp;

/** Unix time in seconds, UTC. */
int64_t sntp_get_utc_timestamp(Sntp* sntp);

#ifdef __cplusplus
}
#endif
