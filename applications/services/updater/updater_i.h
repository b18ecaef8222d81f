/**
 * @file updater_i.h
 * The updater's object, its messages and the steps (service and tests).
 */
#pragma once

#include "core/core.h"
#include "power/power.h"
#include "storage/storage.h"
#include "update_util/update_manifest.h"
#include "updater.h"

typedef enum : uint8_t {
    MessageTypeSessionStart = 0,
    MessageTypeSessionStop = 1,
    MessageTypeDownload = 2,
    MessageTypeUnpack = 3,
    MessageTypeInstallationPrepare = 4,
    MessageTypeInstallationApply = 5,
} MessageType;

typedef struct {
    union {
        struct {
            MivoString* url;
            MivoString* path;
        } download;
        struct {
            MivoString* tar_path;
            MivoString* staging_path;
            MivoString* manifest_path; /**< the caller's; filled when given */
        } unpack;
        struct {
            MivoString* manifest_path;
        } installation_prepare;
    };
    MivoApiLock api_lock; /**< NULL when nobody waits */
    UpdaterStatus* result_status;
    MessageType type;
} UpdaterMessage;

typedef struct {
    UpdaterStatus status;
} DownloadQueueMessage;

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

struct Updater {
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    MivoSemaphore* update_lock;
    MivoState* update_state;
    Storage* storage;
    Power* power;
    MivoString* update_detail;
    void* download_loader;
    MivoMessageQueue* download_queue;
};

#ifdef __cplusplus
extern "C" {
#endif

Updater* updater_alloc(void);
/** Tests: frees a service whose loop has returned. */
void updater_free(Updater* updater);

UpdaterStatus updater_get_allowance_status(Updater* updater);
void updater_session_config_compose(UpdateManifest* manifest, UpdaterSessionConfig* config);
bool updater_session_config_save(const UpdaterSessionConfig* config);
bool updater_session_config_delete(void);
/** True when the radio stack image at `path` must be installed. */
bool updater_nwp_session_is_current_version(const char* path);
/** The running radio stack version, from the co-processor shell's
 *  "device_info"; false when none came in time. */
bool nwp_get_active_version(MivoString* version);
/** The version text in a "device_info" answer (after "sl_nwp_firmware"
 *  and ": ", up to CR or LF). */
bool updater_parse_nwp_version(const char* answer, MivoString* version);

#ifdef __cplusplus
}
#endif
