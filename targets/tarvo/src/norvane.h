/**
 * @file norvane.h
 * Start-up of the firmware: from reset to the running services table.
 */
#pragma once

#include "version/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Entry of the Init thread. */
int32_t init_task(void* context);

/** Banner, boot-mode line, services, "Startup complete". */
void norvane_init(void);
/** Logs the version block of a record (or that there is none). */
void norvane_print_version(const char* type, const Version* version);
/** Starts every row of the services table, one thread each. */
void norvane_init_services(void);

#ifdef __cplusplus
}
#endif
