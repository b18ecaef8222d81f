/**
 * @file fw_update_model.h
 * What the firmware update screen shows and may do next, fed by the update
 * checker's results and the updater's states from their threads and read
 * by the application thread to draw: every field is guarded.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "update_checker/update_checker.h"
#include "updater/updater.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The scene's custom events the model asks for; 0: none. */
typedef enum {
    FwUpdateEventNone = 0,
    FwUpdateEventUpdateStatus = 2,
    FwUpdateEventDownloadDone = 4,
    FwUpdateEventErrorOccurred = 6,
} FwUpdateEvent;

typedef struct FwUpdateModel FwUpdateModel;

/** Status "Checking for update...", nothing offered, progress 0. */
FwUpdateModel* fw_update_model_alloc(void);
void fw_update_model_free(FwUpdateModel* model);

/** True while a download asked for in this visit runs: check results no
 *  longer touch the offer, and only now does a finished download count. */
bool fw_update_model_is_download_requested(FwUpdateModel* model);

/** A check result; the texts are read for a new version only. */
FwUpdateEvent fw_update_model_check_result(FwUpdateModel* model, UpdateCheckerEventType type,
                                           const char* version, const char* url,
                                           const char* sha256);

/** An updater state (the first one at subscription may be left from an
 *  earlier visit). */
FwUpdateEvent fw_update_model_updater_state(FwUpdateModel* model, const UpdaterUpdateState* state);

/** OK or Start: the bars go back to 0. */
void fw_update_model_ok_pressed(FwUpdateModel* model);

/** Copies the offer's URL and SHA-256 text; false when nothing is offered
 *  (or the URL is empty). */
bool fw_update_model_offer(FwUpdateModel* model, MivoString* url, MivoString* sha256);

/** The updater has taken the download of the offer. */
void fw_update_model_set_download_requested(FwUpdateModel* model);

void fw_update_model_set_status(FwUpdateModel* model, const char* text);

/** Copies the status text; returns the download's percentage. */
uint8_t fw_update_model_snapshot(FwUpdateModel* model, MivoString* status);

#ifdef __cplusplus
}
#endif
