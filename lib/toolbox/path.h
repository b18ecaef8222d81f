/**
 * @file path.h
 * Text manipulation of storage paths ("/ext/...", "/bkp/..."; separator "/").
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Strips blanks, tabs and line ends at both ends, then every trailing "/". */
void path_cleanup(MivoString* path);

/** The part after the last "/"; with trim_extension, cut before the last "."
 *  unless there is none or it starts the name. */
void path_extract_filename(const MivoString* path, MivoString* name, bool trim_extension);

/** The part between the last "/" (or the start) and the last "." after it
 *  (or the end). */
void path_extract_filename_no_ext(const char* path, MivoString* name);

/** Copies the extension, dot included, truncated to fit, when the last "."
 *  follows the last "/"; otherwise the buffer is left as it is. */
void path_extract_extension(const MivoString* path, char* extension, size_t extension_size);

/** The cleaned path up to its last "/": "/ext/a/b" gives "/ext/a", "/ext" gives "". */
void path_extract_dirname(const char* path, MivoString* dirname);

/** Appends "/" and the suffix, trimmed of blanks and of "/" at both ends. */
void path_append(MivoString* path, const char* suffix);

/** out = path, then path_append(out, suffix). */
void path_concat(const char* path, const char* suffix, MivoString* out);

#ifdef __cplusplus
}
#endif
