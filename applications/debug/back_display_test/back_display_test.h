/**
 * @file back_display_test.h
 * Back display test: 13 patterns at 16 grey levels on a canvas that covers
 * the whole back display above every layer. Ok or Start: next pattern;
 * encoder: grey level; Back leaves.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t back_display_test(void* context);

#ifdef __cplusplus
}
#endif
