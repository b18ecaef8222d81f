/**
 * @file update_checker.h
 * "UpdateCheckerSrv": looks for a newer firmware in the update directory on
 * a schedule and tells its subscribers.
 */
#pragma once

#include "core/mivo_string.h"
#include "core/pubsub.h"
#include "core/record.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_UPDATE_CHECKER "update_checker"
#define UPDATE_CHECKER_DIRECTORY_PATH "/ext/update/directory.json"

typedef enum {
    UpdateCheckerStatusIdle = 0,
    UpdateCheckerStatusSuccess = 1,
    UpdateCheckerStatusError = 2,
    UpdateCheckerStatusNotConnected = 3,
    UpdateCheckerStatusTimeout = 4,
    UpdateCheckerStatusInProgress = 5,
    UpdateCheckerStatusCheckWifi = 6,
} UpdateCheckerStatus;

typedef enum {
    UpdateCheckerEventNewVersion = 0,
    UpdateCheckerEventNoNewVersion = 1,
    UpdateCheckerEventNoWifiConnection = 2,
    UpdateCheckerEventError = 3,
} UpdateCheckerEventType;

typedef struct {
    UpdateCheckerEventType type;
} UpdateCheckerEvent;

typedef struct UpdateChecker UpdateChecker;

/** What the directory offers for one channel and hardware target. */
typedef struct {
    MivoString* version;
    MivoString* url;
    MivoString* sha256;
} UpdateCheckerFound;

int32_t update_checker_srv(void* context);

/** Asks for a check now, without waiting. */
void update_checker_check_update(UpdateChecker* checker);
bool update_checker_is_new_version(UpdateChecker* checker);
void update_checker_get_current_version(UpdateChecker* checker, MivoString* out);
void update_checker_get_new_version(UpdateChecker* checker, MivoString* out);
void update_checker_get_new_firmware_url(UpdateChecker* checker, MivoString* out);
void update_checker_get_new_firmware_sha256(UpdateChecker* checker, MivoString* out);
/** Hub of UpdateCheckerEvent. */
MivoPubSub* update_checker_get_pubsub(UpdateChecker* checker);

/** The last version of the channel with a file of type "update_tar" for
 *  target "f<target>"; false when the file or the match is missing. */
bool update_checker_parse_directory(const char* path, const char* channel_id, unsigned target,
                                    UpdateCheckerFound* found);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<UpdateChecker> update_checker{RECORD_UPDATE_CHECKER};
} // namespace records
#endif
