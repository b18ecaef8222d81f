/* ------------------------------------------------------------------------
 * Init
 * ---------------------------------------------------------------------- */
#ifndef LV_INIT_H
#define LV_INIT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the paired calls that start and stop the layer; neither takes an argument or returns a
   result. */
void lv_init(void);
void lv_deinit(void);

#ifdef __cplusplus
}
#endif

#endif /* LV_INIT_H */
