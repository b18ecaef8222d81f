// The storage client API: each call is one request to StorageSrv, or a few.
#include "storage_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"
#include "storage/storage_stream.h"
#include "storage/storage_dir_walk.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Turns file, folder and volume calls into messages for the storage service and blocks the calling
// thread until each is answered. Arguments and results live on the caller's stack, and a File
// handle carries the open type, the file id and the last error from one call to the next. Opening
// can also wait, through the service's pubsub, for another handle to close. Copy, rename,
// recursive removal and safe replacement are built from several such requests, so other threads
// may act between their steps, and a failure partway has to be undone or left in a known state.
#define TAG "StorageApi"

namespace {

// Read and write requests carry their count in 16 bits, so longer transfers are cut into pieces of
// at most this size.
constexpr size_t max_chunk = 0xFFFF;

// Posts one request and waits until the service released it.
void storage_request(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    mivo_check(storage != nullptr);
    // The message holds bare pointers to data and ret on the caller's stack. They stay valid only
    // because the call below does not return before the service is done with them.
    StorageMessage message = {nullptr, command, data, ret};
    mivo::api_call(storage->message_queue, message, message.lock);
}

// Halts for a null handle or one without a storage, before any request is built from it.
Storage* file_storage(File* file) {
    mivo_check(file != nullptr);
    mivo_check(file->storage != nullptr);
    return file->storage;
}

// Serves the commands that need nothing but the handle. The caller picks the result field that
// belongs to its command.
SAReturn file_request(File* file, StorageCommand command) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    storage_request(storage, command, &data, &ret);
    return ret;
}

FS_Error path_request(Storage* storage, StorageCommand command, const char* path) {
    SAData data = {};
    data.path.path = path;
    // Taken here because this still runs in the calling thread; the service handles the request in
    // its own.
    data.path.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, command, &data, &ret);
    return ret.error_value;
}

// Shortens handle addresses for the log lines: 0x20001234 becomes 0x1234. The result is no longer
// a usable pointer.
uintptr_t ram_offset(const void* p) {
    return reinterpret_cast<uintptr_t>(p) - 0x20000000u;
}

bool file_open_internal(File* file, const char* path, FS_AccessMode access_mode,
                        FS_OpenMode open_mode) {
    Storage* storage = file_storage(file);
    // Marked before the request and not taken back here if it fails. A handle whose open failed
    // must therefore still be closed or freed, and the callers below do so.
    file->type = FileTypeOpenFile;
    SAData data = {};
    data.fopen = {file, path, access_mode, open_mode, mivo_thread_get_current_id()};
    SAReturn ret = {};
    storage_request(storage, StorageCommandFileOpen, &data, &ret);
    return ret.bool_value;
}

bool dir_open_internal(File* file, const char* path) {
    Storage* storage = file_storage(file);
    // As with files, the type is set ahead of the answer. It also makes storage_file_free() choose
    // the folder close.
    file->type = FileTypeOpenDir;
    SAData data = {};
    data.dopen.file = file;
    data.dopen.path = path;
    data.dopen.thread_id = mivo_thread_get_current_id();
    SAReturn ret = {};
    storage_request(storage, StorageCommandDirOpen, &data, &ret);
    return ret.bool_value;
}

void close_event_callback(void* message, void* context) {
    const auto* event = static_cast<const StorageEvent*>(message);
    // Any close counts, whichever path it belonged to. The waiter finds out by trying again
    // whether its own path is free.
    if(event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose) {
        mivo_event_flag_set(static_cast<MivoEventFlag*>(context), 1);
    }
}

// Opens, and while another handle holds the path, waits for a close and retries.
template <typename Open> bool waiting_open(File* file, Open open) {
    Storage* storage = file_storage(file);
    MivoEventFlag* flag = mivo_event_flag_alloc();
    // Subscribed before the first attempt. A close that came between a failed attempt and a later
    // subscription would go unseen, and the wait could last forever.
    MivoPubSubSubscription* sub =
        mivo_pubsub_subscribe(storage->pubsub, close_event_callback, flag);
    bool result;
    for(;;) {
        result = open();
        // Only a path held by another handle is worth waiting for; any other error goes back to
        // the caller at once, in file->error_id.
        if(result || file->error_id != FSE_ALREADY_OPEN)
            break;
        // The flag keeps a close that arrived between the failed attempt and this line, so the
        // wait then ends immediately.
        mivo_event_flag_wait(flag, 1, MivoFlagWaitAny, MivoWaitForever);
    }
    // Unsubscribed before the flag is freed, because the callback sets that flag.
    mivo_pubsub_unsubscribe(storage->pubsub, sub);
    mivo_event_flag_free(flag);
    return result;
}

uint16_t file_read_underlying(File* file, void* buff, uint16_t count) {
    // Nothing is sent for an empty read, so file->error_id keeps the value of the request before
    // it.
    if(count == 0)
        return 0;
    Storage* storage = file_storage(file);
    SAData data = {};
    data.fread = {file, buff, count};
    SAReturn ret = {};
    storage_request(storage, StorageCommandFileRead, &data, &ret);
    return ret.uint16_value;
}

uint16_t file_write_underlying(File* file, const void* buff, uint16_t count) {
    if(count == 0)
        return 0;
    Storage* storage = file_storage(file);
    SAData data = {};
    data.fwrite = {file, buff, count};
    SAReturn ret = {};
    storage_request(storage, StorageCommandFileWrite, &data, &ret);
    return ret.uint16_value;
}

// The target must not exist yet, since it is opened as a new file. Returns FSE_OK only when every
// byte of the source has arrived.
FS_Error copy_file(Storage* storage, const char* old_path, const char* new_path) {
    Stream* source = file_stream_alloc(storage);
    Stream* target = file_stream_alloc(storage);
    // Remembers that the target was made here. If opening it failed because the name was taken,
    // the file standing there belongs to someone else and must not be removed below.
    bool created = false;
    bool whole = false;
    if(file_stream_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        created = file_stream_open(target, new_path, FSAM_WRITE, FSOM_CREATE_NEW);
        // Compares the bytes copied with the source's size. If 1000 of 4096 bytes fit, whole stays
        // false and the result becomes FSE_DENIED even though neither stream reports an error.
        if(created)
            whole = stream_copy_full(source, target) == stream_size(source);
    }
    // Errors are read while the streams still exist, and the source's error takes precedence over
    // the target's.
    FS_Error err = file_stream_get_error(source);
    if(err == FSE_OK)
        err = file_stream_get_error(target);
    // A full volume takes fewer bytes without an error: the copy is not one.
    if(err == FSE_OK && !whole)
        err = FSE_DENIED;
    // Both streams go before the removal, so that the partial target is not still held by this
    // function when it is deleted.
    stream_free(source);
    stream_free(target);
    if(created && err != FSE_OK)
        storage_common_remove(storage, new_path);
    return err;
}

// Creates new_path and fails if that is refused, so an existing folder is not merged into. An
// error stops the walk and is returned; entries copied before it stay in place.
FS_Error copy_recursive(Storage* storage, const char* old_path, const char* new_path) {
    FS_Error err = storage_common_mkdir(storage, new_path);
    if(err != FSE_OK)
        return err;
    DirWalk* walk = dir_walk_alloc(storage);
    if(!dir_walk_open(walk, old_path)) {
        err = dir_walk_get_error(walk);
        dir_walk_free(walk);
        return err;
    }
    MivoString* name = mivo_string_alloc();
    MivoString* target = mivo_string_alloc();
    FileInfo info;
    // The walk yields names that begin with old_path, and this many characters are cut off them.
    // Copying /ext/a to /ext/b, the entry /ext/a/x/y.txt leaves /x/y.txt and becomes
    // /ext/b/x/y.txt.
    const size_t prefix = std::strlen(old_path);
    for(;;) {
        DirWalkResult res = dir_walk_read(walk, name, &info);
        if(res == DirWalkLast) {
            err = FSE_OK;
            break;
        }
        if(res == DirWalkError) {
            err = dir_walk_get_error(walk);
            break;
        }
        mivo_string_set_str(target, new_path);
        mivo_string_cat_str(target, mivo_string_get_cstr(name) + prefix);
        // Relies on the walk naming a folder before its contents, because copy_file() does not
        // create parent folders.
        err = file_info_is_dir(&info)
                  ? storage_common_mkdir(storage, mivo_string_get_cstr(target))
                  : copy_file(storage, mivo_string_get_cstr(name), mivo_string_get_cstr(target));
        if(err != FSE_OK)
            break;
    }
    mivo_string_free(name);
    mivo_string_free(target);
    dir_walk_free(walk);
    return err;
}

// Used by storage_file_replace() to have the new content written out before the old file is given
// up.
bool file_sync(File* file) {
    return file_request(file, StorageCommandFileSync).bool_value;
}

} // namespace

extern "C" {

// Sends no request: the handle starts closed and is bound to this storage for its whole life. The
// caller releases it with storage_file_free().
File* storage_file_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    File* file = mivo_new<File>();
    file->type = FileTypeClosed;
    file->storage = storage;
    MIVO_LOG_T(TAG, "File/Dir %p alloc", static_cast<void*>(file));
    return file;
}

void storage_file_free(File* file) {
    mivo_check(file != nullptr);
    // Closes a handle that is still marked open, including one whose open failed, with the close
    // that matches its type. Callers may therefore free without closing first.
    if(storage_file_is_open(file)) {
        if(storage_file_is_dir(file)) {
            storage_dir_close(file);
        } else {
            storage_file_close(file);
        }
    }
    MIVO_LOG_T(TAG, "File/Dir %p free", static_cast<void*>(file));
    mivo_delete(file);
}

// Answers from the handle's own mark without asking the service, so it also says true after a
// failed open that has not been closed.
bool storage_file_is_open(File* file) {
    mivo_check(file != nullptr);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    mivo_check(file != nullptr);
    return file->type == FileTypeOpenDir;
}

// Belongs to the latest request on this handle, so it must be read before the next one replaces
// it.
FS_Error storage_file_get_error(File* file) {
    mivo_check(file != nullptr);
    return file->error_id;
}

const char* storage_file_get_error_desc(File* file) {
    return filesystem_api_error_get_desc(storage_file_get_error(file));
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

MivoPubSub* storage_get_pubsub(Storage* storage) {
    mivo_check(storage != nullptr);
    return storage->pubsub;
}

// Blocks for as long as another handle keeps the path from being opened. A thread that holds the
// conflicting handle itself would wait forever; storage_file_try_open() does not wait.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode,
                       FS_OpenMode open_mode) {
    bool ok =
        waiting_open(file, [&] { return file_open_internal(file, path, access_mode, open_mode); });
    MIVO_LOG_T(TAG, "File %p - %p open (%s)", reinterpret_cast<void*>(ram_offset(file)),
               reinterpret_cast<void*>(static_cast<uintptr_t>(file->file_id)), path);
    return ok;
}

// Makes one attempt. When the path is held elsewhere it returns false with FSE_ALREADY_OPEN as the
// handle's error.
bool storage_file_try_open(File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    const bool ok = file_open_internal(file, path, access_mode, open_mode);
    MIVO_LOG_T(TAG, "File %p - %p open (%s)", reinterpret_cast<void*>(ram_offset(file)),
               reinterpret_cast<void*>(static_cast<uintptr_t>(file->file_id)), path);
    return ok;
}

bool storage_file_close(File* file) {
    bool ok = file_request(file, StorageCommandFileClose).bool_value;
    MIVO_LOG_T(TAG, "File %p - %p closed", reinterpret_cast<void*>(ram_offset(file)),
               reinterpret_cast<void*>(static_cast<uintptr_t>(file->file_id)));
    // Reset whatever the service answered, so the handle can be opened again and
    // storage_file_free() does not close it twice.
    file->type = FileTypeClosed;
    return ok;
}

// Reads in pieces and stops at the first short one. Asking for 100000 bytes of a 70000-byte file
// requests 65535 and gets them, then requests 34465 and gets 4465, and returns 70000.
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    size_t total = 0;
    auto* out = static_cast<uint8_t*>(buff);
    while(total < bytes_to_read) {
        size_t piece = bytes_to_read - total < max_chunk ? bytes_to_read - total : max_chunk;
        uint16_t got = file_read_underlying(file, out + total, static_cast<uint16_t>(piece));
        // Added before the error check, so bytes that arrived together with an error are still
        // counted.
        total += got;
        if(file->error_id != FSE_OK || got != piece)
            break;
    }
    return total;
}

// The counterpart of storage_file_read(). A result below bytes_to_write means the data is
// incomplete, even if the handle shows no error, so callers must compare the two.
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    size_t total = 0;
    const auto* in = static_cast<const uint8_t*>(buff);
    while(total < bytes_to_write) {
        size_t piece = bytes_to_write - total < max_chunk ? bytes_to_write - total : max_chunk;
        uint16_t put = file_write_underlying(file, in + total, static_cast<uint16_t>(piece));
        total += put;
        if(file->error_id != FSE_OK || put != piece)
            break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    storage_request(storage, StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return file_request(file, StorageCommandFileTell).uint64_value;
}

bool storage_file_truncate(File* file) {
    return file_request(file, StorageCommandFileTruncate).bool_value;
}

uint64_t storage_file_size(File* file) {
    return file_request(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_eof(File* file) {
    return file_request(file, StorageCommandFileEof).bool_value;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo info;
    // The type is looked at only after a successful stat, as info is not set otherwise. Any stat
    // error gives false, so false does not prove that the name is free; a folder may have it.
    return storage_common_stat(storage, path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_open(File* file, const char* path) {
    bool ok = waiting_open(file, [&] { return dir_open_internal(file, path); });
    MIVO_LOG_T(TAG, "Dir %p - %p open (%s)", reinterpret_cast<void*>(ram_offset(file)),
               reinterpret_cast<void*>(static_cast<uintptr_t>(file->file_id)), path);
    return ok;
}

// The handle returns to the closed type even if the service reports a failure, as in
// storage_file_close().
bool storage_dir_close(File* file) {
    bool ok = file_request(file, StorageCommandDirClose).bool_value;
    MIVO_LOG_T(TAG, "Dir %p - %p closed", reinterpret_cast<void*>(ram_offset(file)),
               reinterpret_cast<void*>(static_cast<uintptr_t>(file->file_id)));
    file->type = FileTypeClosed;
    return ok;
}

// Both fileinfo and name are the caller's buffers, filled during the request; name_length is the
// size of name. Each call moves on to the next entry of the open folder.
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    Storage* storage = file_storage(file);
    SAData data = {};
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    storage_request(storage, StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK && file_info_is_dir(&info);
}

FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp) {
    SAData data = {};
    data.ctimestamp = {path, timestamp, mivo_thread_get_current_id()};
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonTimestamp, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    SAData data = {};
    data.cstat = {path, fileinfo, mivo_thread_get_current_id()};
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonStat, &data, &ret);
    return ret.error_value;
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space,
                                uint64_t* free_space, bool* is_read_only) {
    bool read_only = false;
    SAData data = {};
    // Callers may pass null for is_read_only; the local then takes the answer, so the service has
    // somewhere to write it.
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only ? is_read_only : &read_only,
                    mivo_thread_get_current_id()};
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonFSInfo, &data, &ret);
    return ret.error_value;
}

bool storage_common_exists(Storage* storage, const char* path) {
    FileInfo info;
    return storage_common_stat(storage, path, &info) == FSE_OK;
}

// The order of the paths matters with check_subdir: path1 is the folder, and path2 is also matched
// when it lies somewhere below it. Without it only the same path matches.
bool storage_internal_equivalent_path(Storage* storage, const char* path1, const char* path2,
                                      bool check_subdir) {
    SAData data = {};
    data.cequivpath = {path1, path2, check_subdir, mivo_thread_get_current_id()};
    SAReturn ret = {};
    storage_request(storage, StorageCommandCommonEquivalentPath, &data, &ret);
    return ret.bool_value;
}

bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2) {
    return storage_internal_equivalent_path(storage, path1, path2, false);
}

// Neither a file nor a folder may already stand at new_path: copy_file() and copy_recursive() both
// insist on creating it.
FS_Error storage_common_copy(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    FS_Error err = storage_common_stat(storage, old_path, &info);
    if(err != FSE_OK)
        return err;
    if(file_info_is_dir(&info)) {
        // A copy inside itself would walk into its own output without end.
        if(storage_internal_equivalent_path(storage, old_path, new_path, true)) {
            return FSE_INVALID_NAME;
        }
        return copy_recursive(storage, old_path, new_path);
    }
    // A file copied onto itself would wait for its own close forever.
    if(storage_common_equivalent_path(storage, old_path, new_path))
        return FSE_INVALID_NAME;
    return copy_file(storage, old_path, new_path);
}

// Moves by copying and then deleting the source, so it needs room for a second copy, and its
// duration grows with the content. An existing target file is replaced when a file is renamed, but
// makes renaming a folder fail.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path) {
    FileInfo info;
    // Every stat failure is reported as FSE_INVALID_NAME, whatever the service's own error was.
    if(storage_common_stat(storage, old_path, &info) != FSE_OK)
        return FSE_INVALID_NAME;
    const bool equivalent = storage_common_equivalent_path(storage, old_path, new_path);
    if(file_info_is_dir(&info)) {
        if(storage_file_exists(storage, new_path) || equivalent)
            return FSE_INVALID_NAME;
        // Moving a folder into its own subtree would copy it without end and
        // then delete the source.
        if(storage_internal_equivalent_path(storage, old_path, new_path, true)) {
            return FSE_INVALID_NAME;
        }
    } else if(equivalent) {
        // The name already leads to this file, so nothing is left to do. Going on would delete the
        // target below, which is the source itself.
        return FSE_OK;
    }
    // Cleared away first because the copy only creates new files. The result is not checked: if
    // the old target stays, the copy fails and its error is returned.
    if(storage_file_exists(storage, new_path))
        storage_common_remove(storage, new_path);
    FS_Error err = storage_common_copy(storage, old_path, new_path);
    if(err != FSE_OK)
        return err;
    if(!file_info_is_dir(&info)) {
        // Readers share a file, so the copy went ahead while one held the
        // source; the name stays where it was until it is closed.
        err = storage_common_remove(storage, old_path);
        if(err == FSE_ALREADY_OPEN) {
            // The source could not go, so the fresh copy is taken back and the content does not
            // end up under two names.
            storage_common_remove(storage, new_path);
            return err;
        }
    }
    // For a file that was removed just above, this finds nothing, which counts as success and
    // gives FSE_OK. For a folder it deletes the whole source tree.
    return storage_simply_remove_recursive(storage, old_path) ? FSE_OK : FSE_INTERNAL;
}

// A path that is already gone counts as removed, so the call can be repeated without harm.
bool storage_simply_remove(Storage* storage, const char* path) {
    FS_Error err = storage_common_remove(storage, path);
    return err == FSE_OK || err == FSE_NOT_EXIST;
}

bool storage_simply_remove_recursive(Storage* storage, const char* path) {
    mivo_check(path != nullptr);
    // Settles a file, an empty folder or a missing path with one request. The walk below is for
    // what remains, chiefly folders with contents.
    if(storage_simply_remove(storage, path))
        return true;

    constexpr uint16_t name_size = 257;
    char* name = static_cast<char*>(memmgr_malloc(name_size));
    File* dir = storage_file_alloc(storage);
    MivoString* cur = mivo_string_alloc_set_str(path);
    MivoString* entry = mivo_string_alloc();
    bool result = false;
    // Walks the tree without recursion, using one folder handle and the path in cur. With /ext/a
    // holding b/f.txt, it steps down to /ext/a/b, removes f.txt and then b, steps back up, reads
    // /ext/a afresh and removes it. Starting a folder again from its first entry is fine, since
    // the entries handled before are gone.
    for(;;) {
        if(!storage_dir_open(dir, mivo_string_get_cstr(cur))) {
            // The failed open has left the handle marked as an open folder, so it is closed here
            // too.
            storage_dir_close(dir);
            break;
        }
        FileInfo info;
        bool descended = false;
        bool failed = false;
        while(storage_dir_read(dir, &info, name, name_size)) {
            mivo_string_printf(entry, "%s/%s", mivo_string_get_cstr(cur), name);
            if(file_info_is_dir(&info)) {
                // Leaves the read loop at the first subfolder; its parent is opened again once
                // that subfolder has been deleted.
                mivo_string_set(cur, entry);
                descended = true;
                break;
            }
            // An entry that cannot go (open, read-only) ends the removal.
            if(!storage_simply_remove(storage, mivo_string_get_cstr(entry))) {
                failed = true;
                break;
            }
        }
        // Closed before the next step, because the same handle opens the next folder and the
        // folder just read may now be removed.
        storage_dir_close(dir);
        if(failed)
            break;
        if(descended)
            continue;
        if(!storage_simply_remove(storage, mivo_string_get_cstr(cur)))
            break;
        // Tested before the path is shortened, so the walk ends at the folder it was given and
        // does not climb above it.
        if(mivo_string_cmp_str(cur, path) == 0) {
            result = true;
            break;
        }
        // Goes back to the parent: in /ext/a/b the last slash is at index 6, and keeping 6
        // characters leaves /ext/a.
        size_t slash = mivo_string_search_rchar(cur, '/', 0);
        mivo_string_left(cur, slash);
    }
    mivo_string_free(entry);
    mivo_string_free(cur);
    storage_file_free(dir);
    memmgr_free(name);
    return result;
}

// A name that already exists counts as success, so callers can make sure of a folder without
// checking first.
bool storage_simply_mkdir(Storage* storage, const char* path) {
    FS_Error err = storage_common_mkdir(storage, path);
    return err == FSE_OK || err == FSE_EXIST;
}

// Hands back a name without folder or extension. With shot.png and shot1.png present, shot and
// shot1 are found taken, 2 is free, and the result is shot2. Nothing is created, so another thread
// may take the name before the caller does.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MivoString* nextfilename,
                               uint8_t max_len) {
    MivoString* temp = mivo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint32_t num = 0;
    // Only existence matters, so no info is asked for. Any result other than FSE_OK ends the
    // search, which includes errors such as a missing volume.
    while(storage_common_stat(storage, mivo_string_get_cstr(temp), nullptr) == FSE_OK) {
        num++;
        mivo_string_printf(temp, "%s/%s%" PRIu32 "%s", dirname, filename, num, fileextension);
    }
    if(num && max_len > std::strlen(filename)) {
        mivo_string_printf(nextfilename, "%s%" PRIu32, filename, num);
    } else {
        mivo_string_printf(nextfilename, "%s", filename);
    }
    mivo_string_free(temp);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info) {
    SAData data = {};
    data.sdinfo = {path, info, mivo_thread_get_current_id()};
    SAReturn ret = {};
    storage_request(storage, StorageCommandSDInfo, &data, &ret);
    return ret.error_value;
}

FS_Error storage_sd_status(Storage* storage, const char* path) {
    return path_request(storage, StorageCommandSDStatus, path);
}

// Writes the new content to a second file beside path and swaps it in only when it is complete, so
// an interrupted write leaves the old file as it was. Null data is accepted only with size 0.
bool storage_file_replace(Storage* storage, const char* path, const void* data, size_t size) {
    mivo_check(storage != nullptr && path != nullptr && (data != nullptr || size == 0));
    MivoString* replacement = mivo_string_alloc_printf("%s%s", path, STORAGE_REPLACEMENT_SUFFIX);
    File* file = storage_file_alloc(storage);
    // A replacement left over from an earlier attempt is overwritten.
    bool ok =
        storage_file_open(file, mivo_string_get_cstr(replacement), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    ok = ok && storage_file_write(file, data, size) == size;
    // Each step runs only if those before it succeeded. The content is synced here, before the
    // swap, since the old file is the only other copy.
    ok = ok && file_sync(file);
    // The close stands on the left of the && so that it runs even after a failure.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    if(ok) {
        // Until the old file has gone, it is the one a reader takes; after
        // that the whole replacement is there to be found.
        ok = path_request(storage, StorageCommandCommonReplace, path) == FSE_OK;
    } else {
        // An incomplete replacement is deleted so that it is not found later. If the swap itself
        // fails, the complete one stays, and storage_file_replace_recover() can still use it.
        storage_simply_remove(storage, mivo_string_get_cstr(replacement));
    }
    mivo_string_free(replacement);
    return ok;
}

// Completes a replacement that was written but not swapped in. Returns true only if the swap was
// done now; false also covers the ordinary case of no replacement waiting, so it is not an error
// by itself.
bool storage_file_replace_recover(Storage* storage, const char* path, size_t max_size,
                                  StorageFileCheck check, void* context) {
    mivo_check(storage != nullptr && path != nullptr && check != nullptr);
    MivoString* replacement = mivo_string_alloc_printf("%s%s", path, STORAGE_REPLACEMENT_SUFFIX);
    File* file = storage_file_alloc(storage);
    bool usable = false;
    if(storage_file_open(file, mivo_string_get_cstr(replacement), FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        // The size is checked before memory is taken for it, so max_size also bounds the
        // allocation. An empty replacement is refused.
        if(size > 0 && size <= max_size) {
            auto* data = static_cast<uint8_t*>(memmgr_malloc(static_cast<size_t>(size)));
            // The caller's check sees the content only if all of it could be read, and it decides
            // whether the file may take the place of the old one. The buffer is freed right after,
            // so check must not keep the pointer.
            usable = storage_file_read(file, data, static_cast<size_t>(size)) == size &&
                     check(data, static_cast<size_t>(size), context);
            memmgr_free(data);
        }
    }
    // Closes the replacement, also after a failed open, before the service is asked to move it.
    storage_file_free(file);
    // A replacement that was not accepted is neither swapped in nor deleted, and the file at path
    // stays as it is.
    const bool done = usable && path_request(storage, StorageCommandCommonReplace, path) == FSE_OK;
    if(done)
        MIVO_LOG_W(TAG, "Finished the replacement of %s", path);
    mivo_string_free(replacement);
    return done;
}

// Returns after the service has handled the request, but passes on no result.
void storage_backup_set_readonly(Storage* storage, bool readonly) {
    SAData data = {};
    data.readonly.readonly = readonly;
    SAReturn ret = {};
    storage_request(storage, StorageCommandBackupReadOnly, &data, &ret);
}

} // extern "C"
