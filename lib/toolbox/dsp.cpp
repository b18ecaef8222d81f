/*
 * Blends the last output with the new input: alpha 0.75, previous 4 and input 8 give 5.
 */
#include "toolbox/dsp.h"

extern "C" float dsp_low_pass(float input, float previous, float alpha) {
    return alpha * previous + (1.0f - alpha) * input;
}
