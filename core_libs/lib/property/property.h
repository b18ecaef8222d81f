/**
 * @file property.h
 * Key/value properties for information dumps: a key made of parts joined
 * by a separator, a value rendered from a format, handed to a callback.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    MivoString* key;
    MivoString* value;
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

/** Key = `parts_count` texts joined by `sep`; value = `format` applied to
 *  the remaining arguments, or, without a format, the next argument as a
 *  ready text. Then calls `out`(key, value, last, context). */
void property_value_out(PropertyValueContext* context, const char* format, size_t parts_count, ...);

#ifdef __cplusplus
}
#endif
