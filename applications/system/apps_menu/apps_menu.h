/**
 * @file apps_menu.h
 * The applications menu: a title screen, then the list of applications
 * (the clock).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t apps_menu_app(void* argument);

#ifdef __cplusplus
}
#endif
