/**
 * @file update_config.h
 * The check of an update before it is armed, and the pointer file
 * "/ext/.sys_update.txt" that tells update-on-boot which manifest to run.
 */
#pragma once

#include <stdbool.h>

#include "storage/storage.h"
#include "update_util/update_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"

typedef struct UpdateConfig UpdateConfig;

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

const char* update_config_validation_get_error_str(UpdateConfigValidation validation);

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* config);
UpdateManifest* update_config_get_manifest(UpdateConfig* config);
/** Reads and checks the manifest and its update stage as update-on-boot will. */
UpdateConfigValidation update_config_load(UpdateConfig* config, const char* manifest_path);
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);

#ifdef __cplusplus
}
#endif
