// Kept apart from the text helpers so that their users need no storage.
#include "toolbox/path_create_dir.h"
#include "toolbox/path.h"

#include "core/check.h"
#include "core/log.h"
#include "storage/storage.h"

#include <cstring>

namespace {
constexpr const char* TAG = "Path";
}

// Climbs by dirname until it meets an existing directory, a volume root or a name without "/",
// then creates on the way back: with only "/ext" present, "/ext/a/b" first makes "/ext/a".
extern "C" FS_Error path_recursive_create_dir(Storage* storage, const char* path) {
    mivo_check(storage != nullptr && path != nullptr);
    MivoString* dir = mivo_string_alloc_set_str(path);
    path_cleanup(dir);
    // text is taken from dir and used to the end, so dir must be neither changed nor freed before
    // that.
    const char* text = mivo_string_get_cstr(dir);
    FS_Error error = FSE_OK;
    // The roots are compared by name, so the climb ends there even when storage_dir_exists says
    // no.
    if(storage_dir_exists(storage, text) || std::strcmp(text, STORAGE_EXT_PATH_PREFIX) == 0 ||
       std::strcmp(text, STORAGE_BKP_PATH_PREFIX) == 0) {
        mivo_string_free(dir);
        return FSE_OK;
    }
    MivoString* parent = mivo_string_alloc();
    path_extract_dirname(text, parent);
    // A name without any "/" is its own dirname: nothing above it to create.
    if(!mivo_string_empty(parent) && !mivo_string_equal(parent, dir)) {
        error = path_recursive_create_dir(storage, mivo_string_get_cstr(parent));
        // The error passes up through each caller, which logs its own parent and skips its own
        // mkdir.
        if(error != FSE_OK) {
            MIVO_LOG_E(TAG, "Failed to create directory: %s", mivo_string_get_cstr(parent));
        }
    }
    if(error == FSE_OK) {
        error = storage_common_mkdir(storage, text);
        if(error == FSE_OK)
            MIVO_LOG_D(TAG, "Created directory: %s", text);
    }
    mivo_string_free(parent);
    mivo_string_free(dir);
    return error;
}
