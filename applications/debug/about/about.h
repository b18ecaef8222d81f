/**
 * @file about.h
 * The about application: version text, git branch and commit and build
 * date of the running firmware, scrollable on both displays.
 */
#pragma once

#include <stdint.h>

#include "core/mivo_string.h"
#include "version/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Application entry; the argument is ignored. Short Back leaves. */
int32_t about_app(void* context);

/** The shown text for a version record. */
void about_format(const Version* version, MivoString* text);

#ifdef __cplusplus
}
#endif
