/**
 * @file message.h
 * The message application: one line of text on the front display, shown
 * until Short Back or the loader's exit signal.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Text shown when the application is started without one. */
#define MESSAGE_DEFAULT_TEXT "Hello There"

/** Application entry; context is the text to show (const char*) or NULL. */
int32_t message_app(void* context);

#ifdef __cplusplus
}
#endif
