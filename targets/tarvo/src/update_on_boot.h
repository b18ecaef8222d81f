/**
 * @file update_on_boot.h
 * The boot into an update: without the scheduler, read the card directly,
 * follow the pointer file to the update manifest, load the update stage it
 * names, check it and jump to it from the start of SRAM.
 *
 * Every step that fails returns; nothing is logged (no log port yet). The
 * caller resets, and since the boot mode was set back to Normal first, the
 * next start is a normal one.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "update_util/update_manifest.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The pointer file as update-on-boot reads it (volume 1). */
#define PLATFORM_BOOT_POINTER_FILE "1:/.sys_update.txt"
/** The stage runs from here. */
#define PLATFORM_BOOT_STAGE_ADDRESS 0x20000000U

/** Runs the whole update boot; returns only when it failed. */
void platform_boot_to_update(void);

/** MPU, clocks, interrupts and the card controller, and the disk driver
 *  linked for both volumes. */
void platform_boot_update_sys_init(void);

/** Brings the card up and mounts "0:/" and "1:/" with their free space
 *  known. On failure nothing stays mounted. */
bool platform_boot_update_mount_fs(void);

/** The manifest path named by the pointer file, with its "/ext/" or
 *  "/bkp/" turned into the volume prefix; NULL when the file is missing,
 *  empty, 256 bytes or longer, holds a zero byte or names no volume. */
MivoString* platform_boot_read_manifest_path(const char* pointer_path);

/** The manifest at that path (1 to 2047 bytes of JSON) with its paths put
 *  under the manifest's folder; NULL when it cannot be read or parsed, or
 *  is not a version 1 manifest for this hardware target. */
UpdateManifest* platform_boot_load_update_config(const char* manifest_path);

/** Loads the manifest's stage (1 byte to 2 MiB) into a heap buffer and
 *  checks its CRC-32. On success the buffer is the caller's. */
bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** buffer, size_t* size);

/** Interrupts off, the image moved to the start of SRAM, and the jump. */
__attribute__((noreturn)) void platform_boot_jump_to_stage(uint8_t* buffer, size_t size);

/** Mount, pointer, manifest, stage and jump. Returns only on failure,
 *  with the manifest path read so far (or NULL) and whether the volumes
 *  are still mounted. */
void platform_boot_exec_update(MivoString** manifest_path, bool* mounted);

/** Unmounts both volumes if mounted and releases their objects. */
void platform_boot_update_sys_deinit(void);

#ifdef __cplusplus
}
#endif
