/**
 * @file device_name.h
 * The user-chosen device name: kept in a small text file, validated on
 * every change, announced on a hub. No thread of its own: the calls run in
 * the caller's thread under the object's lock.
 */
#pragma once

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/record.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DEVICE_NAME "device_name"

/** Most characters a name may have. */
#define DEVICE_NAME_MAX_LENGTH 20
/** The name used while none (or no valid one) is stored. */
#define DEVICE_NAME_DEFAULT "Orlume"
/** Where the name lives: plain text, no line end. */
#define DEVICE_NAME_FILE_DIR "/ext/apps_data/settings"
#define DEVICE_NAME_FILE_PATH DEVICE_NAME_FILE_DIR "/name.txt"

typedef struct DeviceName DeviceName;

/** Opens the "storage" record for the object's life. */
DeviceName* device_name_alloc(void);
void device_name_free(DeviceName* device_name);

/** Start-up hook: creates the record "device_name" and logs the name. */
void device_name_startup(void);

/** The stored name; the default (saved to the file) when there is none or
 *  it is invalid. */
void device_name_get(DeviceName* device_name, MivoString* name);

/** Validates and saves `name`, then publishes it on the change hub. On
 *  refusal or a failed save returns false and, when `error` is given, puts
 *  the reason there. */
bool device_name_set(DeviceName* device_name, const MivoString* name, MivoString* error);

/** Hub of name changes; the message is the new name as a MivoString. */
MivoPubSub* device_name_get_pubsub(DeviceName* device_name);

/** Whether `name` is a valid name; when not and `error` is given, the
 *  reason goes there. */
bool device_name_validate(const MivoString* name, MivoString* error);
bool device_name_validate_char(char c);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<DeviceName> device_name{RECORD_DEVICE_NAME};
} // namespace records
#endif
