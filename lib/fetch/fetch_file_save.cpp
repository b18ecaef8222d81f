/**
 * @file fetch_file_save.cpp
 * The file a download is written to, on "/ext" or "/bkp" only.
 */
#include "fetch_file_save.h"

#include "storage/storage.h"
#include "toolbox/path.h"
#include "toolbox/path_create_dir.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "core/record.h"

#include <cstring>

// Turns a path into an empty file that takes a download piece by piece. The path is checked first,
// then its folders are made, an old file of that name is deleted and a new one is opened; a
// failure on the way releases what was taken and gives null. Removal deletes the file from storage
// but keeps the object, so a free must still follow it.
#define TAG "FetchFileSave"

namespace {

constexpr const char* kExt = "/ext";
constexpr const char* kBkp = "/bkp";

// Matches whole path components, not just a prefix: for "/ext" n is 4, so "/ext/a" passes on its
// '/' at index 4 while "/extra" fails on its 'r'. Index n is read only after n characters matched,
// so it is at most the terminator.
bool within(const char* dir, const char* volume) {
    const size_t n = std::strlen(volume);
    return std::strncmp(dir, volume, n) == 0 && (dir[n] == '\0' || dir[n] == '/');
}

} // namespace

struct FetchFileSave {
    Storage* storage;
    File* file_handle;
    MivoString* file_path;
};

extern "C" {

FetchFileSave* fetch_file_save_alloc(const char* path) {
    mivo_check(path != nullptr);
    MivoString* dir = mivo_string_alloc();
    path_extract_dirname(path, dir);
    // ".." could climb out of the volume the prefix names.
    if(!(within(mivo_string_get_cstr(dir), kExt) || within(mivo_string_get_cstr(dir), kBkp)) ||
       std::strstr(path, "..") != nullptr) {
        MIVO_LOG_E(TAG, "File path must be within %s or %s: %s", kExt, kBkp, path);
        mivo_string_free(dir);
        return nullptr;
    }
    FetchFileSave* save = mivo_new<FetchFileSave>();
    save->storage = mivo::record_open(records::storage);
    save->file_path = mivo_string_alloc_set_str(path);
    // From here on a failure only clears ok, so that the later steps are skipped and one block
    // below does the whole cleanup.
    bool ok = path_recursive_create_dir(save->storage, mivo_string_get_cstr(dir)) == FSE_OK;
    if(!ok)
        MIVO_LOG_E(TAG, "Failed to create directory: %s", mivo_string_get_cstr(dir));
    mivo_string_free(dir);
    if(ok && storage_file_exists(save->storage, path) &&
       storage_common_remove(save->storage, path) != FSE_OK) {
        MIVO_LOG_E(TAG, "Failed to remove existing temporary file: %s", path);
        ok = false;
    }
    if(ok) {
        save->file_handle = storage_file_alloc(save->storage);
        if(!storage_file_open(save->file_handle, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            MIVO_LOG_E(TAG, "Failed to open file for writing: %s", path);
            ok = false;
        }
    }
    if(!ok) {
        // The handle is allocated last, so after an earlier failure this test relies on mivo_new
        // having left the field null.
        if(save->file_handle != nullptr)
            storage_file_free(save->file_handle);
        mivo_string_free(save->file_path);
        mivo_record_close(RECORD_STORAGE);
        mivo_delete(save);
        return nullptr;
    }
    MIVO_LOG_D(TAG, "Created file at: %s", path);
    return save;
}

// Appends one block at the current file position. An empty block trips the check, so callers must
// filter it out; a short write counts as failure, though its first bytes are already in the file.
bool fetch_file_save_write(FetchFileSave* save, const uint8_t* data, size_t size) {
    mivo_check(save != nullptr && data != nullptr && size > 0);
    if(save->file_handle == nullptr || !storage_file_is_open(save->file_handle)) {
        MIVO_LOG_E(TAG, "File is not open for writing");
        return false;
    }
    const size_t written = storage_file_write(save->file_handle, data, size);
    if(written != size) {
        MIVO_LOG_E(TAG, "Failed to write all data to file. Wrote %zu of %zu", written, size);
        return false;
    }
    return true;
}

void fetch_file_save_remove(FetchFileSave* save) {
    mivo_check(save != nullptr);
    // The file is closed before it is deleted, and later writes are refused because the handle is
    // no longer open.
    if(save->file_handle != nullptr && storage_file_is_open(save->file_handle))
        storage_file_close(save->file_handle);
    const char* path = mivo_string_get_cstr(save->file_path);
    if(storage_file_exists(save->storage, path)) {
        if(storage_common_remove(save->storage, path) == FSE_OK)
            MIVO_LOG_D(TAG, "Removed file: %s", path);
        else
            MIVO_LOG_E(TAG, "Failed to remove file: %s", path);
    }
}

void fetch_file_save_free(FetchFileSave* save) {
    mivo_check(save != nullptr);
    if(save->file_handle != nullptr)
        storage_file_free(save->file_handle);
    mivo_string_free(save->file_path);
    // Balances the record_open in fetch_file_save_alloc.
    mivo_record_close(RECORD_STORAGE);
    mivo_delete(save);
}

} // extern "C"
