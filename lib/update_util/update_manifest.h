/**
 * @file update_manifest.h
 * The manifest "update.json" of an update bundle.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Update-on-boot reads at most this much of a manifest, */
#define UPDATE_MANIFEST_MAX_SIZE 2047u
/** and loads an update stage of at most this size. */
#define UPDATE_STAGE_MAX_SIZE (2u * 1024u * 1024u)
/** The pointer file holds a path of at most this many bytes. */
#define UPDATE_POINTER_PATH_MAX 255u

typedef struct UpdateManifest UpdateManifest;

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
/** False when the text is not JSON; otherwise every known key is taken. */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const uint8_t* data, size_t size);
/** Reads the whole open file; false for an empty file or a short read. */
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
/** Puts folder + "/" before every path entry that is not empty. */
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* folder);
/** The selected path (NULL for an unknown selector). */
const MivoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path);
uint8_t updater_manifest_get_target(UpdateManifest* manifest);
uint32_t updater_manifest_get_version(UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(UpdateManifest* manifest);
const char* updater_manifest_get_update_name(UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
