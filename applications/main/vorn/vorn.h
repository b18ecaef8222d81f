/**
 * @file vorn.h
 * The focus-timer application: work and rest intervals set on the back
 * display, shown to the people around on the front display, the status
 * lights and the Matter switch.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Application entry; the argument is ignored. */
int32_t vorn_app(void* p);

#ifdef __cplusplus
}
#endif
