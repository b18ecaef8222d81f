// The web library's file-system table over the storage service. Every
// operation opens the storage record around its calls; failures are
// reported as false, 0 or no file, never as a halt.
#include "mongoose_glue.h"

#include "core/log.h"
#include "core/record.h"
#include "storage/storage.h"

#define TAG "MongooseGlue"

namespace {

// Each call needs a matching storage_close(), on failure paths too.
Storage* storage_open() {
    return mivo::record_open(records::storage);
}

void storage_close() {
    mivo_record_close(RECORD_STORAGE);
}

// Returns 0 when the path can't be read, otherwise the flags, with MG_FS_DIR added for a
// directory. Either output may be null. A failed timestamp query only makes mtime 0; the entry
// still counts as present.
int fs_stat(const char* path, size_t* size, time_t* mtime) {
    MIVO_LOG_D(TAG, "fs_stat: %s", path);
    Storage* storage = storage_open();
    FileInfo info{};
    int flags = 0;
    if(storage_common_stat(storage, path, &info) == FSE_OK) {
        uint32_t timestamp = 0;
        if(storage_common_timestamp(storage, path, &timestamp) != FSE_OK)
            timestamp = 0;
        if(size != nullptr)
            *size = static_cast<size_t>(info.size);
        if(mtime != nullptr)
            *mtime = static_cast<time_t>(timestamp);
        flags = MG_FS_READ | MG_FS_WRITE | (file_info_is_dir(&info) ? MG_FS_DIR : 0);
    }
    storage_close();
    return flags;
}

// All entries share one name buffer, so fn must copy a name it wants to keep. A directory that
// doesn't open yields no calls, and the clean-up is the same either way.
void fs_list(const char* path, void (*fn)(const char*, void*), void* userdata) {
    MIVO_LOG_D(TAG, "fs_list: %s", path);
    Storage* storage = storage_open();
    File* dir = storage_file_alloc(storage);
    if(storage_dir_open(dir, path)) {
        char name[255];
        FileInfo info{};
        while(storage_dir_read(dir, &info, name, sizeof(name)))
            fn(name, userdata);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    storage_close();
}

// Returns a File that the caller owns until fs_close(), or null. MG_FS_WRITE decides the mode even
// when MG_FS_READ is also set, and it opens for appending, so existing content is kept.
void* fs_open(const char* path, int flags) {
    MIVO_LOG_D(TAG, "fs_open: %s (flags: 0x%x)", path, static_cast<unsigned>(flags));
    if(flags & MG_FS_DIR) {
        MIVO_LOG_W(TAG, "TODO: %s MG_FS_DIR", "fs_open");
        return nullptr;
    }
    // The web server's own thread holds its downloads and uploads, so an
    // open never waits for a holder: readers share a file, and a writer of a
    // file being read (or a reader of one being written) is refused at once.
    Storage* storage = storage_open();
    File* file = storage_file_alloc(storage);
    const bool opened = (flags & MG_FS_WRITE)
                            ? storage_file_try_open(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND)
                            : storage_file_try_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    // Only the record is closed here. The File stays in use, and the read, write, seek and close
    // operations work on it without opening the record again.
    storage_close();
    if(!opened) {
        // The error text is taken from the File, so it must be logged before the File is freed.
        MIVO_LOG_D(TAG, "fs_open: %s: %s", path, storage_file_get_error_desc(file));
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

// Ends the life of the File from fs_open(); fd must not be used afterwards.
void fs_close(void* fd) {
    MIVO_LOG_D(TAG, "fs_close: fd=%p", fd);
    File* file = static_cast<File*>(fd);
    storage_file_close(file);
    storage_file_free(file);
}

// May return less than len. http_fs_read_text() takes 0 as no more data.
size_t fs_read(void* fd, void* buf, size_t len) {
    const size_t n = storage_file_read(static_cast<File*>(fd), buf, len);
    MIVO_LOG_T(TAG, "fs_read: fd=%p, len=%zu, result=%zu", fd, len, n);
    return n;
}

size_t fs_write(void* fd, const void* buf, size_t len) {
    MIVO_LOG_T(TAG, "fs_write: fd=%p, len=%zu", fd, len);
    const size_t n = storage_file_write(static_cast<File*>(fd), buf, len);
    MIVO_LOG_T(TAG, "fs_write: result=%zu", n);
    return n;
}

// Returns 1 or 0 for success, not the new position. The offset is narrowed to 32 bits.
size_t fs_seek(void* fd, size_t offset) {
    const bool ok = storage_file_seek(static_cast<File*>(fd), static_cast<uint32_t>(offset), true);
    MIVO_LOG_D(TAG, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, static_cast<size_t>(ok));
    return ok ? 1 : 0;
}

bool fs_rename(const char* from, const char* to) {
    MIVO_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
    MIVO_LOG_W(TAG, "TODO: %s", "fs_rename");
    return false;
}

bool fs_remove(const char* path) {
    MIVO_LOG_D(TAG, "fs_remove: %s", path);
    Storage* storage = storage_open();
    const bool ok = storage_common_remove(storage, path) == FSE_OK;
    storage_close();
    return ok;
}

bool fs_mkdir(const char* path) {
    MIVO_LOG_D(TAG, "fs_mkdir: %s", path);
    Storage* storage = storage_open();
    const FS_Error error = storage_common_mkdir(storage, path);
    storage_close();
    MIVO_LOG_D(TAG, "fs_mkdir: result=%d", static_cast<int>(error));
    return error == FSE_OK;
}

// Filled by position, so the order must follow the members of mg_fs; swapping two functions of the
// same type, such as fs_remove and fs_mkdir, would still compile.
struct mg_fs fs_table = {fs_stat,  fs_list, fs_open,   fs_close,  fs_read,
                         fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir};

} // namespace

extern "C" struct mg_fs* http_fs_get(void) {
    return &fs_table;
}

// A file of exactly limit bytes is accepted. The length is written only on success, so callers
// must check the result before using it.
extern "C" char* http_fs_read_text(const char* path, size_t limit, size_t* length) {
    struct mg_fs* fs = http_fs_get();
    size_t size = 0;
    if(fs->st(path, &size, nullptr) == 0 || size == 0 || size > limit)
        return nullptr;
    void* fd = fs->op(path, MG_FS_READ);
    if(fd == nullptr)
        return nullptr;
    // The extra byte comes zeroed from mg_calloc and is the terminator: a 100-byte file gets 101
    // bytes.
    auto* text = static_cast<char*>(mg_calloc(1, size + 1));
    size_t got = 0;
    // Reads can be short, so it loops: a 1000-byte file might arrive as 600 and then 400. A read
    // of 0 ends it early, and a failed allocation skips it, so both still reach the close below.
    while(text != nullptr && got < size) {
        const size_t n = fs->rd(fd, text + got, size - got);
        if(n == 0)
            break;
        got += n;
    }
    fs->cl(fd);
    // Catches a file that gave fewer bytes than its stat size, so a partial text is never
    // returned.
    if(text == nullptr || got != size) {
        mg_free(text);
        return nullptr;
    }
    *length = size;
    return text;
}
