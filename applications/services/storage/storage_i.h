// Inside the storage service: volumes, open entries, the medium's
// operations table and the request messages.
#pragma once

#include "storage/storage.h"

#include "core/api_lock.h"
#include "core/memmgr_allocator.h"
#include "core/message_queue.h"
#include "core/thread.h"

#include <list>

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

struct File {
    uint32_t file_id;
    FileType type;
    FS_Error error_id;
    int32_t internal_error_id;
    Storage* storage;
};

struct StorageData;

struct StorageFile {
    File* file;
    void* file_data;
    MivoString* path; /**< the medium's canonical name of the entry */
    bool writes;      /**< opened to change the file: no other open shares it */
};

using StorageFileList = std::list<StorageFile, MivoHeapAllocator<StorageFile>>;

/** Operations a medium offers for one volume. */
struct FS_Api {
    struct {
        bool (*const open)(StorageData*, File*, const char* path, FS_AccessMode, FS_OpenMode);
        bool (*const close)(StorageData*, File*);
        uint16_t (*const read)(StorageData*, File*, void* buff, uint16_t bytes_to_read);
        uint16_t (*const write)(StorageData*, File*, const void* buff, uint16_t bytes_to_write);
        bool (*const seek)(StorageData*, File*, uint32_t offset, bool from_start);
        uint64_t (*const tell)(StorageData*, File*);
        bool (*const truncate)(StorageData*, File*);
        uint64_t (*const size)(StorageData*, File*);
        bool (*const sync)(StorageData*, File*);
        bool (*const eof)(StorageData*, File*);
    } file;
    struct {
        bool (*const open)(StorageData*, File*, const char* path);
        bool (*const close)(StorageData*, File*);
        bool (*const read)(StorageData*, File*, FileInfo*, char* name, uint16_t name_length);
        bool (*const rewind)(StorageData*, File*);
    } dir;
    struct {
        FS_Error (*const stat)(StorageData*, const char* path, FileInfo*);
        FS_Error (*const remove)(StorageData*, const char* path);
        FS_Error (*const mkdir)(StorageData*, const char* path);
        FS_Error (*const fs_info)(StorageData*, const char* fs_path, uint64_t* total_space,
                                  uint64_t* free_space);
        /** The name the volume resolves a full path to, as one text: two
         *  paths name the same entry exactly when their names are equal. */
        void (*const canonical_path)(const char* path, MivoString* out);
        /** Gives an entry a new name on its volume; the new name must be free. */
        FS_Error (*const rename)(StorageData*, const char* old_path, const char* new_path);
    } common;
    struct {
        FS_Error (*const mount)(StorageData*);
        FS_Error (*const unmount)(StorageData*);
        FS_Error (*const format)(StorageData*);
        FS_Error (*const info)(StorageData*, SDInfo*);
        const char* (*const prefix)(StorageData*);
    } storage;
};

struct StorageData {
    const FS_Api* fs_api;
    void* data;
    StorageStatus status;
    StorageFileList files;
    uint32_t timestamp;
    bool read_only;
};

typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    /** Puts path + ".new" in the place of path (removing path first); only
     *  the settings files' replacement uses it. */
    StorageCommandCommonReplace = 28,
} StorageCommand;

/** The name of a file's replacement while it is written. */
#define STORAGE_REPLACEMENT_SUFFIX ".new"

typedef union {
    struct {
        File* file;
        const char* path;
        FS_AccessMode access_mode;
        FS_OpenMode open_mode;
        MivoThreadId thread_id;
    } fopen;
    struct {
        File* file;
        void* buff;
        uint16_t bytes_to_read;
    } fread;
    struct {
        File* file;
        const void* buff;
        uint16_t bytes_to_write;
    } fwrite;
    struct {
        File* file;
        uint32_t offset;
        bool from_start;
    } fseek;
    struct {
        File* file;
        const char* path;
        MivoThreadId thread_id;
    } dopen;
    struct {
        File* file;
        FileInfo* fileinfo;
        char* name;
        uint16_t name_length;
    } dread;
    struct {
        const char* path;
        uint32_t* timestamp;
        MivoThreadId thread_id;
    } ctimestamp;
    struct {
        const char* path;
        FileInfo* fileinfo;
        MivoThreadId thread_id;
    } cstat;
    struct {
        const char* fs_path;
        uint64_t* total_space;
        uint64_t* free_space;
        bool* is_read_only;
        MivoThreadId thread_id;
    } cfsinfo;
    struct {
        MivoString* path;
        MivoThreadId thread_id;
    } cresolvepath;
    struct {
        const char* path1;
        const char* path2;
        bool check_subdir;
        MivoThreadId thread_id;
    } cequivpath;
    struct {
        uint32_t id;
    } error;
    struct {
        File* file;
    } file;
    struct {
        const char* path;
        MivoThreadId thread_id;
    } path;
    struct {
        const char* path;
        SDInfo* info;
        MivoThreadId thread_id;
    } sdinfo;
    struct {
        bool readonly;
    } readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    MivoApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

struct Storage {
    MivoMessageQueue* message_queue;
    StorageData storage[ST_MAX];
    MivoPubSub* pubsub;
    MivoString* path_aliased;
    MivoString* path_storage;
};

/** Creates the service, mounts the volumes and checks the backup partition. */
Storage* storage_app_alloc(void);
/** Handles one message completely and releases its lock. */
void storage_process_message(Storage* app, StorageMessage* message);

const char* storage_data_status_text(StorageStatus status);
StorageType storage_get_type_by_path(const char* path);

/* The eMMC medium */
void storage_ext_init(StorageData* storage, uint8_t logical_unit);
/** 0 when the card came up. */
int storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
FS_Error storage_ext_mk_partititons(void);

/** Starts the POSIX file layer over the service. */
extern "C" void storage_posix_api_init(Storage* storage);
