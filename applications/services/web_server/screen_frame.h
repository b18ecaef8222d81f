/**
 * @file screen_frame.h
 * Screen frames as the streaming routes send them: the front display's
 * 72 x 16 pixels as blue, green, red bytes, the back display's 160 x 80
 * greys at 4 bits a pixel (left pixel in the low nibble), run-length
 * encoded in blocks of 3 bytes (front, one pixel) or 2 bytes (back, four
 * pixels).
 */
#pragma once

#include "gui/gui.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCREEN_FRAME_FRONT_SIZE 3456U
#define SCREEN_FRAME_BACK_SIZE 6400U
/** Room for the larger raw frame. */
#define SCREEN_FRAME_RAW_MAX SCREEN_FRAME_BACK_SIZE
/** Room for the encoded frame of either display, worst case included. */
#define SCREEN_FRAME_ENCODED_MAX 7000U

/** Bytes of the raw frame of a display. */
size_t screen_frame_raw_size(GuiDisplayId display_id);

/** Packs the back display's 8-bit greys (12,800 bytes) into 6400 bytes. */
void back_buffer_l8_to_l4(uint8_t* out, const uint8_t* in);

/** Copies the display's frame into raw (at least screen_frame_raw_size
 *  bytes) under the GUI lock; returns the bytes written. */
size_t screen_frame_capture(Gui* gui, GuiDisplayId display_id, uint8_t* raw);

/** Run-length encodes a raw frame of the display into out; false (and 0)
 *  when it does not fit out_size. */
bool screen_frame_encode(GuiDisplayId display_id, const uint8_t* raw, uint8_t* out, size_t out_size,
                         size_t* encoded_size);

#ifdef __cplusplus
}
#endif
