/**
 * @file sntp.cpp
 * The time synchronisation service's public calls: messages to "SntpSrv".
 */
#include "sntp_i.h"

#include "datetime/datetime.h"
#include "mivo_hal_rtc.h"

#include "core/api_call.h"
#include "core/check.h"

namespace {

// The message carries pointers into the caller's stack, so the caller's frame must outlive the
// handling; the service releases message->lock once it has written its answer.
void sntp_send(Sntp* sntp, SntpMessage* message) {
    mivo_check(sntp != nullptr);
    mivo::api_post(sntp->message_queue, *message, message->lock);
}

} // namespace

extern "C" {

void sntp_get_settings(Sntp* sntp, SntpSettings* settings) {
    mivo_check(settings != nullptr);
    SntpMessage message = {SntpMessageTypeGetSettings, api_lock_alloc_locked(), nullptr, settings};
    sntp_send(sntp, &message);
}

bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings) {
    mivo_check(settings != nullptr);
    bool result = false;
    // The message's settings pointer is not const because a get request writes through it, hence a
    // local copy here.
    SntpSettings copy = *settings;
    SntpMessage message = {SntpMessageTypeSetSettings, api_lock_alloc_locked(), &result, &copy};
    sntp_send(sntp, &message);
    return result;
}

int64_t sntp_get_utc_timestamp(Sntp* sntp) {
    SntpSettings settings{};
    sntp_get_settings(sntp, &settings);
    DateTime now{};
    mivo_hal_rtc_get_datetime(&now);
    // The offset is in minutes: 240 takes 14400 seconds off the local time.
    return static_cast<int64_t>(datetime_datetime_to_timestamp(&now)) -
           static_cast<int64_t>(settings.timezone_offset) * 60;
}

SntpState sntp_get_state(Sntp* sntp) {
    mivo_check(sntp != nullptr);
    // The state is atomic, so it is read directly, without waiting for the service's loop.
    return sntp->state.load();
}

} // extern "C"
