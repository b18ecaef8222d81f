/**
 * @file mivo_string.h
 * MivoString: the growable, zero-terminated byte string of the system.
 * Short texts stay inside the object; longer ones take one block of the
 * system heap owned by the string. Sizes and positions count bytes.
 *
 * A NULL string or text argument halts, and so does a position beyond the
 * size where the operation needs one inside it.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoString MivoString;

/** Search result meaning "not found" (all bits set). */
#define MIVO_STRING_FAILURE ((size_t)-1)

/* Allocation and life */

MivoString* mivo_string_alloc(void);
MivoString* mivo_string_alloc_set(const MivoString* source);
MivoString* mivo_string_alloc_set_str(const char* text);
MivoString* mivo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
MivoString* mivo_string_alloc_vprintf(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
void mivo_string_free(MivoString* string);
/** `destination` takes over the content of `source`, which is freed. */
void mivo_string_move(MivoString* destination, MivoString* source);
void mivo_string_reserve(MivoString* string, size_t capacity);
/** Empties the string and gives its heap block back. */
void mivo_string_reset(MivoString* string);

/* Access and comparison */

const char* mivo_string_get_cstr(const MivoString* string);
size_t mivo_string_size(const MivoString* string);
bool mivo_string_empty(const MivoString* string);
char mivo_string_get_char(const MivoString* string, size_t index);
void mivo_string_set_char(MivoString* string, size_t index, char c);
/** Byte order, as strcmp. */
int mivo_string_cmp(const MivoString* string, const MivoString* other);
int mivo_string_cmp_str(const MivoString* string, const char* text);
int mivo_string_cmpi_str(const MivoString* string, const char* text);
bool mivo_string_equal(const MivoString* string, const MivoString* other);
bool mivo_string_equal_str(const MivoString* string, const char* text);
bool mivo_string_start_with(const MivoString* string, const MivoString* prefix);
bool mivo_string_start_with_str(const MivoString* string, const char* prefix);
bool mivo_string_end_with_str(const MivoString* string, const char* suffix);
size_t mivo_string_hash(const MivoString* string);

/* Setting and appending */

void mivo_string_set(MivoString* string, const MivoString* source);
void mivo_string_set_str(MivoString* string, const char* text);
/** The slice of `source` from `start` (at most its size), at most `length` bytes. */
void mivo_string_set_n(MivoString* string, const MivoString* source, size_t start, size_t length);
void mivo_string_push_back(MivoString* string, char c);
void mivo_string_cat(MivoString* string, const MivoString* source);
void mivo_string_cat_str(MivoString* string, const char* text);
/** Replace the content with formatted text; return the number of characters. */
int mivo_string_printf(MivoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mivo_string_vprintf(MivoString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
/** Append formatted text; return the number of characters formatted. */
int mivo_string_cat_printf(MivoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

/* Search and edit. Positions from `start`, which may equal the size. */

size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start);
size_t mivo_string_search_char(const MivoString* string, char c, size_t start);
/** Last position of `c` at or after `start`, or MIVO_STRING_FAILURE. */
size_t mivo_string_search_rchar(const MivoString* string, char c, size_t start);
/** Replaces `length` bytes at `position` (clipped at the end) with `replacement`. */
void mivo_string_replace_at(MivoString* string, size_t position, size_t length,
                            const char* replacement);
/** Replaces the first `needle` at or after `start`; its position, or MIVO_STRING_FAILURE. */
size_t mivo_string_replace_str(MivoString* string, const char* needle, const char* replacement,
                               size_t start);
/** Keeps the first `length` bytes. */
void mivo_string_left(MivoString* string, size_t length);
/** Drops the bytes before `position` (everything when it is past the end). */
void mivo_string_right(MivoString* string, size_t position);
/** right(position), then left(length). */
void mivo_string_mid(MivoString* string, size_t position, size_t length);
/** Removes leading and trailing bytes that occur in `characters`. */
void mivo_string_trim(MivoString* string, const char* characters);
/** ASCII a to z become A to Z; every other byte stays. */
void mivo_string_to_upper_in_place(MivoString* string);
/** Number of code points. A byte sequence that is not UTF-8 counts one per
 *  maximal invalid part (as a decoder that substitutes U+FFFD would). */
size_t mivo_string_utf8_length(const MivoString* string);

#ifdef __cplusplus
}
#endif
