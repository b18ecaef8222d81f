/**
 * @file updater.h
 * The updater service ("UpdaterSvc", record "updater"): runs the steps of
 * a firmware update on its own thread (session, download, unpack,
 * preparation, apply) and publishes its progress in a state cell.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "core/state.h"
#include "toolbox/pipe.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATER "updater"

#define UPDATER_DEFAULT_BUNDLE_PATH "/ext/update/bundle.tar"
#define UPDATER_DEFAULT_STAGING_PATH "/ext/update/staging"
#define UPDATER_MANIFEST_NAME "update.json"
#define UPDATER_DEFAULT_MANIFEST_PATH UPDATER_DEFAULT_STAGING_PATH "/" UPDATER_MANIFEST_NAME
#define UPDATER_SESSION_CONFIG_PATH "/ext/.update_session.json"

typedef enum {
    UpdaterStatusOk = 0,
    UpdaterStatusBatteryLow = 1,
    UpdaterStatusBusy = 2,
    UpdaterStatusDownloadFailure = 3,
    UpdaterStatusDownloadAbort = 4,
    UpdaterStatusUnpackCreateStagingDirectoryFailure = 5,
    UpdaterStatusUnpackArchiveOpenFailure = 6,
    UpdaterStatusUnpackArchiveUnpackFailure = 7,
    UpdaterStatusInstallationPrepareManifestNotFound = 8,
    UpdaterStatusInstallationPrepareManifestInvalid = 9,
    UpdaterStatusInstallationPrepareSessionConfigSetupFailure = 10,
    UpdaterStatusInstallationPreparePointerSetupFailure = 11,
    UpdaterStatusUnknownFailure = 12,
    UpdaterStatusesCount = 13,
} UpdaterStatus;

typedef enum {
    UpdaterUpdateActionDownload = 0,
    UpdaterUpdateActionUnpack = 1,
    UpdaterUpdateActionInstallationPrepare = 2,
    UpdaterUpdateActionInstallationApply = 3,
    UpdaterUpdateActionNone = 4,
} UpdaterUpdateAction;

typedef enum {
    UpdaterUpdateEventSessionStart = 0,
    UpdaterUpdateEventSessionStop = 1,
    UpdaterUpdateEventActionBegin = 2,
    UpdaterUpdateEventActionDone = 3,
    UpdaterUpdateEventDetailChange = 4,
    UpdaterUpdateEventActionProgress = 5,
    UpdaterUpdateEventNone = 6,
} UpdaterUpdateEvent;

typedef struct {
    struct {
        uint64_t total_size;
        uint64_t received_size;
        uint32_t speed_bytes_per_sec;
    } as_download;
    uint8_t event;  /**< UpdaterUpdateEvent */
    uint8_t action; /**< UpdaterUpdateAction */
    uint8_t status; /**< UpdaterStatus */
    const MivoString* detail;
} UpdaterUpdateState;

typedef struct Updater Updater;

/** Service entry ("UpdaterSvc"); never returns. */
int32_t updater_srv(void* context);

/** Opens a session: BatteryLow when the battery may not be used for an
 *  update, Busy when a session is open. */
UpdaterStatus updater_session_start(Updater* updater);
void updater_session_stop(Updater* updater);
/** Update code comes over a verified channel only: true for an https://
 *  URL (the CA bundle and the server's name are checked on the way). */
bool updater_url_is_verified(const char* url);
/** The steps; each needs an open session. With wait false they return Ok
 *  at once. */
UpdaterStatus updater_download(Updater* updater, const char* url, const char* path, bool wait);
UpdaterStatus updater_unpack(Updater* updater, const char* tar_path, const char* staging_path,
                             MivoString* manifest_path, bool wait);
UpdaterStatus updater_installation_prepare(Updater* updater, const char* manifest_path, bool wait);
/** Sets the boot mode to Update and resets the device. */
void updater_installation_apply(Updater* updater, bool wait);
MivoState* updater_get_update_state(Updater* updater);
const char* updater_get_status_string(UpdaterStatus status);

/** The shell command "update". */
void updater_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Updater> updater{RECORD_UPDATER};
} // namespace records
#endif
