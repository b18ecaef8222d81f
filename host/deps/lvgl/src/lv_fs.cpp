// File-system drivers by drive letter. "X:path" goes to the driver of X with
// "path"; a path without a letter goes whole to the default drive, because
// the GUI code names its assets as plain storage paths ("/ext/...").
#include "lv_internal.hpp"

#include <cstring>

using lvh::state;

namespace {

// Splits "X:rest" into the letter and the rest; other paths use the default.
const char* split_path(const char* path, char* letter) {
    // Only capital letters count as drives, so "a:/x" goes whole to the default drive. An empty
    // path fails the first test and path[1] is not read.
    if(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':') {
        *letter = path[0];
        // Returns a pointer into the caller's string, not a copy: "S:/a.png" gives 'S' and
        // "/a.png".
        return path + 2;
    }
    *letter = LV_FS_DEFAULT_DRIVE_LETTER;
    return path;
}

// Shared first step of opening files and directories: checks the path, finds the driver and asks
// whether it is ready. Callers may use drv and rest only when the result is LV_FS_RES_OK.
lv_fs_res_t ready_drv(const char* path, lv_fs_drv_t** drv, const char** rest) {
    if(!path)
        return LV_FS_RES_INV_PARAM;
    // The drive prefix counts towards the length, and the longest accepted path is
    // LV_FS_MAX_PATH_LENGTH - 1 characters, which leaves room for the terminator.
    if(std::strlen(path) >= LV_FS_MAX_PATH_LENGTH)
        return LV_FS_RES_INV_PARAM;
    char letter = 0;
    *rest = split_path(path, &letter);
    *drv = lv_fs_get_drv(letter);
    if(!*drv)
        return LV_FS_RES_NOT_EX;
    if((*drv)->ready_cb && !(*drv)->ready_cb(*drv))
        return LV_FS_RES_HW_ERR;
    return LV_FS_RES_OK;
}

} // namespace

extern "C" {

// Call this before filling in the driver. A callback left null is later reported as not
// implemented, or for ready_cb taken as ready.
void lv_fs_drv_init(lv_fs_drv_t* drv) {
    std::memset(drv, 0, sizeof(*drv));
}

// Keeps the pointer itself, so the driver must outlive its registration.
void lv_fs_drv_register(lv_fs_drv_t* drv) {
    if(!drv)
        return;
    auto& v = state().fs_drivers;
    for(auto& d : v) {
        // A second driver with the same letter takes the place of the first, so each letter has
        // one driver. Files already open keep the driver they were opened with.
        if(d->letter == drv->letter) {
            d = drv;
            return;
        }
    }
    v.push_back(drv);
}

lv_fs_drv_t* lv_fs_get_drv(char letter) {
    for(lv_fs_drv_t* d : state().fs_drivers)
        if(d->letter == letter)
            return d;
    return nullptr;
}

bool lv_fs_is_ready(char letter) {
    lv_fs_drv_t* d = lv_fs_get_drv(letter);
    if(!d)
        return false;
    return d->ready_cb == nullptr || d->ready_cb(d);
}

// Letters come in order of registration. buf needs room for one character per driver and the
// terminator.
char* lv_fs_get_letters(char* buf) {
    size_t i = 0;
    for(lv_fs_drv_t* d : state().fs_drivers)
        buf[i++] = d->letter;
    buf[i] = '\0';
    return buf;
}

lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode) {
    if(!file_p)
        return LV_FS_RES_INV_PARAM;
    // Cleared before anything can fail, so after a failed open the other calls find no driver and
    // return LV_FS_RES_INV_PARAM.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    file_p->cache = nullptr;
    lv_fs_drv_t* drv = nullptr;
    const char* rest = nullptr;
    lv_fs_res_t res = ready_drv(path, &drv, &rest);
    if(res != LV_FS_RES_OK)
        return res;
    if(!drv->open_cb)
        return LV_FS_RES_NOT_IMP;
    void* f = drv->open_cb(drv, rest, mode);
    // Drivers report failure to open only by a null handle, so the caller gets no closer reason
    // than LV_FS_RES_UNKNOWN.
    if(!f)
        return LV_FS_RES_UNKNOWN;
    file_p->file_d = f;
    file_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p) {
    if(!file_p || !file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->close_cb)
        return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = file_p->drv->close_cb(file_p->drv, file_p->file_d);
    // The handle is dropped even if the driver reports an error, so a close cannot be repeated on
    // the same file. A second call returns LV_FS_RES_INV_PARAM.
    file_p->file_d = nullptr;
    file_p->drv = nullptr;
    return res;
}

// The count is set to 0 before any check, so a caller that looks only at br sees no data after an
// early failure.
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br) {
    if(br)
        *br = 0;
    if(!file_p || !file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->read_cb)
        return LV_FS_RES_NOT_IMP;
    // The driver always gets a valid counter, since br is optional for the caller.
    uint32_t n = 0;
    lv_fs_res_t res = file_p->drv->read_cb(file_p->drv, file_p->file_d, buf, btr, &n);
    // a driver may not report more than was asked for
    if(n > btr)
        n = btr;
    if(br)
        *br = n;
    return res;
}

// Follows the same pattern as lv_fs_read, with the count passed on as the driver reports it.
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    if(bw)
        *bw = 0;
    if(!file_p || !file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->write_cb)
        return LV_FS_RES_NOT_IMP;
    uint32_t n = 0;
    lv_fs_res_t res = file_p->drv->write_cb(file_p->drv, file_p->file_d, buf, btw, &n);
    if(bw)
        *bw = n;
    return res;
}

lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence) {
    if(!file_p || !file_p->drv)
        return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->seek_cb)
        return LV_FS_RES_NOT_IMP;
    return file_p->drv->seek_cb(file_p->drv, file_p->file_d, pos, whence);
}

// Unlike the counts in read and write, pos is required, as it is the only result.
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos) {
    if(pos)
        *pos = 0;
    if(!file_p || !file_p->drv || !pos)
        return LV_FS_RES_INV_PARAM;
    if(!file_p->drv->tell_cb)
        return LV_FS_RES_NOT_IMP;
    return file_p->drv->tell_cb(file_p->drv, file_p->file_d, pos);
}

// Mirrors lv_fs_open: the fields are cleared first and set only once the driver has returned a
// handle.
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path) {
    if(!rddir_p)
        return LV_FS_RES_INV_PARAM;
    rddir_p->dir_d = nullptr;
    rddir_p->drv = nullptr;
    lv_fs_drv_t* drv = nullptr;
    const char* rest = nullptr;
    lv_fs_res_t res = ready_drv(path, &drv, &rest);
    if(res != LV_FS_RES_OK)
        return res;
    if(!drv->dir_open_cb)
        return LV_FS_RES_NOT_IMP;
    void* d = drv->dir_open_cb(drv, rest);
    if(!d)
        return LV_FS_RES_UNKNOWN;
    rddir_p->dir_d = d;
    rddir_p->drv = drv;
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len) {
    // A length of 0 must be refused here, because fn_len - 1 below would wrap round to a huge
    // index.
    if(!rddir_p || !rddir_p->drv || !fn || fn_len == 0)
        return LV_FS_RES_INV_PARAM;
    fn[0] = '\0';
    if(!rddir_p->drv->dir_read_cb)
        return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = rddir_p->drv->dir_read_cb(rddir_p->drv, rddir_p->dir_d, fn, fn_len);
    // Ends the name within the buffer even if the driver filled it to the last byte, so a longer
    // name is cut to fn_len - 1 characters.
    fn[fn_len - 1] = '\0';
    return res;
}

lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p) {
    if(!rddir_p || !rddir_p->drv)
        return LV_FS_RES_INV_PARAM;
    if(!rddir_p->drv->dir_close_cb)
        return LV_FS_RES_NOT_IMP;
    lv_fs_res_t res = rddir_p->drv->dir_close_cb(rddir_p->drv, rddir_p->dir_d);
    // As with files, the handle is given up whatever the driver returns.
    rddir_p->dir_d = nullptr;
    rddir_p->drv = nullptr;
    return res;
}

} // extern "C"
