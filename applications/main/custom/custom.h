/**
 * @file custom.h
 * The custom status mode: after a start menu it shows a steady keep-out
 * word, the work lights and the Matter switch on until the user goes back.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Application entry; the argument is ignored. */
int32_t custom_app(void* p);

#ifdef __cplusplus
}
#endif
