/**
 * @file vorn_setup_ranges.h
 * What the timer setup lists offer; stored settings must fall inside them.
 */
#pragma once

#include <stdint.h>

typedef struct {
    uint32_t min;
    uint32_t max;
    uint32_t step;
} VornSetupRange;

/** Simple-mode minutes. */
static const VornSetupRange vorn_setup_range_time = {5, 1440, 5};
/** Interval work minutes. */
static const VornSetupRange vorn_setup_range_work = {5, 480, 5};
/** Rest minutes. */
static const VornSetupRange vorn_setup_range_rest = {5, 480, 5};
/** Work intervals of a sequence. */
static const VornSetupRange vorn_setup_range_cycles = {2, 35, 1};
