// The StorageSrv thread: start-up, mounting and the request loop.
#include "storage_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "mivo_hal_rtc.h"

// Brings up the backup and external volumes, then serves requests for as long as the thread runs.
// storage_srv builds the Storage object, publishes it as a record and only then takes messages
// from the queue, so requests are handled strictly one after another. Backup is mounted first, and
// external only after backup has passed its size check; a failed step is logged and the service
// starts all the same. The other functions turn error, status and filesystem codes into constant
// text.
#define TAG "Storage"

namespace {

// One byte short of 513 MiB. The test is "greater than", so a backup volume of 513 MiB or more is
// refused.
constexpr uint64_t bkp_size_limit = 0x200FFFFF;

} // namespace

FS_Error storage_internal_fs_info(Storage* app, StorageType type, uint64_t* total);

// Returns string literals, so callers must not free them; codes outside the list get the default
// text.
extern "C" const char* filesystem_api_error_get_desc(FS_Error error_id) {
    switch(error_id) {
        case FSE_OK:
            return "OK";
        case FSE_NOT_READY:
            return "filesystem not ready";
        case FSE_EXIST:
            return "file/dir already exist";
        case FSE_NOT_EXIST:
            return "file/dir not exist";
        case FSE_INVALID_PARAMETER:
            return "invalid parameter";
        case FSE_DENIED:
            return "access denied";
        case FSE_INVALID_NAME:
            return "invalid name/path";
        case FSE_INTERNAL:
            return "internal error";
        case FSE_NOT_IMPLEMENTED:
            return "function not implemented";
        case FSE_ALREADY_OPEN:
            return "file is already open";
        default:
            return "unknown error";
    }
}

extern "C" bool file_info_is_dir(const FileInfo* file_info) {
    mivo_check(file_info != nullptr);
    return file_info->flags & FSF_DIRECTORY;
}

extern "C" const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch(fs_type) {
        case FST_FAT12:
            return "FAT12";
        case FST_FAT16:
            return "FAT16";
        case FST_FAT32:
            return "FAT32";
        case FST_EXFAT:
            return "EXFAT";
        default:
            return "UNKNOWN";
    }
}

const char* storage_data_status_text(StorageStatus status) {
    switch(status) {
        case StorageStatusOK:
            return "ok";
        case StorageStatusNotReady:
            return "not ready";
        case StorageStatusNotMounted:
            return "not mounted";
        case StorageStatusNoFS:
            return "no filesystem";
        case StorageStatusNotAccessible:
            return "not accessible";
        case StorageStatusErrorInternal:
            return "internal";
        default:
            return "unknown";
    }
}

Storage* storage_app_alloc(void) {
    Storage* app = mivo_new<Storage>();
    // Up to eight requests can wait in the queue.
    app->message_queue = mivo_message_queue_alloc(8, sizeof(StorageMessage));
    app->pubsub = mivo_pubsub_alloc();
    app->path_aliased = mivo_string_alloc();
    app->path_storage = mivo_string_alloc();
    mivo_string_reserve(app->path_aliased, 256);
    mivo_string_reserve(app->path_storage, 256);

    // Gives every volume defined values before the drivers are set up and before any mount can
    // fail.
    for(StorageData& storage : app->storage) {
        storage.status = StorageStatusNotReady;
        storage.data = nullptr;
        storage.timestamp = mivo_hal_rtc_get_timestamp();
        storage.read_only = false;
    }
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);

    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    int bsp = storage_ext_init_bsp();
    uint64_t total = 0;
    // Each branch is reached only if the steps before it worked. Any failure on the backup side
    // therefore also skips the external mount, which a later StorageCommandSDMount can still do.
    if(bsp != 0) {
        MIVO_LOG_E(TAG, "Storage bsp init failed: %d", bsp);
    } else if(storage_ext_mount(bkp) != FSE_OK) {
        MIVO_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp->status));
    } else if(storage_internal_fs_info(app, ST_BKP, &total) != FSE_OK) {
        MIVO_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(bkp->status));
        // The volume did mount before its check failed, so it is unmounted again and not left half
        // accepted.
        storage_ext_unmount(bkp);
    } else if(total > bkp_size_limit) {
        MIVO_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
                   static_cast<unsigned long long>(total >> 20));
        storage_ext_unmount(bkp);
    } else {
        // Set only after the size check passes, and kept even if the external mount then fails.
        bkp->read_only = true;
        if(storage_ext_mount(ext) != FSE_OK) {
            MIVO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext->status));
        }
    }
    storage_posix_api_init(app);
    return app;
}

extern "C" int32_t storage_srv(void* context) {
    MIVO_UNUSED(context);
    Storage* app = storage_app_alloc();
    // Published only once the object is complete, so clients never find a queue or volume that is
    // not set up.
    mivo_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    for(;;) {
        // A get that does not return MivoStatusOk leaves no message to process, so the loop just
        // waits again.
        if(mivo_message_queue_get(app->message_queue, &message, MivoWaitForever) == MivoStatusOk) {
            storage_process_message(app, &message);
        }
    }
}
