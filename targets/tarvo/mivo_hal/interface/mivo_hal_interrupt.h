/**
 * @file mivo_hal_interrupt.h
 * Interrupt names for reports.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Name of an exception number (low 8 bits of the interrupt status):
 *  core exceptions below 16, the chip's interrupt lines from 16 on.
 *  NULL when the number has no name. */
const char* mivo_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
