/*
 * Keeps the status line, the download percentage and the current firmware offer of the update
 * screen behind one mutex. Check results and updater states come in through two functions that
 * store texts and return the event the caller should raise, while drawing reads a copy. The
 * download flag steers both: before it is set only check results count, afterwards only updater
 * states do. It is atomic and read without the mutex, so each input can be turned away before any
 * text is touched.
 */
#include "fw_update_model.h"

#include <atomic>

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/mutex.h"
#include "fw_update_progress.h"

#define TAG "FwUpdate"

struct FwUpdateModel {
    // Guards the fields below except the atomic flag; it is not taken for logging.
    MivoMutex* lock;
    // Guarded by lock.
    uint8_t progress_value;
    MivoString* fw_status;
    // URL and SHA-256 keep the last offered texts after a later "No new version"; is_new_version
    // alone tells whether they still stand for an offer.
    MivoString* fw_url;
    MivoString* fw_sha256;
    MivoString* new_fw_version;
    bool is_new_version;
    // Set from the download's start until the model is freed.
    std::atomic<bool> download_requested;
};

namespace {

// Held only to copy a few texts, never while logging or waiting on anything
// else; a writer on a busy machine can still keep it for a while, so it is
// waited for without limit rather than halting after some arbitrary time.
struct ModelLock : MivoMutexLock {
    explicit ModelLock(FwUpdateModel* model) : MivoMutexLock(model->lock) {}
};

FwUpdateModel* fw_update_model_checked(FwUpdateModel* model) {
    mivo_check(model != nullptr);
    return model;
}

} // namespace

extern "C" {

FwUpdateModel* fw_update_model_alloc(void) {
    // The memory comes from memmgr_calloc, so placement new is needed to begin the life of the
    // object and its std::atomic. The value initialization leaves progress at 0 and both flags
    // false.
    auto* model = new(memmgr_calloc(1, sizeof(FwUpdateModel))) FwUpdateModel{};
    model->lock = mivo_mutex_alloc(MivoMutexTypeNormal);
    model->fw_status = mivo_string_alloc_set_str("Checking for update...");
    model->fw_url = mivo_string_alloc();
    model->fw_sha256 = mivo_string_alloc();
    model->new_fw_version = mivo_string_alloc();
    return model;
}

// Nobody may call into the model any more, since the mutex goes too. The destructor is run by hand
// to match the placement new, and only then is the raw memory returned.
void fw_update_model_free(FwUpdateModel* model) {
    fw_update_model_checked(model);
    mivo_string_free(model->fw_status);
    mivo_string_free(model->fw_url);
    mivo_string_free(model->fw_sha256);
    mivo_string_free(model->new_fw_version);
    mivo_mutex_free(model->lock);
    model->~FwUpdateModel();
    memmgr_free(model);
}

bool fw_update_model_is_download_requested(FwUpdateModel* model) {
    // Acquire pairs with the release store in fw_update_model_set_download_requested, so a thread
    // that sees true also sees what was written before the store.
    return fw_update_model_checked(model)->download_requested.load(std::memory_order_acquire);
}

FwUpdateEvent fw_update_model_check_result(FwUpdateModel* model, UpdateCheckerEventType type,
                                           const char* version, const char* url,
                                           const char* sha256) {
    // Periodic results while a download of this visit runs would replace
    // the offer being installed.
    if(fw_update_model_is_download_requested(model)) {
        MIVO_LOG_I(TAG, "Check result %d ignored: update under way", static_cast<int>(type));
        return FwUpdateEventNone;
    }
    {
        ModelLock lock(model);
        // Withdrawn first, so that each result except a new version ends with nothing offered,
        // whatever an earlier check had found.
        model->is_new_version = false;
        switch(type) {
            case UpdateCheckerEventNewVersion:
                // A new version must bring all three texts; a null one halts. The other types may
                // pass null, as nothing below reads them.
                mivo_check(version != nullptr && url != nullptr && sha256 != nullptr);
                mivo_string_set_str(model->new_fw_version, version);
                mivo_string_set_str(model->fw_url, url);
                mivo_string_set_str(model->fw_sha256, sha256);
                mivo_string_set_str(model->fw_status, "New version, press OK to update");
                model->is_new_version = true;
                break;
            case UpdateCheckerEventNoNewVersion:
                mivo_string_set_str(model->fw_status, "No new version");
                break;
            case UpdateCheckerEventNoWifiConnection:
                mivo_string_set_str(model->fw_status, "No WiFi connection");
                break;
            // Each remaining type is shown as a failed check.
            default:
                mivo_string_set_str(model->fw_status, "Error checking update");
                break;
        }
    }
    // Logged after the lock is released, from the arguments and not from the model. The version is
    // used for a new version only, since it may be null otherwise.
    MIVO_LOG_I(TAG, "Check result %d, offered version \"%s\"", static_cast<int>(type),
               type == UpdateCheckerEventNewVersion ? version : "");
    return FwUpdateEventUpdateStatus;
}

FwUpdateEvent fw_update_model_updater_state(FwUpdateModel* model, const UpdaterUpdateState* state) {
    mivo_check(state != nullptr);
    // A state left by an earlier visit (a finished download above all)
    // must not install anything the person has not confirmed now.
    if(!fw_update_model_is_download_requested(model))
        return FwUpdateEventNone;
    switch(state->event) {
        case UpdaterUpdateEventDetailChange:
            // A detail change without text leaves the status line as it was.
            if(state->detail == nullptr)
                return FwUpdateEventNone;
            // fw_update_model_set_status takes the lock itself, so it is called here and below
            // with no ModelLock held.
            fw_update_model_set_status(model, mivo_string_get_cstr(state->detail));
            return FwUpdateEventUpdateStatus;
        case UpdaterUpdateEventActionProgress:
            if(state->action != UpdaterUpdateActionDownload)
                return FwUpdateEventNone;
            {
                // Percentage and text change under one lock, so a snapshot cannot pair the new
                // number with the old line.
                ModelLock lock(model);
                model->progress_value = fw_update_progress_percent(state->as_download.received_size,
                                                                   state->as_download.total_size);
                fw_update_progress_format(model->fw_status, state->as_download.received_size,
                                          state->as_download.total_size,
                                          state->as_download.speed_bytes_per_sec);
            }
            return FwUpdateEventUpdateStatus;
        case UpdaterUpdateEventActionDone:
            if(state->action != UpdaterUpdateActionDownload)
                return FwUpdateEventNone;
            // A good download is only half way: the status moves on to the checksum and the caller
            // gets DownloadDone to carry on from.
            if(state->status == UpdaterStatusOk) {
                fw_update_model_set_status(model, "Checking sha256...");
                return FwUpdateEventDownloadDone;
            }
            {
                // The text is built before the lock is taken and freed once the status holds its
                // own copy.
                MivoString* text = mivo_string_alloc_printf(
                    "Download failed: %s",
                    updater_get_status_string(static_cast<UpdaterStatus>(state->status)));
                fw_update_model_set_status(model, mivo_string_get_cstr(text));
                mivo_string_free(text);
            }
            return FwUpdateEventErrorOccurred;
        default:
            return FwUpdateEventNone;
    }
}

void fw_update_model_ok_pressed(FwUpdateModel* model) {
    ModelLock lock(fw_update_model_checked(model));
    model->progress_value = 0;
}

// Either output may be null if the caller only wants the answer. Texts are copied even when the
// result is false, so they mean something only after true.
bool fw_update_model_offer(FwUpdateModel* model, MivoString* url, MivoString* sha256) {
    ModelLock lock(fw_update_model_checked(model));
    if(url != nullptr)
        mivo_string_set(url, model->fw_url);
    if(sha256 != nullptr)
        mivo_string_set(sha256, model->fw_sha256);
    return model->is_new_version && !mivo_string_empty(model->fw_url);
}

void fw_update_model_set_download_requested(FwUpdateModel* model) {
    fw_update_model_checked(model)->download_requested.store(true, std::memory_order_release);
}

void fw_update_model_set_status(FwUpdateModel* model, const char* text) {
    {
        ModelLock lock(fw_update_model_checked(model));
        mivo_string_set_str(model->fw_status, text);
    }
    // Reads the caller's text again after the lock is gone, so it must stay valid for the whole
    // call.
    MIVO_LOG_I(TAG, "Status: %s", text);
}

// Status and percentage are read under the same lock and therefore belong to the same update.
uint8_t fw_update_model_snapshot(FwUpdateModel* model, MivoString* status) {
    ModelLock lock(fw_update_model_checked(model));
    mivo_string_set(status, model->fw_status);
    return model->progress_value;
}

} // extern "C"
