// A stand-in of the time service for the countdown and the canvas.
#include "fake_sntp.h"

#include <atomic>

#include "core/record.h"
#include "sntp/sntp.h"

namespace {

std::atomic<int64_t> utc{1772874303}; // 2026-03-07 09:05:03 UTC
int sntp_record;

} // namespace

extern "C" int64_t sntp_get_utc_timestamp(Sntp* sntp) {
    (void)sntp;
    return utc;
}

namespace apps_test {

void sntp_start() {
    static const bool created = [] {
        mivo_record_create(RECORD_SNTP, &sntp_record);
        return true;
    }();
    (void)created;
}

void sntp_set_utc(int64_t unix_seconds) {
    utc = unix_seconds;
}

} // namespace apps_test
