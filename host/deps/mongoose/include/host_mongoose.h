// Host-only reads of the web library stand-in, for the board's test points
// and tests. Firmware code for the device never calls these.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Connections accepted by any listener of the process and not yet freed. */
size_t host_mongoose_accepted_connections(void);

#ifdef __cplusplus
}
#endif
