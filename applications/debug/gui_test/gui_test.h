/**
 * @file gui_test.h
 * Gui test: a value item list with every item kind on the front display;
 * each change is logged under "GuiTest". Back leaves.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t gui_test_app(void* context);

#ifdef __cplusplus
}
#endif
