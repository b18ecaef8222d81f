// A stand-in of the time service: the record "sntp" and a UTC the test sets.
#pragma once

#include <cstdint>

namespace apps_test {

/** Creates the record once; later calls change nothing. */
void sntp_start();
/** The UTC the time service reports from now on. */
void sntp_set_utc(int64_t unix_seconds);

} // namespace apps_test
