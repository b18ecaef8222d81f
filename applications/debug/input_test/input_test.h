/**
 * @file input_test.h
 * Input test: counts Ok, Start and encoder steps and shows the switch
 * position on the back display. Short Back zeroes; long Back leaves.
 */
#pragma once

#include <stdint.h>

#include "core/mivo_string.h"
#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t ok;
    uint32_t start;
    int32_t encoder;
    int32_t switch_pos; /**< InputKey of the switch, -1 when none seen */
} InputTestAppModel;

int32_t input_test_app(void* context);

/** Applies one short key press to the model. */
void input_test_model_apply(InputTestAppModel* model, InputKey key);
/** The back display's content text. */
void input_test_model_format(const InputTestAppModel* model, MivoString* text);

#ifdef __cplusplus
}
#endif
