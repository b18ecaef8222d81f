/**
 * @file desktop.h
 * The desktop decides which application runs: the power-on application at
 * boot, then one default application per mode switch position, or whatever
 * another part asks for. Every change is hidden behind a short transition
 * on the front display. Clients open the record "desktop".
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/** Service entry ("DesktopSrv"); never returns. */
int32_t desktop_srv(void* context);

/** Any thread. Queues a start of `name` (display name or application id)
 *  with `args` (NULL or empty: none) without waiting; false when three
 *  requests are already waiting (the request is dropped). */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);

/** While pinned, mode switch moves are ignored. */
void desktop_pin_current_app(Desktop* desktop, bool pin);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Desktop> desktop{RECORD_DESKTOP};
} // namespace records
#endif
