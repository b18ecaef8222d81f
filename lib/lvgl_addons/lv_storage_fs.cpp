// LVGL file-system driver "C" over the storage service. The path LVGL hands
// over is the part after "C:", a storage path ("/ext/...").
#include "lv_storage_fs.h"

#include <algorithm>
#include <cstring>

#include "core/check.h"
#include "core/record.h"
#include "storage/storage.h"

namespace {

// Every storage failure becomes the same LVGL code; the detailed cause stays with the storage file
// object.
lv_fs_res_t lv_storage_fs_convert_res(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

Storage* lv_storage_of(lv_fs_drv_t* drv) {
    mivo_assert(drv && drv->user_data);
    return static_cast<Storage*>(drv->user_data);
}

void* lv_storage_fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(lv_storage_of(drv));
    // Never creates a file: a missing one makes LVGL's open fail.
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    // On failure the file object is freed here, since LVGL gets null and will never call close for
    // it. On success LVGL holds the pointer until lv_storage_fs_close.
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t lv_storage_fs_close(lv_fs_drv_t* drv, void* file_p) {
    File* file = static_cast<File*>(file_p);
    // The result is kept first because the file object is freed even when closing fails, and the
    // handle is invalid after that.
    bool ok = storage_file_close(file);
    storage_file_free(file);
    return lv_storage_fs_convert_res(ok);
}

lv_fs_res_t lv_storage_fs_read(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr,
                               uint32_t* br) {
    // The call reports OK whatever happens, so a read error or the end of the file shows only as a
    // count in br below btr.
    size_t n = storage_file_read(static_cast<File*>(file_p), buf, btr);
    if(br)
        *br = static_cast<uint32_t>(n);
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_write(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw,
                                uint32_t* bw) {
    size_t n = storage_file_write(static_cast<File*>(file_p), buf, btw);
    if(bw)
        *bw = static_cast<uint32_t>(n);
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_seek(lv_fs_drv_t* drv, void* file_p, uint32_t pos,
                               lv_fs_whence_t whence) {
    File* file = static_cast<File*>(file_p);
    uint64_t target = 0;
    switch(whence) {
        case LV_FS_SEEK_SET:
            target = pos;
            break;
        case LV_FS_SEEK_CUR:
            target = storage_file_tell(file) + pos;
            break;
        case LV_FS_SEEK_END: {
            uint64_t size = storage_file_size(file);
            // Here pos counts back from the end: with a size of 100, pos 0 gives 100, pos 10 gives
            // 90, and pos 120 stops at 0 instead of wrapping.
            target = pos > size ? 0 : size - pos;
            break;
        }
        default:
            target = 0;
            break;
    }
    // Storage offsets are 32-bit; a target past that cannot exist on the card.
    target = std::min<uint64_t>(target, UINT32_MAX);
    return lv_storage_fs_convert_res(storage_file_seek(file, static_cast<uint32_t>(target), true));
}

lv_fs_res_t lv_storage_fs_tell(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    uint64_t pos = storage_file_tell(static_cast<File*>(file_p));
    // A position beyond 32 bits is reported as UINT32_MAX rather than cut to its low bits.
    if(pos_p)
        *pos_p = static_cast<uint32_t>(std::min<uint64_t>(pos, UINT32_MAX));
    return LV_FS_RES_OK;
}

void* lv_storage_fs_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(lv_storage_of(drv));
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

lv_fs_res_t lv_storage_fs_dir_read(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len) {
    File* dir = static_cast<File*>(rddir_p);
    if(!fn || fn_len == 0)
        return LV_FS_RES_INV_PARAM;
    // The length is narrowed to 16 bits, so a larger buffer is capped at 65535 instead of wrapping
    // to a small number.
    uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(fn_len, UINT16_MAX));
    fn[0] = '\0';
    bool ok = storage_dir_read(dir, nullptr, fn, len);
    // Guarantees a terminator inside the caller's buffer, even if a name fills it completely.
    fn[fn_len - 1] = '\0';
    if(!ok) {
        // Drops anything a failed read left behind, so the name is empty both at the end of the
        // listing, which returns OK, and on a real error, which returns LV_FS_RES_HW_ERR.
        fn[0] = '\0';
        // The end of the listing is an empty name, as LVGL expects.
        if(storage_file_get_error(dir) == FSE_NOT_EXIST)
            return LV_FS_RES_OK;
    }
    return lv_storage_fs_convert_res(ok);
}

lv_fs_res_t lv_storage_fs_dir_close(lv_fs_drv_t* drv, void* rddir_p) {
    File* dir = static_cast<File*>(rddir_p);
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return lv_storage_fs_convert_res(ok);
}

} // namespace

extern "C" {

// LVGL keeps a pointer to the registered driver and does not copy it, so it needs static storage.
lv_fs_drv_t lv_storage_fs_driver;

void lv_storage_driver_init(void) {
    lv_fs_drv_t* drv = &lv_storage_fs_driver;
    // This resets the struct to defaults, so it has to come before the fields are filled in.
    lv_fs_drv_init(drv);
    drv->letter = 'C';
    // With no cache, LVGL passes reads straight to the callbacks, and without a ready callback it
    // treats the drive as ready.
    drv->cache_size = 0;
    drv->ready_cb = nullptr;
    drv->open_cb = lv_storage_fs_open;
    drv->close_cb = lv_storage_fs_close;
    drv->read_cb = lv_storage_fs_read;
    drv->write_cb = lv_storage_fs_write;
    drv->seek_cb = lv_storage_fs_seek;
    drv->tell_cb = lv_storage_fs_tell;
    drv->dir_open_cb = lv_storage_fs_dir_open;
    drv->dir_read_cb = lv_storage_fs_dir_read;
    drv->dir_close_cb = lv_storage_fs_dir_close;
    // lv_storage_of hands this record to the open callbacks, so it is set before the driver is
    // registered. It is not closed here, as the driver goes on using it.
    drv->user_data = mivo_record_open(RECORD_STORAGE);
    lv_fs_drv_register(drv);
}

} // extern "C"
