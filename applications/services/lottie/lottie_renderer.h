/**
 * @file lottie_renderer.h
 * The vector renderer behind the Lottie service, kept to these calls so
 * that another library can take its place. All calls are made on the
 * service thread.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct LottieRenderer LottieRenderer;

LottieRenderer* lottie_renderer_alloc(void);
void lottie_renderer_free(LottieRenderer* renderer);
/** Takes a Lottie JSON document; false when it cannot be parsed. */
bool lottie_renderer_load(LottieRenderer* renderer, const char* data, size_t size);
/** The loaded document's size, frame count and duration in seconds. */
bool lottie_renderer_get_info(LottieRenderer* renderer, uint32_t* width, uint32_t* height,
                              float* total_frames, float* duration_s);
/** Where frames go: ARGB8888 premultiplied, stride in pixels. */
bool lottie_renderer_set_target(LottieRenderer* renderer, uint32_t* buffer, uint32_t stride,
                                uint32_t width, uint32_t height);
/** Replaces the named slots' values (JSON object of slot id to value). */
bool lottie_renderer_override_slot(LottieRenderer* renderer, const char* slot_text);
/** Clears the target and draws the frame into it. */
bool lottie_renderer_draw(LottieRenderer* renderer, uint32_t frame);
