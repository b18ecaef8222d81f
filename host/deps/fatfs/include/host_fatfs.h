/**
 * @file host_fatfs.h
 * Controls of the host FatFs stand-in (not part of FatFs).
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Folder holding the volume folders and their records; created when
 *  missing. Defaults to "$ORLUME_BOARD_DIR/emmc", else "board/emmc". */
void host_fatfs_set_root(const char* folder);
const char* host_fatfs_get_root(void);

/** The eMMC as the device leaves the factory: a card of `sectors` split into
 *  the 0x80000-sector backup partition and the rest, both exFAT and empty.
 *  Done only when the folder has no partition table yet; true when the card
 *  has one afterwards. */
bool host_fatfs_factory_format(const char* folder, unsigned long long sectors);

/** Makes volume 0 or 1 read as having no filesystem until the next f_mkfs. */
void host_fatfs_inject_no_filesystem(int volume, bool enable);

#ifdef __cplusplus
}
#endif
