/**
 * @file lv_storage_fs.h
 * LVGL file-system driver "C" over the storage service: "C:/ext/a.bin"
 * opens the storage path "/ext/a.bin".
 */
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The driver record (letter 'C', no cache; user data: the "storage" record). */
extern lv_fs_drv_t lv_storage_fs_driver;

/** Opens the "storage" record and registers the driver. Call after lv_init. */
void lv_storage_driver_init(void);

#ifdef __cplusplus
}
#endif
