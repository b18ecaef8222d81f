// The update checker's own parts.
#pragma once

#include "update_checker.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/thread.h"

#define UPDATE_CHECKER_CONFIG_PATH "/data/config.json"
/** Names host[:port] of the update server in place of the build's (the
 *  launcher's --update-host, for tests). */
#define UPDATE_CHECKER_HOST_ENV "ORLUME_UPDATE_HOST"

typedef enum {
    CheckUpdateStatusSuccess = 2,
    CheckUpdateStatusError = 4,
    CheckUpdateStatusDone = 8,
    CheckUpdateStatusNoNewVersion = 16,
    CheckUpdateStatusNewVersion = 32,
} CheckUpdateStatus;

typedef void (*CheckUpdateDoneCallback)(uint32_t status, void* context);

struct CheckUpdate {
    MivoThread* thread;
    MivoString* json_url;
    MivoString* channel_id;
    MivoString* current_firmware_version;
    MivoString* new_firmware_version;
    MivoString* new_firmware_url;
    MivoString* new_firmware_sha256;
    uint32_t status;
    MivoSemaphore* is_processing_semaphore;
    /** Guards the version, URL and SHA-256 texts: the worker writes them
     *  while the getters read them on the service thread. */
    MivoMutex* lock;
    CheckUpdateDoneCallback callback_done;
    void* callback_context;
};

typedef enum {
    UpdateCheckerMessageTypeCheckUpdate = 0,
    UpdateCheckerMessageTypeIsNewVersion = 1,
    UpdateCheckerMessageTypeGetCurrentVersion = 2,
    UpdateCheckerMessageTypeGetNewVersion = 3,
    UpdateCheckerMessageTypeGetNewFirmwareUrl = 4,
    UpdateCheckerMessageTypeGetNewFirmwareSha256 = 5,
} UpdateCheckerMessageType;

typedef struct {
    UpdateCheckerMessageType type;
    MivoApiLock lock;
    bool* result;
    MivoString* string;
} UpdateCheckerMessage;

struct UpdateChecker {
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* timer;
    UpdateCheckerStatus status;
    CheckUpdate* check_update;
    MivoPubSub* event_pubsub;
    MivoMessageQueue* message_queue;
    uint32_t examination_interval;
    uint32_t reboot_examination_interval;
};

CheckUpdate* check_update_alloc(void);
/** False when a check runs already. */
bool check_update_start(CheckUpdate* check);
void check_update_free(CheckUpdate* check);

/** The service without its thread: built, and freed once its loop has
 *  returned with no check running. */
UpdateChecker* update_checker_alloc(void);
void update_checker_free(UpdateChecker* checker);
