/**
 * @file mongoose_glue.h
 * The web library's ties to the system: clock, random source, log output,
 * allocator, and its file-system table over the storage service.
 */
#pragma once

#include "mongoose.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The web library's file-system operations over the storage service. */
struct mg_fs* http_fs_get(void);

#ifdef __cplusplus
}
#endif
