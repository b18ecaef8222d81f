// Directory walk: one handle, a stack of entry counts of the ancestors.
#include "storage/storage_dir_walk.h"

#include "core/check.h"
#include "core/memmgr_allocator.h"

#include <vector>

struct DirWalk {
    File* file;
    MivoString* path;
    std::vector<uint32_t, MivoHeapAllocator<uint32_t>> index_list;
    uint32_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
};

namespace {

constexpr uint16_t name_size = 256;

DirWalkResult read_internal(DirWalk* w, MivoString* return_path, FileInfo* fileinfo) {
    char name[name_size];
    for(;;) {
        FileInfo info;
        if(storage_dir_read(w->file, &info, name, name_size)) {
            w->current_index++;
            bool accepted = w->filter_cb == nullptr || w->filter_cb(name, &info, w->filter_context);
            if(accepted) {
                if(return_path != nullptr) {
                    mivo_string_printf(return_path, "%s/%s", mivo_string_get_cstr(w->path), name);
                }
                if(fileinfo != nullptr)
                    *fileinfo = info;
            }
            if(file_info_is_dir(&info) && w->recursive) {
                w->index_list.push_back(w->current_index);
                w->current_index = 0;
                storage_dir_close(w->file);
                mivo_string_cat_printf(w->path, "/%s", name);
                storage_dir_open(w->file, mivo_string_get_cstr(w->path));
            }
            if(accepted)
                return DirWalkOK;
            continue;
        }
        if(storage_file_get_error(w->file) != FSE_NOT_EXIST)
            return DirWalkError;
        if(w->index_list.empty())
            return DirWalkLast;

        uint32_t parent_index = w->index_list.back();
        w->index_list.pop_back();
        w->current_index = 0;
        storage_dir_close(w->file);
        size_t slash = mivo_string_search_rchar(w->path, '/', 0);
        if(slash != MIVO_STRING_FAILURE)
            mivo_string_left(w->path, slash);
        storage_dir_open(w->file, mivo_string_get_cstr(w->path));
        while(w->current_index < parent_index) {
            if(!storage_dir_read(w->file, nullptr, nullptr, 0))
                return DirWalkError;
            w->current_index++;
        }
    }
}

} // namespace

extern "C" {

DirWalk* dir_walk_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    DirWalk* w = mivo_new<DirWalk>();
    w->file = storage_file_alloc(storage);
    w->path = mivo_string_alloc();
    w->current_index = 0;
    w->recursive = true;
    w->filter_cb = nullptr;
    w->filter_context = nullptr;
    return w;
}

void dir_walk_free(DirWalk* w) {
    mivo_check(w != nullptr);
    storage_file_free(w->file);
    mivo_string_free(w->path);
    mivo_delete(w);
}

void dir_walk_set_recursive(DirWalk* w, bool recursive) {
    mivo_check(w != nullptr);
    w->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* w, DirWalkFilterCb cb, void* context) {
    mivo_check(w != nullptr);
    w->filter_cb = cb;
    w->filter_context = context;
}

bool dir_walk_open(DirWalk* w, const char* path) {
    mivo_check(w != nullptr);
    mivo_string_set_str(w->path, path);
    w->current_index = 0;
    return storage_dir_open(w->file, path);
}

DirWalkResult dir_walk_read(DirWalk* w, MivoString* return_path, FileInfo* fileinfo) {
    mivo_check(w != nullptr);
    return read_internal(w, return_path, fileinfo);
}

FS_Error dir_walk_get_error(DirWalk* w) {
    mivo_check(w != nullptr);
    return storage_file_get_error(w->file);
}

void dir_walk_close(DirWalk* w) {
    mivo_check(w != nullptr);
    if(storage_file_is_open(w->file))
        storage_dir_close(w->file);
    w->index_list.clear();
    mivo_string_reset(w->path);
    w->current_index = 0;
}

} // extern "C"
