/*
 * Compares entries front to back, case-sensitively; a result of 0 does not tell a match from no
 * match.
 */
#include "toolbox/value_index.h"

#include "core/check.h"

#include <cstring>

extern "C" size_t value_index_string(const char* text, const char* const table[], size_t count) {
    mivo_check(text != nullptr && table != nullptr);
    for(size_t i = 0; i < count; i++) {
        if(table[i] != nullptr && std::strcmp(table[i], text) == 0)
            return i;
    }
    return 0;
}
