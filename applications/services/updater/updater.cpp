/*
 * Turns calls from other threads into messages for the updater's own thread and guards them with a
 * session lock. A caller opens a session, sends its steps one after another and ends with a stop,
 * or with the reset of the apply step. The strings a step needs are allocated here and freed by
 * its handler on the other thread. Depending on the wait argument, the caller blocks for the
 * step's status or gets Ok right after queueing.
 */
#include "updater_i.h"

#include "core/api_call.h"
#include "mivo_hal_nvm.h"

#include <strings.h>

namespace {

// Indexed directly by UpdaterStatus, so the order has to follow the enum: 3,
// UpdaterStatusDownloadFailure, gives "Failed to download update bundle".
constexpr const char* status_texts[UpdaterStatusesCount] = {
    "Success",
    "Battery level too low",
    "Update already in progress",
    "Failed to download update bundle",
    "Download aborted",
    "Failed to create staging directory",
    "Failed to open tar file",
    "Failed to unpack tar file",
    "Manifest not found",
    "Failed to validate manifest",
    "Failed to save session config",
    "Failed to write pointer file",
    "Unknown error",
};

constexpr uint8_t min_charge_percent = 40;

// A step without an open session is a programming error.
void require_session(Updater* updater) {
    mivo_check(updater != nullptr);
    // The lock starts at 1, so a count of 0 means that a session is open; it does not tell whose.
    mivo_assert(mivo_semaphore_get_count(updater->update_lock) == 0);
}

void invoke_async(Updater* updater, UpdaterMessage* message) {
    // With both pointers null the handler has no result to write back; a failed step then shows in
    // the state cell and the log.
    message->api_lock = nullptr;
    message->result_status = nullptr;
    mivo_check(mivo_message_queue_put(updater->message_queue, message, MivoWaitForever) ==
               MivoStatusOk);
}

UpdaterStatus invoke_sync(Updater* updater, UpdaterMessage* message) {
    UpdaterStatus status = UpdaterStatusUnknownFailure;
    // Points into this stack frame, which works because the handler stores the status before it
    // unlocks the caller. On the updater's own thread this would block the very loop that has to
    // answer.
    message->result_status = &status;
    mivo::api_call(updater->message_queue, *message, message->api_lock);
    return status;
}

UpdaterStatus invoke(Updater* updater, UpdaterMessage* message, bool wait) {
    if(wait)
        return invoke_sync(updater, message);
    invoke_async(updater, message);
    return UpdaterStatusOk;
}

MivoString* optional(const char* text, const char* fallback) {
    // Null picks the fallback; an empty string is passed on as it is.
    return mivo_string_alloc_set_str(text != nullptr ? text : fallback);
}

} // namespace

extern "C" {

const char* updater_get_status_string(UpdaterStatus status) {
    // The cast turns negative values into large ones, so -1 ends here just as 13 does.
    if(static_cast<unsigned>(status) >= UpdaterStatusesCount)
        return "Unknown error code";
    return status_texts[status];
}

UpdaterStatus updater_get_allowance_status(Updater* updater) {
    PowerInfo info{};
    power_get_info(updater->power, &info);
    // 39 percent is refused and 40 passes. Below the limit, the debug flag and a connected USB
    // cable are both needed to go on.
    if(info.charge < min_charge_percent) {
        const bool bench =
            mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug) && power_is_usb_connected(updater->power);
        if(!bench)
            return UpdaterStatusBatteryLow;
    }
    return UpdaterStatusOk;
}

UpdaterStatus updater_session_start(Updater* updater) {
    mivo_check(updater != nullptr);
    const UpdaterStatus allowance = updater_get_allowance_status(updater);
    if(allowance != UpdaterStatusOk)
        return allowance;
    // Does not wait: a second caller gets Busy at once. As the battery check comes first, a low
    // battery is reported even while another session is open.
    if(mivo_semaphore_acquire(updater->update_lock, 0) != MivoStatusOk)
        return UpdaterStatusBusy;
    UpdaterMessage message{};
    message.type = MessageTypeSessionStart;
    invoke_async(updater, &message);
    return UpdaterStatusOk;
}

void updater_session_stop(Updater* updater) {
    mivo_check(updater != nullptr);
    UpdaterMessage message{};
    message.type = MessageTypeSessionStop;
    invoke_async(updater, &message);
    mivo_semaphore_release(updater->update_lock);
}

bool updater_url_is_verified(const char* url) {
    return url != nullptr && strncasecmp(url, "https://", 8) == 0 && url[8] != '\0';
}

UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool wait) {
    require_session(updater);
    mivo_check(url != nullptr);
    UpdaterMessage message{};
    message.type = MessageTypeDownload;
    message.download.url = mivo_string_alloc_set_str(url);
    message.download.path = optional(path, UPDATER_DEFAULT_BUNDLE_PATH);
    return invoke(updater, &message, wait);
}

UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             MivoString* manifest_path, bool wait) {
    require_session(updater);
    UpdaterMessage message{};
    message.type = MessageTypeUnpack;
    message.unpack.tar_path = optional(tar_path, UPDATER_DEFAULT_BUNDLE_PATH);
    message.unpack.staging_path = optional(staging_path, UPDATER_DEFAULT_STAGING_PATH);
    // Handed over as the caller's own string: without waiting, it has to stay alive until the step
    // has run.
    message.unpack.manifest_path = manifest_path;
    return invoke(updater, &message, wait);
}

UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool wait) {
    require_session(updater);
    UpdaterMessage message{};
    message.type = MessageTypeInstallationPrepare;
    message.installation_prepare.manifest_path =
        optional(manifest_path, UPDATER_DEFAULT_MANIFEST_PATH);
    return invoke(updater, &message, wait);
}

void updater_installation_apply(Updater* updater, bool wait) {
    require_session(updater);
    UpdaterMessage message{};
    message.type = MessageTypeInstallationApply;
    invoke(updater, &message, wait);
}

MivoState* updater_get_update_state(Updater* updater) {
    mivo_check(updater != nullptr);
    return updater->update_state;
}

} // extern "C"
