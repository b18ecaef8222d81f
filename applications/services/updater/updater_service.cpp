/*
 * Runs the update steps on the updater's thread. The event loop takes messages from the queue,
 * finds each one's step in a table, publishes the progress in the state cell and hands the status
 * to a waiting caller. Download writes the bundle file, unpack fills the staging folder from it,
 * prepare validates the manifest and writes the session config and pointer file, and apply resets
 * into the update boot mode. During prepare, the co-processor's running version is compared with
 * the bundle's to decide whether the radio stack is installed.
 */
#include "updater_i.h"

#include <string.h>

#include "cli_intercom/cli_intercom.h"
#include "fetch/fetch_loader.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_power.h"
#include "sl_updater.h"
#include "tar/tar_archive.h"
#include "toolbox/json_config.h"
#include "toolbox/path_create_dir.h"
#include "update_util/update_config.h"

#define TAG "Updater"

namespace {

constexpr uint32_t message_queue_size = 8;
constexpr uint32_t apply_delay_ms = 100;
constexpr size_t version_pipe_size = 128;
constexpr uint32_t version_thread_stack = 512;

// Action None marks the session messages, which publish their own event instead of the begin and
// done pair.
struct MessageHandler {
    UpdaterStatus (*step)(Updater* updater, UpdaterMessage* message);
    UpdaterUpdateAction action;
};

void set_state(Updater* updater, UpdaterUpdateEvent event, UpdaterUpdateAction action,
               UpdaterStatus status, bool clear_detail) {
    auto* state = static_cast<UpdaterUpdateState*>(mivo_state_acquire(updater->update_state));
    state->event = event;
    // None keeps the previous action, so after a session stop the cell still names the last step
    // that ran.
    if(action != UpdaterUpdateActionNone)
        state->action = action;
    state->status = status;
    // The cell's detail field points at this very string, so it may change only between acquire
    // and release.
    if(clear_detail)
        mivo_string_reset(updater->update_detail);
    mivo_state_release(updater->update_state);
}

UpdaterStatus do_session_start(Updater* updater, UpdaterMessage*) {
    set_state(updater, UpdaterUpdateEventSessionStart, UpdaterUpdateActionNone, UpdaterStatusOk,
              false);
    return UpdaterStatusOk;
}

UpdaterStatus do_session_stop(Updater* updater, UpdaterMessage*) {
    set_state(updater, UpdaterUpdateEventSessionStop, UpdaterUpdateActionNone, UpdaterStatusOk,
              false);
    return UpdaterStatusOk;
}

void download_status_callback(FetchLoaderStatus status, void* context) {
    auto* updater = static_cast<Updater*>(context);
    auto* state = static_cast<UpdaterUpdateState*>(mivo_state_acquire(updater->update_state));
    // The action stays Download, as the begin event set it. The byte counts are not cleared when
    // the download ends, so readers have to go by event and action to tell whether they are
    // current.
    state->event = UpdaterUpdateEventActionProgress;
    state->as_download.total_size = status.total_download_size;
    state->as_download.received_size = status.received_download_size;
    state->as_download.speed_bytes_per_sec = static_cast<uint32_t>(status.speed_bytes_per_sec);
    mivo_state_release(updater->update_state);
}

void download_state_callback(const MivoString* text, void* context) {
    auto* updater = static_cast<Updater*>(context);
    auto* state = static_cast<UpdaterUpdateState*>(mivo_state_acquire(updater->update_state));
    state->event = UpdaterUpdateEventDetailChange;
    // Changed in place: the cell's detail pointer is set once in updater_alloc() and keeps
    // pointing at update_detail.
    mivo_string_set(updater->update_detail, text);
    mivo_state_release(updater->update_state);
}

void download_done_callback(FetchLoaderDoneStatus status, void* context) {
    auto* updater = static_cast<Updater*>(context);
    // A status other than the three below goes out as an unknown failure, so the waiting step gets
    // a message in that case too.
    DownloadQueueMessage message = {UpdaterStatusUnknownFailure};
    if(status == FetchLoaderDoneStatusSuccess)
        message.status = UpdaterStatusOk;
    else if(status == FetchLoaderDoneStatusFailure)
        message.status = UpdaterStatusDownloadFailure;
    else if(status == FetchLoaderDoneStatusAbort)
        message.status = UpdaterStatusDownloadAbort;
    // The queue has one slot and is emptied before each run, so the first result of a run finds
    // room without waiting.
    mivo_message_queue_put(updater->download_queue, &message, MivoWaitForever);
}

UpdaterStatus do_download(Updater* updater, UpdaterMessage* message) {
    const char* url = mivo_string_get_cstr(message->download.url);
    const char* path = mivo_string_get_cstr(message->download.path);
    // The shell makes the same check, but other callers of updater_download() reach this step
    // without it. This early exit has to free both strings itself.
    if(!updater_url_is_verified(url)) {
        // Whoever is on the way could hand over code of their own.
        MIVO_LOG_E(TAG, "Update bundle not downloaded: %s is not an https:// URL", url);
        mivo_string_free(message->download.url);
        mivo_string_free(message->download.path);
        return UpdaterStatusDownloadFailure;
    }
    MIVO_LOG_D(TAG, "Downloading update bundle from %s into %s", url, path);
    FetchLoader* loader = fetch_loader_alloc();
    updater->download_loader = loader;
    fetch_loader_set_status_callback(loader, download_status_callback, updater);
    fetch_loader_set_state_callback(loader, download_state_callback, updater);
    fetch_loader_set_done_callback(loader, download_done_callback, updater);
    // Drops a result left from an earlier run, which would otherwise be taken for this one's.
    mivo_message_queue_reset(updater->download_queue);
    // This value remains the answer when the loader does not start, as no done message is waited
    // for in that case.
    DownloadQueueMessage done = {UpdaterStatusUnknownFailure};
    // The loader always ends: every network wait of the download is bounded.
    if(fetch_loader_run(loader, url, path))
        mivo_message_queue_get(updater->download_queue, &done, MivoWaitForever);
    // The done message alone does not show that the loader has finished its work, so it is freed
    // only after it says so; freeing it earlier could pull it away from under its own processing.
    while(!fetch_loader_is_processing_done(loader))
        mivo_delay_ms(10);
    fetch_loader_free(loader);
    updater->download_loader = nullptr;
    if(done.status == UpdaterStatusDownloadFailure)
        MIVO_LOG_E(TAG, "Failed to download update bundle from %s into %s", url, path);
    else if(done.status == UpdaterStatusDownloadAbort)
        MIVO_LOG_D(TAG, "Update bundle download aborted");
    else if(done.status != UpdaterStatusOk)
        MIVO_LOG_D(TAG, "Update bundle download caused unknown failure");
    else
        MIVO_LOG_D(TAG, "Update bundle downloaded successfully");
    // url and path point into these strings, so they are freed after the last log line that prints
    // them.
    mivo_string_free(message->download.url);
    mivo_string_free(message->download.path);
    return done.status;
}

UpdaterStatus do_unpack(Updater* updater, UpdaterMessage* message) {
    const char* tar_path = mivo_string_get_cstr(message->unpack.tar_path);
    const char* staging = mivo_string_get_cstr(message->unpack.staging_path);
    MIVO_LOG_D(TAG, "Unpacking update bundle from %s into %s", tar_path, staging);
    UpdaterStatus status = UpdaterStatusOk;
    TarArchive* archive = nullptr;
    do {
        // Files of an earlier bundle would mix with the new ones, so the folder is removed first.
        // This happens before the archive is opened, so tar_path has to lie outside the staging
        // folder, as the default bundle.tar does.
        if(storage_dir_exists(updater->storage, staging)) {
            MIVO_LOG_D(TAG, "Cleaning up staging directory recursively...");
            storage_simply_remove_recursive(updater->storage, staging);
        }
        MIVO_LOG_D(TAG, "Creating staging directory...");
        // A fresh volume has no update folder yet: the parents are made too.
        if(path_recursive_create_dir(updater->storage, staging) != FSE_OK) {
            MIVO_LOG_E(TAG, "Failed to create staging directory %s", staging);
            status = UpdaterStatusUnpackCreateStagingDirectoryFailure;
            break;
        }
        archive = tar_archive_alloc(updater->storage);
        if(!tar_archive_open(archive, tar_path, TarOpenModeRead)) {
            MIVO_LOG_E(TAG, "Failed to open %s as .tar archive", tar_path);
            status = UpdaterStatusUnpackArchiveOpenFailure;
            break;
        }
        if(!tar_archive_unpack_to(archive, staging, nullptr)) {
            MIVO_LOG_E(TAG, "Failed to unpack %s contents into %s", tar_path, staging);
            status = UpdaterStatusUnpackArchiveUnpackFailure;
            break;
        }
        // Filled only after a complete unpack, by default with /ext/update/staging/update.json.
        // Whether the bundle really held that file is found out by the prepare step.
        if(message->unpack.manifest_path != nullptr) {
            mivo_string_printf(message->unpack.manifest_path, "%s/%s", staging,
                               UPDATER_MANIFEST_NAME);
        }
        MIVO_LOG_D(TAG, "Update bundle unpacked successfully");
    } while(false);
    // Still null when the staging folder could not be created.
    if(archive != nullptr)
        tar_archive_free(archive);
    // An open failure needs no cleanup, because the folder was created just before and nothing has
    // been unpacked. If emptying fails, that is logged, and the caller still gets the unpack
    // failure.
    if(status == UpdaterStatusUnpackArchiveUnpackFailure) {
        // What came out before the refused entry is no bundle: nothing of it
        // may stay for a later install to arm.
        MIVO_LOG_D(TAG, "Emptying staging directory...");
        storage_simply_remove_recursive(updater->storage, staging);
        if(path_recursive_create_dir(updater->storage, staging) != FSE_OK)
            MIVO_LOG_E(TAG, "Failed to create staging directory %s", staging);
    }
    mivo_string_free(message->unpack.tar_path);
    mivo_string_free(message->unpack.staging_path);
    return status;
}

UpdaterStatus do_installation_prepare(Updater* updater, UpdaterMessage* message) {
    const char* manifest_path = mivo_string_get_cstr(message->installation_prepare.manifest_path);
    MIVO_LOG_D(TAG, "Preparing update bundle for installation using manifest %s", manifest_path);
    UpdaterStatus status = UpdaterStatusOk;
    // Stays null until the manifest file is found; the cleanup after the loop relies on that.
    UpdateConfig* config = nullptr;
    do {
        MIVO_LOG_D(TAG, "Checking for manifest...");
        if(!storage_file_exists(updater->storage, manifest_path)) {
            MIVO_LOG_E(TAG, "Manifest file not found: %s", manifest_path);
            status = UpdaterStatusInstallationPrepareManifestNotFound;
            break;
        }
        MIVO_LOG_D(TAG, "Loading manifest configuration...");
        config = update_config_alloc();
        // The same limits as update-on-boot: what boot would refuse fails
        // here, before the reset.
        const UpdateConfigValidation validation = update_config_load(config, manifest_path);
        if(validation != UpdateConfigValidationOK) {
            MIVO_LOG_E(TAG, "Failed to load updater configuration: %s",
                       update_config_validation_get_error_str(validation));
            status = UpdaterStatusInstallationPrepareManifestInvalid;
            break;
        }
        MIVO_LOG_D(TAG, "Setting up session config...");
        UpdaterSessionConfig session{};
        updater_session_config_compose(update_config_get_manifest(config), &session);
        // Saved before the pointer file is written, so the flags are already stored when the new
        // pointer names this manifest.
        if(!updater_session_config_save(&session)) {
            MIVO_LOG_E(TAG, "Failed to set up session config");
            status = UpdaterStatusInstallationPrepareSessionConfigSetupFailure;
            break;
        }
        MIVO_LOG_D(TAG, "Setting up pointer file...");
        if(!update_config_write_pointer_file(updater->storage, manifest_path)) {
            MIVO_LOG_E(TAG, "Failed to set up pointer file");
            // Takes the saved flags back, since without a pointer file they belong to no prepared
            // update.
            updater_session_config_delete();
            status = UpdaterStatusInstallationPreparePointerSetupFailure;
            break;
        }
        MIVO_LOG_D(TAG, "Update bundle prepared for installation successfully");
    } while(false);
    if(config != nullptr)
        update_config_free(config);
    mivo_string_free(message->installation_prepare.manifest_path);
    return status;
}

UpdaterStatus do_installation_apply(Updater*, UpdaterMessage*) {
    // Has to come before the reset, or the device would restart without entering the update. The
    // prepare step must have succeeded earlier; keeping that order is up to the caller.
    mivo_hal_nvm_set_boot_mode(MivoHalNvmBootModeUpdate);
    MIVO_LOG_D(TAG, "Boot mode set to \"update\", device will reboot...");
    mivo_delay_ms(apply_delay_ms);
    // Control ends here: a waiting caller gets no status, and no done event is published.
    mivo_hal_power_reset();
}

// Indexed by MessageType, so the rows must keep the enum's order: type 3, MessageTypeUnpack, picks
// do_unpack. A new message type needs its row at the same position.
constexpr MessageHandler message_handlers[] = {
    {do_session_start, UpdaterUpdateActionNone},
    {do_session_stop, UpdaterUpdateActionNone},
    {do_download, UpdaterUpdateActionDownload},
    {do_unpack, UpdaterUpdateActionUnpack},
    {do_installation_prepare, UpdaterUpdateActionInstallationPrepare},
    {do_installation_apply, UpdaterUpdateActionInstallationApply},
};

void message_queue_callback(void* object, void* context) {
    (void)object;
    auto* updater = static_cast<Updater*>(context);
    UpdaterMessage message{};
    // Zero timeout, so the loop is not held up when the queue turns out to be empty. One message
    // is handled per call, and further ones wait until its step has returned.
    if(mivo_message_queue_get(updater->message_queue, &message, 0) != MivoStatusOk)
        return;
    mivo_check(message.type < sizeof(message_handlers) / sizeof(message_handlers[0]));
    const MessageHandler& handler = message_handlers[message.type];
    if(handler.action != UpdaterUpdateActionNone)
        set_state(updater, UpdaterUpdateEventActionBegin, handler.action, UpdaterStatusBusy, true);
    const UpdaterStatus status = handler.step(updater, &message);
    // Stored before the unlock, because result_status points into the waiting caller's stack
    // frame, which may be gone right afterwards. The done event comes after the unlock, so that
    // caller can already be running when the cell changes.
    if(message.result_status != nullptr)
        *message.result_status = status;
    api_lock_unlock(message.api_lock);
    if(handler.action != UpdaterUpdateActionNone)
        set_state(updater, UpdaterUpdateEventActionDone, handler.action, status, false);
}

struct VersionQuery {
    PipeSide* side;
};

int32_t version_thread(void* context) {
    auto* query = static_cast<VersionQuery*>(context);
    cli_command_sl_cli_send_command_get_response(query->side, "device_info");
    // Closing this side is what ends the read loop in nwp_get_active_version(), whether or not an
    // answer came.
    pipe_free(query->side);
    return 0;
}

bool path_set(UpdateManifest* manifest, UpdateManifestPath which) {
    const MivoString* path = updater_manifest_get_path(manifest, which);
    // An empty path counts as absent, so that part is left out of the update.
    return path != nullptr && !mivo_string_empty(path);
}

} // namespace

extern "C" {

bool updater_parse_nwp_version(const char* answer, MivoString* version) {
    // From "sl_nwp_firmware: 1.2\r\n" this takes "1.2": find the label, then the next ": ", skip
    // its two characters and copy up to the line end, or to the end of the text if there is none.
    // When label or separator is missing, version keeps its old content.
    const char* at = strstr(answer, "sl_nwp_firmware");
    if(at == nullptr)
        return false;
    at = strstr(at + strlen("sl_nwp_firmware"), ": ");
    if(at == nullptr)
        return false;
    at += 2;
    const size_t length = strcspn(at, "\r\n");
    mivo_string_reset(version);
    for(size_t i = 0; i < length; i++)
        mivo_string_push_back(version, at[i]);
    return true;
}

bool nwp_get_active_version(MivoString* version) {
    PipeSideBundle bundle = pipe_alloc(version_pipe_size, 1);
    // Lives on this stack while the thread uses it, so the function must not return before the
    // join below. The thread owns and frees bobs_side; alices_side is freed here.
    VersionQuery query{bundle.bobs_side};
    MivoThread* thread = mivo_thread_alloc_ex("updater_nwp_version_cli", version_thread_stack,
                                              version_thread, &query);
    mivo_thread_start(thread);
    // The query itself gives up when the shell stays silent, so the other
    // end always goes away and this drain ends.
    MivoString* answer = mivo_string_alloc();
    char byte = 0;
    // Reading comes before the join: the pipe is created with a size of 128 bytes, and a longer
    // answer needs this loop to make room while the thread is still writing.
    while(pipe_receive(bundle.alices_side, &byte, 1) == 1)
        mivo_string_push_back(answer, byte);
    pipe_free(bundle.alices_side);
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    const bool found = updater_parse_nwp_version(mivo_string_get_cstr(answer), version);
    mivo_string_free(answer);
    return found;
}

bool updater_nwp_session_is_current_version(const char* path) {
    MivoString* running = mivo_string_alloc();
    // True means install. It stays true when the running version is unknown or the image cannot be
    // opened or read, so the image is skipped only when both versions are known and equal.
    bool install = true;
    if(nwp_get_active_version(running)) {
        Storage* storage = mivo::record_open(records::storage);
        File* file = storage_file_alloc(storage);
        UpdaterRpsFwVersion fw{};
        UpdaterRpsExtFwVersion ext{};
        if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING) &&
           updater_rps_read_version(file, &fw, &ext)) {
            // Positional, in the field order of SlRpsNwpVersion. Patch and the three ids come from
            // the extended record, the rest from the basic one.
            const SlRpsNwpVersion image = {fw.major,    fw.minor,   ext.patch,   fw.build,
                                           fw.security, ext.rom_id, ext.chip_id, ext.customer_id};
            MivoString* text = mivo_string_alloc();
            // Gives the image's version the form the comparison needs: chip 0x17, ROM 0x11, major
            // 2, minor 10, security 1, patch 0, customer 0 and build 4 become "1711.2.10.1.0.0.4".
            // The texts are compared for equality, so an older image in the bundle is installed as
            // well.
            sl_rps_format_nwp_version(text, &image);
            MIVO_LOG_I(TAG, "Radio stack running %s, bundle %s", mivo_string_get_cstr(running),
                       mivo_string_get_cstr(text));
            install = !mivo_string_equal(text, running);
            mivo_string_free(text);
        }
        storage_file_close(file);
        storage_file_free(file);
        mivo_record_close(RECORD_STORAGE);
    } else {
        MIVO_LOG_W(TAG, "Radio stack version unknown: installing");
    }
    mivo_string_free(running);
    return install;
}

void updater_session_config_compose(UpdateManifest* manifest, UpdaterSessionConfig* config) {
    config->do_update_u5_firmware = path_set(manifest, UpdateManifestPathDfu);
    config->do_update_917_firmware = path_set(manifest, UpdateManifestPath917);
    // The co-processor is asked for its version only if the manifest names a radio image, because
    // && stops at an empty path.
    config->do_update_917_radio_stack =
        path_set(manifest, UpdateManifestPath917Radio) &&
        updater_nwp_session_is_current_version(
            mivo_string_get_cstr(updater_manifest_get_path(manifest, UpdateManifestPath917Radio)));
    config->do_update_resources = path_set(manifest, UpdateManifestPathResources);
}

bool updater_session_config_save(const UpdaterSessionConfig* config) {
    JsonConfig* json = json_config_alloc();
    const JsonConfigStatus opened = json_config_open(json, UPDATER_SESSION_CONFIG_PATH);
    // A missing file is accepted, as the four writes below supply its content; other open errors
    // skip them. The chain stops at the first write that fails.
    bool ok = opened == JsonConfigStatusOk || opened == JsonConfigStatusMissing;
    if(ok) {
        ok = json_config_write_bool(json, "do_update_u5_firmware", config->do_update_u5_firmware) ==
                 JsonConfigStatusOk &&
             json_config_write_bool(json, "do_update_917_firmware",
                                    config->do_update_917_firmware) == JsonConfigStatusOk &&
             json_config_write_bool(json, "do_update_917_radio_stack",
                                    config->do_update_917_radio_stack) == JsonConfigStatusOk &&
             json_config_write_bool(json, "do_update_resources", config->do_update_resources) ==
                 JsonConfigStatusOk;
    }
    // Called after a failure too, since it releases the object. Its status counts towards the
    // result, so good writes alone do not make a success.
    const bool written = json_config_free(json) == JsonConfigStatusOk;
    return ok && written;
}

bool updater_session_config_delete(void) {
    Storage* storage = mivo::record_open(records::storage);
    const bool ok = storage_simply_remove(storage, UPDATER_SESSION_CONFIG_PATH);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

Updater* updater_alloc(void) {
    auto* updater = new Updater{};
    updater->storage = mivo::record_open(records::storage);
    updater->power = mivo::record_open(records::power);
    updater->event_loop = mivo_event_loop_alloc();
    updater->message_queue = mivo_message_queue_alloc(message_queue_size, sizeof(UpdaterMessage));
    // One slot, free at the start: the first session takes it, and updater_session_stop() gives it
    // back.
    updater->update_lock = mivo_semaphore_alloc(1, 1);
    updater->update_state = mivo_state_alloc(sizeof(UpdaterUpdateState));
    updater->update_detail = mivo_string_alloc();
    updater->download_queue = mivo_message_queue_alloc(1, sizeof(DownloadQueueMessage));
    mivo_event_loop_subscribe_message_queue(updater->event_loop, updater->message_queue,
                                            MivoEventLoopEventIn, message_queue_callback, updater);
    UpdaterUpdateState initial{};
    initial.event = UpdaterUpdateEventNone;
    initial.action = UpdaterUpdateActionNone;
    initial.status = UpdaterStatusOk;
    initial.detail = updater->update_detail;
    mivo_state_set(updater->update_state, &initial);
    // Comes after the queue, lock and initial state are set up, so whoever opens the record finds
    // a complete object.
    mivo_record_create(RECORD_UPDATER, updater);
    return updater;
}

void updater_free(Updater* updater) {
    // The record goes first, so the object can no longer be opened while it is taken apart. The
    // queue is unsubscribed before it and the loop are freed.
    mivo_record_destroy(RECORD_UPDATER);
    mivo_event_loop_unsubscribe(updater->event_loop, updater->message_queue);
    mivo_message_queue_free(updater->download_queue);
    mivo_string_free(updater->update_detail);
    mivo_state_free(updater->update_state);
    mivo_semaphore_free(updater->update_lock);
    mivo_message_queue_free(updater->message_queue);
    mivo_event_loop_free(updater->event_loop);
    mivo_record_close(RECORD_POWER);
    mivo_record_close(RECORD_STORAGE);
    delete updater;
}

int32_t updater_srv(void* context) {
    (void)context;
    Updater* updater = updater_alloc();
    // Messages sent between the record's creation and this call wait in the queue, which has room
    // for 8.
    mivo_event_loop_run(updater->event_loop);
    return 0;
}

} // extern "C"
