// The storage service's handling of one request.
#include "storage_i.h"

#include "core/check.h"
#include "core/log.h"
#include "mivo_hal_rtc.h"

#include <cstring>

namespace {

// Carries out one storage request at a time: storage_process_message hands the message to a
// command switch, which expands path aliases, finds the volume by path prefix or by open handle,
// applies the open-entry and read-only rules and calls the volume's fs_api table. Results go to
// return_data, with handle errors left in the File's error_id, and the caller's lock is released
// last. Handlers share two scratch strings in Storage, path_aliased and path_storage, so a pointer
// into either holds only until that string is next set. Each volume's files list ties an open
// handle to its volume and canonical name.
StorageData* volume(Storage* app, StorageType type) {
    // ST_MAX is the no-match result of storage_get_type_by_path, so callers turn it into an error
    // before they index with it here.
    mivo_check(type < ST_MAX);
    return &app->storage[type];
}

// Sets the time that StorageCommandCommonTimestamp reports. Writes, mkdir, remove and replace
// stamp before they call the medium, so an attempt that then fails has moved the time too.
void stamp(StorageData* storage) {
    storage->timestamp = mivo_hal_rtc_get_timestamp();
}

// Finds the volume for an alias-free path. *out is written only on FSE_OK, so a caller's pointer
// keeps its nullptr on any error.
FS_Error get_data(Storage* app, const char* path, StorageData** out) {
    StorageType type = storage_get_type_by_path(path);
    if(type == ST_MAX)
        return FSE_INVALID_NAME;
    StorageData* storage = volume(app, type);
    // The name is judged before the state: a bad prefix gives FSE_INVALID_NAME even with nothing
    // mounted. Format and mount skip this function, because they have to work on a volume that is
    // not OK yet.
    if(storage->status != StorageStatusOK)
        return FSE_NOT_READY;
    *out = storage;
    return FSE_OK;
}

// The volume's drive prefix, then the path from its fifth character on.
const char* storage_path(Storage* app, StorageData* storage, const char* path) {
    // For "/ext/a/b.txt" the result is the prefix plus "/a/b.txt"; for plain "/ext" it is the
    // prefix alone. The text lives in app->path_storage and the next call overwrites it, so a
    // caller that needs two medium paths at once must copy the first.
    mivo_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    if(std::strlen(path) > 4)
        mivo_string_cat_str(app->path_storage, path + 4);
    return mivo_string_get_cstr(app->path_storage);
}

// The medium's canonical name of a path on the volume.
MivoString* canonical_alloc(StorageData* storage, const char* path) {
    // The caller owns the returned string and must free it, unless it hands it to an open entry as
    // add_entry does.
    MivoString* key = mivo_string_alloc();
    storage->fs_api->common.canonical_path(path, key);
    return key;
}

// What a request wants of a path that an open entry may hold.
enum class PathUse : uint8_t {
    Read,    // a file open that only reads, or a directory open
    Write,   // a file open that may change the file
    Remove,  // removal of the entry
    Replace, // the entry taken over by its replacement
};

// The one place that decides whether an open entry keeps a request on a
// path from going ahead: the volume resolves names, so the entry and the
// request are compared by the medium's canonical names. Readers share a
// path, as the FAT layer's own sharing rule lets them; a writer, a removal
// or a replacement needs it to be open nowhere, and a writer keeps every
// other use out.
bool path_is_held(StorageData* storage, const char* path, PathUse use) {
    MivoString* key = canonical_alloc(storage, path);
    bool held = false;
    for(const StorageFile& entry : storage->files) {
        // For PathUse::Read a matching name counts only if its entry was opened as a writer. The
        // other uses are stopped by any match, including a directory handle, which is listed with
        // writes set to false.
        if(mivo_string_cmp(entry.path, key) == 0 && (use != PathUse::Read || entry.writes)) {
            held = true;
            break;
        }
    }
    mivo_string_free(key);
    return held;
}

// The volume whose open list holds the handle.
StorageData* volume_of_file(Storage* app, File* file) {
    // Searches the lists of all volumes by the handle's address. nullptr means the handle is not
    // open, which callers report as FSE_INVALID_PARAMETER.
    for(StorageData& storage : app->storage) {
        for(const StorageFile& entry : storage.files) {
            if(entry.file == file && entry.file->file_id == file->file_id)
                return &storage;
        }
    }
    return nullptr;
}

// Id for the next opened handle, shared by files and directories on every volume.
uint32_t next_file_id = 1;

void add_entry(StorageData* storage, File* file, const char* path, bool writes) {
    file->file_id = next_file_id++;
    // After id 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so 0 is never given to an
    // open handle.
    if(next_file_id == 0)
        next_file_id = 1;
    // The entry takes ownership of the canonical name; remove_entry is where it is freed.
    storage->files.push_front(StorageFile{file, nullptr, canonical_alloc(storage, path), writes});
}

// Undoes add_entry. A handle that is not in the list leaves it unchanged.
void remove_entry(StorageData* storage, File* file) {
    for(auto it = storage->files.begin(); it != storage->files.end(); ++it) {
        if(it->file == file) {
            // The name is freed while the entry still exists, as erase destroys the only pointer
            // to it. The erase also invalidates the iterator, hence the immediate return.
            mivo_string_free(it->path);
            storage->files.erase(it);
            return;
        }
    }
}

// fileinfo may be nullptr when only existence matters; process_alias calls it that way.
FS_Error common_stat(Storage* app, const char* path, FileInfo* fileinfo) {
    StorageData* storage = nullptr;
    FS_Error err = get_data(app, path, &storage);
    if(err != FSE_OK)
        return err;
    return storage->fs_api->common.stat(storage, storage_path(app, storage, path), fileinfo);
}

// Creates one folder. Besides serving the mkdir command it is used by process_alias to build an
// application's data folder, where its result is ignored.
FS_Error common_mkdir(Storage* app, const char* path) {
    StorageData* storage = nullptr;
    FS_Error err = get_data(app, path, &storage);
    if(err != FSE_OK)
        return err;
    // Tested before the stamp, so a refused mkdir leaves the volume's timestamp as it was.
    if(storage->read_only)
        return FSE_DENIED;
    stamp(storage);
    return storage->fs_api->common.mkdir(storage, storage_path(app, storage, path));
}

// Rewrites "/data" and "/assets" for the calling thread's application.
void process_alias(Storage* app, MivoString* path, MivoThreadId thread_id, bool create_folders) {
    const char* appid = mivo_thread_get_appid(thread_id);
    if(mivo_string_start_with_str(path, STORAGE_APP_DATA_PATH_PREFIX)) {
        MivoString* folder = mivo_string_alloc_printf("/ext/apps_data/%s", appid);
        // The 5 is the length of "/data". With appid "demo", "/data/cfg.txt" becomes
        // "/ext/apps_data/demo/cfg.txt".
        mivo_string_replace_at(path, 0, 5, mivo_string_get_cstr(folder));
        // The stat avoids two mkdir calls once the folder exists. The parent has to be made before
        // the child. Failures are not reported here: the path stays rewritten and the request goes
        // on with it. These calls overwrite path_storage but not path_aliased, which may be the
        // string being rewritten.
        if(create_folders && common_stat(app, mivo_string_get_cstr(folder), nullptr) != FSE_OK) {
            common_mkdir(app, "/ext/apps_data");
            common_mkdir(app, mivo_string_get_cstr(folder));
        }
        mivo_string_free(folder);
    } else if(mivo_string_start_with_str(path, STORAGE_APP_ASSETS_PATH_PREFIX)) {
        MivoString* folder = mivo_string_alloc_printf("/ext/apps_assets/%s", appid);
        // The 7 is the length of "/assets". No folder is created on this branch, whatever
        // create_folders says.
        mivo_string_replace_at(path, 0, 7, mivo_string_get_cstr(folder));
        mivo_string_free(folder);
    }
}

// The volume of a path that no handle holds against `use`; NULL with the
// handle's error set otherwise.
StorageData* volume_for_open(Storage* app, File* file, const char* path, PathUse use) {
    // error_id is also set to FSE_OK on success, which clears an error left from earlier use.
    // Read-only is left to the caller, since only file_open can ask for a change.
    StorageData* storage = nullptr;
    file->error_id = get_data(app, path, &storage);
    if(file->error_id != FSE_OK)
        return nullptr;
    if(path_is_held(storage, path, use)) {
        file->error_id = FSE_ALREADY_OPEN;
        return nullptr;
    }
    return storage;
}

bool file_open(Storage* app, File* file, const char* path, FS_AccessMode access_mode,
               FS_OpenMode open_mode) {
    // Create and truncate modes change a file even without write access:
    // such an open is a writer, on a read-only volume refused.
    const bool changes =
        (access_mode & FSAM_WRITE) ||
        (open_mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW | FSOM_CREATE_ALWAYS));
    // The held test runs before the read-only test, so a path that is already open reports
    // FSE_ALREADY_OPEN even on a read-only volume. Remove and replace keep the same order.
    StorageData* storage =
        volume_for_open(app, file, path, changes ? PathUse::Write : PathUse::Read);
    if(storage == nullptr)
        return false;
    if(changes) {
        if(storage->read_only) {
            file->error_id = FSE_DENIED;
            return false;
        }
        stamp(storage);
    }
    // The entry is added before the driver opens the file and stays whatever the driver returns. A
    // failed open therefore goes on holding the path until the handle is closed.
    add_entry(storage, file, path, changes);
    // Only the low eight bits of open_mode reach the driver, while the test for changes above
    // looks at the whole value.
    return storage->fs_api->file.open(storage, file, storage_path(app, storage, path), access_mode,
                                      static_cast<FS_OpenMode>(open_mode & 0xFF));
}

// Directories go into the same list as files and count as readers. Several handles may share a
// directory, and removing or replacing it is refused while one is open.
bool dir_open(Storage* app, File* file, const char* path) {
    StorageData* storage = volume_for_open(app, file, path, PathUse::Read);
    if(storage == nullptr)
        return false;
    add_entry(storage, file, path, false);
    return storage->fs_api->dir.open(storage, file, storage_path(app, storage, path));
}

bool close_handle(Storage* app, File* file, bool is_dir) {
    StorageData* storage = volume_of_file(app, file);
    if(storage == nullptr) {
        file->error_id = FSE_INVALID_PARAMETER;
        return false;
    }
    // The driver closes first, while the entry is still listed. The entry is then dropped even if
    // the driver reports failure, so the path is free again and a second close of the handle gives
    // FSE_INVALID_PARAMETER.
    bool ok = is_dir ? storage->fs_api->dir.close(storage, file)
                     : storage->fs_api->file.close(storage, file);
    remove_entry(storage, file);
    // Published after the entry is gone, so a subscriber that reacts by opening the path does not
    // meet the closed handle.
    StorageEvent event = {is_dir ? StorageEventTypeDirClose : StorageEventTypeFileClose};
    mivo_pubsub_publish(app->pubsub, &event);
    return ok;
}

// A handle operation: the handle's volume, optionally refused when read-only.
StorageData* handle_volume(Storage* app, File* file, bool modifies) {
    StorageData* storage = volume_of_file(app, file);
    if(storage == nullptr) {
        file->error_id = FSE_INVALID_PARAMETER;
        return nullptr;
    }
    // Checked on each operation and not just at open, because StorageCommandBackupReadOnly can set
    // the flag while a writer is open. From then on that handle's writes, truncates and syncs give
    // FSE_DENIED.
    if(modifies) {
        if(storage->read_only) {
            file->error_id = FSE_DENIED;
            return nullptr;
        }
        stamp(storage);
    }
    return storage;
}

bool equivalent_path(Storage* app, const char* path1, const char* path2, bool check_subdir,
                     MivoThreadId thread_id) {
    MivoString* a = mivo_string_alloc_set_str(path1);
    MivoString* b = mivo_string_alloc_set_str(path2);
    for(MivoString* s : {a, b}) {
        size_t n = mivo_string_size(s);
        // Trailing separators go first, so "/ext/a//" and "/ext/a" compare equal and the subfolder
        // test below can add exactly one. A bare "/" becomes empty, matches no volume and makes
        // the result false.
        while(n > 0 && mivo_string_get_char(s, n - 1) == '/')
            n--;
        mivo_string_left(s, n);
        // Passes false because a comparison must not create the application's folder.
        process_alias(app, s, thread_id, false);
    }
    bool result = false;
    StorageType type = storage_get_type_by_path(mivo_string_get_cstr(a));
    // Paths on different volumes, or on a volume that is not mounted, are never equivalent, even
    // if the two strings are identical.
    if(type != ST_MAX && type == storage_get_type_by_path(mivo_string_get_cstr(b)) &&
       volume(app, type)->status == StorageStatusOK) {
        // Both as the volume resolves them; the second lies inside the first
        // when the first and a separator begin it.
        StorageData* storage = volume(app, type);
        MivoString* ka = canonical_alloc(storage, mivo_string_get_cstr(a));
        MivoString* kb = canonical_alloc(storage, mivo_string_get_cstr(b));
        result = mivo_string_cmp(ka, kb) == 0;
        if(!result && check_subdir) {
            // The separator keeps sibling names apart: "apps" becomes "apps/", which begins
            // "apps/x" but not "apps2". The test runs one way only, path2 inside path1. Changing
            // ka is fine here because it is a private copy that is freed next.
            mivo_string_push_back(ka, '/');
            result = mivo_string_start_with(kb, ka);
        }
        mivo_string_free(ka);
        mivo_string_free(kb);
    }
    mivo_string_free(a);
    mivo_string_free(b);
    return result;
}

// Puts path + ".new" in the place of path: the old file goes first, then
// the replacement takes its name on the medium, so a reset between the two
// leaves the whole replacement to be found at the next open.
FS_Error common_replace(Storage* app, const char* path) {
    StorageData* storage = nullptr;
    FS_Error err = get_data(app, path, &storage);
    if(err != FSE_OK)
        return err;
    // For "/ext/cfg" the replacement is "/ext/cfg.new".
    MivoString* replacement = mivo_string_alloc_printf("%s%s", path, STORAGE_REPLACEMENT_SUFFIX);
    const char* from = mivo_string_get_cstr(replacement);
    // Both names are about to change on the medium, so neither may be open, not even for reading.
    if(path_is_held(storage, path, PathUse::Replace) ||
       path_is_held(storage, from, PathUse::Replace)) {
        err = FSE_ALREADY_OPEN;
    } else if(storage->read_only) {
        err = FSE_DENIED;
    } else {
        stamp(storage);
        // Copied because storage_path reuses one buffer: the calls for the target path below would
        // otherwise overwrite the source name before rename reads it.
        MivoString* medium_from = mivo_string_alloc_set_str(storage_path(app, storage, from));
        err = storage->fs_api->common.remove(storage, storage_path(app, storage, path));
        // A missing target is no error, so the first save of a file works the same way as later
        // ones. Any other removal error stops before the rename and leaves the replacement under
        // its own name.
        if(err == FSE_OK || err == FSE_NOT_EXIST) {
            err = storage->fs_api->common.rename(storage, mivo_string_get_cstr(medium_from),
                                                 storage_path(app, storage, path));
        }
        mivo_string_free(medium_from);
    }
    mivo_string_free(replacement);
    return err;
}

// Returns a pointer into app->path_aliased, good until the next call or the reset at the end of
// the request. create matters only for "/data" paths, where it makes the missing application
// folder.
const char* prepare_path(Storage* app, const char* path, MivoThreadId thread_id, bool create) {
    mivo_string_set_str(app->path_aliased, path);
    process_alias(app, app->path_aliased, thread_id, create);
    return mivo_string_get_cstr(app->path_aliased);
}

// Each case reads the SAData member that belongs to its command and fills the matching SAReturn
// field. storage stays nullptr until a lookup succeeds, which the handle cases rely on.
void process_internal(Storage* app, StorageMessage* message) {
    SAData* d = message->data;
    SAReturn* r = message->return_data;
    StorageData* storage = nullptr;
    const char* path = nullptr;
    switch(message->command) {
        // Folder creation is on, so an application's first open under "/data" does not fail for
        // want of its own folder.
        case StorageCommandFileOpen:
            path = prepare_path(app, d->fopen.path, d->fopen.thread_id, true);
            r->bool_value =
                file_open(app, d->fopen.file, path, d->fopen.access_mode, d->fopen.open_mode);
            break;
        case StorageCommandFileClose:
            r->bool_value = close_handle(app, d->file.file, false);
            break;
        // A handle that is not open yields 0 bytes, the same count as a read at the end of a file;
        // error_id tells the two apart.
        case StorageCommandFileRead:
            storage = handle_volume(app, d->fread.file, false);
            r->uint16_value =
                storage ? storage->fs_api->file.read(storage, d->fread.file, d->fread.buff,
                                                     d->fread.bytes_to_read)
                        : 0;
            break;
        case StorageCommandFileWrite:
            storage = handle_volume(app, d->fwrite.file, true);
            r->uint16_value =
                storage ? storage->fs_api->file.write(storage, d->fwrite.file, d->fwrite.buff,
                                                      d->fwrite.bytes_to_write)
                        : 0;
            break;
        case StorageCommandFileSeek:
            storage = handle_volume(app, d->fseek.file, false);
            r->bool_value =
                storage && storage->fs_api->file.seek(storage, d->fseek.file, d->fseek.offset,
                                                      d->fseek.from_start);
            break;
        case StorageCommandFileTell:
            storage = handle_volume(app, d->file.file, false);
            r->uint64_value = storage ? storage->fs_api->file.tell(storage, d->file.file) : 0;
            break;
        case StorageCommandFileTruncate:
            storage = handle_volume(app, d->file.file, true);
            r->bool_value = storage && storage->fs_api->file.truncate(storage, d->file.file);
            break;
        case StorageCommandFileSize:
            storage = handle_volume(app, d->file.file, false);
            r->uint64_value = storage ? storage->fs_api->file.size(storage, d->file.file) : 0;
            break;
        // Sync counts as a change: it moves the timestamp and is refused on a read-only volume.
        case StorageCommandFileSync:
            storage = handle_volume(app, d->file.file, true);
            r->bool_value = storage && storage->fs_api->file.sync(storage, d->file.file);
            break;
        // An unknown handle gives false, not true, so a loop that waits for end of file must look
        // at the error as well.
        case StorageCommandFileEof:
            storage = handle_volume(app, d->file.file, false);
            r->bool_value = storage && storage->fs_api->file.eof(storage, d->file.file);
            break;
        case StorageCommandDirOpen:
            path = prepare_path(app, d->dopen.path, d->dopen.thread_id, true);
            r->bool_value = dir_open(app, d->dopen.file, path);
            break;
        case StorageCommandDirClose:
            r->bool_value = close_handle(app, d->file.file, true);
            break;
        case StorageCommandDirRead:
            storage = handle_volume(app, d->dread.file, false);
            r->bool_value =
                storage && storage->fs_api->dir.read(storage, d->dread.file, d->dread.fileinfo,
                                                     d->dread.name, d->dread.name_length);
            break;
        case StorageCommandDirRewind:
            storage = handle_volume(app, d->file.file, false);
            r->bool_value = storage && storage->fs_api->dir.rewind(storage, d->file.file);
            break;
        case StorageCommandCommonTimestamp:
            path = prepare_path(app, d->ctimestamp.path, d->ctimestamp.thread_id, false);
            r->error_value = get_data(app, path, &storage);
            // The caller's timestamp is left untouched when the volume is not found or not ready.
            if(r->error_value == FSE_OK)
                *d->ctimestamp.timestamp = storage->timestamp;
            break;
        case StorageCommandCommonStat:
            path = prepare_path(app, d->cstat.path, d->cstat.thread_id, false);
            r->error_value = common_stat(app, path, d->cstat.fileinfo);
            break;
        case StorageCommandCommonRemove:
            path = prepare_path(app, d->path.path, d->path.thread_id, false);
            r->error_value = get_data(app, path, &storage);
            if(r->error_value != FSE_OK)
                break;
            // An open file or directory cannot be removed; its handle has to be closed first.
            if(path_is_held(storage, path, PathUse::Remove)) {
                r->error_value = FSE_ALREADY_OPEN;
            } else if(storage->read_only) {
                r->error_value = FSE_DENIED;
            } else {
                stamp(storage);
                r->error_value =
                    storage->fs_api->common.remove(storage, storage_path(app, storage, path));
            }
            break;
        // Creation is on here too, so making "/data/logs" first makes the application's folder it
        // belongs in.
        case StorageCommandCommonMkDir:
            path = prepare_path(app, d->path.path, d->path.thread_id, true);
            r->error_value = common_mkdir(app, path);
            break;
        case StorageCommandCommonFSInfo:
            path = prepare_path(app, d->cfsinfo.fs_path, d->cfsinfo.thread_id, false);
            // Once the volume is found and ready, is_read_only is filled in even if fs_info then
            // fails. On an error here none of the outputs is written.
            r->error_value = get_data(app, path, &storage);
            if(r->error_value != FSE_OK)
                break;
            *d->cfsinfo.is_read_only = storage->read_only;
            r->error_value =
                storage->fs_api->common.fs_info(storage, storage_path(app, storage, path),
                                                d->cfsinfo.total_space, d->cfsinfo.free_space);
            break;
        case StorageCommandSDFormat:
        case StorageCommandSDMount: {
            path = prepare_path(app, d->path.path, d->path.thread_id, false);
            StorageType type = storage_get_type_by_path(path);
            // Goes through volume() and not get_data, which would answer FSE_NOT_READY for the
            // very volumes that need mounting or formatting. ST_MAX must be caught here, before
            // volume() checks it.
            if(type == ST_MAX) {
                r->error_value = FSE_INVALID_NAME;
                break;
            }
            storage = volume(app, type);
            if(storage->read_only) {
                r->error_value = FSE_DENIED;
                break;
            }
            r->error_value = message->command == StorageCommandSDFormat
                                 ? storage->fs_api->storage.format(storage)
                                 : storage->fs_api->storage.mount(storage);
            // Stamped whether or not the operation worked.
            stamp(storage);
            break;
        }
        case StorageCommandSDMakePartitions:
            path = prepare_path(app, d->path.path, d->path.thread_id, false);
            // Partitioning covers the whole medium, so it takes "/" and no volume path, and either
            // volume being read-only blocks it. Start-up marks a mounted backup volume read-only,
            // so StorageCommandBackupReadOnly has to clear that flag first.
            if(std::strcmp(path, "/") != 0) {
                r->error_value = FSE_INVALID_NAME;
            } else if(app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only) {
                r->error_value = FSE_DENIED;
            } else {
                r->error_value = storage_ext_mk_partititons();
                stamp(&app->storage[ST_BKP]);
                stamp(&app->storage[ST_EXT]);
            }
            break;
        case StorageCommandSDUnmount:
            path = prepare_path(app, d->path.path, d->path.thread_id, false);
            // A volume that is not mounted gives FSE_NOT_READY, so unmounting twice reports an
            // error the second time.
            r->error_value = get_data(app, path, &storage);
            if(r->error_value != FSE_OK)
                break;
            if(storage->read_only) {
                r->error_value = FSE_DENIED;
                break;
            }
            r->error_value = storage->fs_api->storage.unmount(storage);
            stamp(storage);
            break;
        case StorageCommandSDInfo:
            path = prepare_path(app, d->sdinfo.path, d->sdinfo.thread_id, false);
            r->error_value = get_data(app, path, &storage);
            if(r->error_value != FSE_OK)
                break;
            r->error_value = storage->fs_api->storage.info(storage, d->sdinfo.info);
            stamp(storage);
            break;
        case StorageCommandSDStatus:
            path = prepare_path(app, d->path.path, d->path.thread_id, false);
            // The lookup is the whole answer: FSE_OK, FSE_NOT_READY or FSE_INVALID_NAME.
            r->error_value = get_data(app, path, &storage);
            break;
        case StorageCommandCommonResolvePath:
            // Rewrites the caller's own string in place and creates the data folder if needed. No
            // field of the return data is set.
            process_alias(app, d->cresolvepath.path, d->cresolvepath.thread_id, true);
            break;
        case StorageCommandCommonEquivalentPath:
            r->bool_value = equivalent_path(app, d->cequivpath.path1, d->cequivpath.path2,
                                            d->cequivpath.check_subdir, d->cequivpath.thread_id);
            break;
        case StorageCommandBackupReadOnly:
            // Sets or clears the flag for the backup volume only, mounted or not. File, folder,
            // mount and partition requests read it afresh each time, so it takes effect from the
            // next request.
            app->storage[ST_BKP].read_only = d->readonly.readonly;
            r->bool_value = true;
            break;
        case StorageCommandCommonReplace:
            path = prepare_path(app, d->path.path, d->path.thread_id, false);
            r->error_value = common_replace(app, path);
            break;
        default:
            break; // an unknown command only releases its caller
    }
}

} // namespace

// Expects aliases to be expanded already; "/data/x" gives ST_MAX. "/ext" and "/ext/x" both match,
// "/extra" fails on the 'r' at index 4, and "/ex" fails because its terminator differs from 't'.
StorageType storage_get_type_by_path(const char* path) {
    if(std::strlen(path) > 4 && path[4] != '/')
        return ST_MAX;
    // The first four bytes, the terminator of a shorter path included.
    if(std::strncmp(path, STORAGE_EXT_PATH_PREFIX, 4) == 0)
        return ST_EXT;
    if(std::strncmp(path, STORAGE_BKP_PATH_PREFIX, 4) == 0)
        return ST_BKP;
    return ST_MAX;
}

void storage_process_message(Storage* app, StorageMessage* message) {
    process_internal(app, message);
    // Empties both scratch strings, which ends the life of any path pointer the handlers took from
    // them.
    mivo_string_reset(app->path_aliased);
    mivo_string_reset(app->path_storage);
    // Must stay last: it lets the waiting caller go on, and after that the message's data and
    // return_data may no longer be touched.
    api_lock_unlock(message->lock);
}

// Start-up steps that use the handlers directly.
FS_Error storage_internal_fs_info(Storage* app, StorageType type, uint64_t* total) {
    // Called while the service is being built, before the request loop runs, so it needs no
    // message or lock. The bare prefix names the volume's root, and nullptr is passed because only
    // the total is wanted.
    StorageData* storage = volume(app, type);
    if(storage->status != StorageStatusOK)
        return FSE_NOT_READY;
    return storage->fs_api->common.fs_info(storage, storage->fs_api->storage.prefix(storage), total,
                                           nullptr);
}
