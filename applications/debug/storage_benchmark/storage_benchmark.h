/**
 * @file storage_benchmark.h
 * Storage benchmark: counts the files and folders on /ext, then times
 * writes and reads of /ext/benchmark.bin at eight sizes and logs the
 * results under "StorageBenchmark". No screen; runs once.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_BENCHMARK_FILE "/ext/benchmark.bin"

/** Application entry. The exit signal is accepted at any time; the run
 *  then ends after the step under way. */
int32_t storage_benchmark(void* context);

#ifdef __cplusplus
}
#endif
