/**
 * @file value_index.h
 * Lookup of a text in a table of texts.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Index of the first non-null entry equal to text; 0 when none matches,
 *  so entry 0 doubles as the default. */
size_t value_index_string(const char* text, const char* const table[], size_t count);

#ifdef __cplusplus
}
#endif
