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

/** A whole file through that table, NUL-terminated, from the web library's
 *  allocator (mg_free). NULL when it is missing, empty, longer than limit
 *  or not read whole. */
char* http_fs_read_text(const char* path, size_t limit, size_t* length);

#ifdef __cplusplus
}
#endif
