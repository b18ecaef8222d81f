/* ------------------------------------------------------------------------
 * Memory, strings, UTF-8
 * ---------------------------------------------------------------------- */
#ifndef LV_MEM_H
#define LV_MEM_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_realloc(void* data_p, size_t new_size);
void lv_free(void* data);
char* lv_strdup(const char* src);
/* Supplied by the port. */
void lv_mem_init(void);
void lv_mem_deinit(void);
void* lv_malloc_core(size_t size);
void* lv_realloc_core(void* p, size_t new_size);
void lv_free_core(void* p);

/* Decodes one code point at txt[*i] and advances *i. Invalid or truncated
 * sequences give U+FFFD and consume one byte; the terminator is never
 * passed. */
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i);
uint32_t lv_text_get_encoded_length(const char* txt);

#ifdef __cplusplus
}
#endif

#endif /* LV_MEM_H */
