/*
 * Builds one key and its value from a single variable argument list and passes both texts to the
 * context's callback.
 */
#include "property/property.h"

#include <cstdarg>

#include "core/check.h"

void property_value_out(PropertyValueContext* context, const char* format, size_t parts_count,
                        ...) {
    mivo_assert(context != nullptr);
    mivo_assert(context->key != nullptr && context->value != nullptr && context->out != nullptr);
    va_list args;
    va_start(args, parts_count);
    mivo_string_reset(context->key);
    // The key parts must come first in the list: "a" and "b" with separator '.' give "a.b", and
    // the value's arguments are read from there on.
    for(size_t i = 0; i < parts_count; i++) {
        if(i > 0)
            mivo_string_push_back(context->key, context->sep);
        mivo_string_cat_str(context->key, va_arg(args, const char*));
    }
    if(format != nullptr) {
        mivo_string_vprintf(context->value, format, args);
    } else {
        mivo_string_set_str(context->value, va_arg(args, const char*));
    }
    va_end(args);
    context->out(mivo_string_get_cstr(context->key), mivo_string_get_cstr(context->value),
                 context->last, context->context);
}
