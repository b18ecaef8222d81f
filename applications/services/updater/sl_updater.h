/**
 * @file sl_updater.h
 * The co-processor flasher: writes an RPS image through the co-processor's
 * ROM serial bootloader on USART2 (menu, baud change, Kermit upload,
 * verdict), probes the bootloader's version, and reads the version an RPS
 * image header records.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    Si917BootloaderModeDefault = 0,
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

/** Percent 0..100 of the phase. */
typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percent,
                                          void* context);

typedef struct SlUpdater SlUpdater;

typedef struct {
    uint8_t build;
    uint8_t security;
    uint8_t minor;
    uint8_t major;
} UpdaterRpsFwVersion;

typedef struct {
    uint8_t patch;
    uint8_t customer_id;
    uint8_t rom_id;
    uint8_t chip_id;
} UpdaterRpsExtFwVersion;

typedef struct {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
} SlRpsNwpVersion;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* updater);
void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback,
                                      void* context);
/** Flashes an image (application, or radio stack when `is_stack_image`);
 *  true only when the bootloader reported success. `throttle` picks the
 *  baud rate row (0: 921600 ... 5: 9600). Runs in the calling thread. */
bool sl_updater_run(SlUpdater* updater, const char* path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t throttle);
/** Reads the bootloader's version line into `version`; flashes nothing. */
bool sl_update_probe(SlUpdater* updater, uint8_t throttle, MivoString* version);

/** The version fields of an RPS image (absolute offsets 12 and 44). */
bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version,
                              UpdaterRpsExtFwVersion* ext_version);
/** "%x%x.%u.%u.%u.%u.%u.%u": chip and ROM id, major, minor, security,
 *  patch, customer id, build. */
void sl_rps_format_nwp_version(MivoString* string, const SlRpsNwpVersion* version);

#ifdef __cplusplus
}
#endif
