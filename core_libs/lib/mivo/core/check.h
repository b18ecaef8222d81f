/**
 * @file check.h
 * The halt macros. Every programming error in the firmware ends in
 * __mivo_crash_implementation, which prints the crash report and stops.
 *
 * - mivo_crash(message): halt with a text (NULL: "Fatal Error")
 * - mivo_assert(condition): halt with "mivo_assert failed" when false
 * - mivo_check(condition): halt with "mivo_check failed" when false
 *
 * Both kinds stay active in every build.
 *
 * Host build: after the report the process ends with exit code
 * MIVO_HOST_HALT_EXIT_CODE, and the report is also written to standard
 * error. With the environment variable ORLUME_HALT=hang the process hangs
 * instead, as the device does.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Marker messages understood by the crash entry. */
#define MIVO_CRASH_MESSAGE_ASSERT ((const char*)(uintptr_t)1)
#define MIVO_CRASH_MESSAGE_CHECK ((const char*)(uintptr_t)2)

/** Exit code of a host process that halted through the crash path. */
#define MIVO_HOST_HALT_EXIT_CODE 70

/** The single crash entry; never returns. */
__attribute__((noreturn, noinline)) void __mivo_crash_implementation(const char* message);

#define mivo_crash(message) __mivo_crash_implementation(message)

#define mivo_assert(condition)                                                                     \
    ((condition) ? (void)0 : __mivo_crash_implementation(MIVO_CRASH_MESSAGE_ASSERT))

#define mivo_check(condition)                                                                      \
    ((condition) ? (void)0 : __mivo_crash_implementation(MIVO_CRASH_MESSAGE_CHECK))

#ifdef __cplusplus
}
#endif
