// Files and folders of the FatFs stand-in.
#include "ff_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ff_host::Resolved;

namespace {

// Resolves a path on a mounted volume.
FRESULT lookup(const char* path, Resolved* r, FATFS** fs) {
    int vol = 0;
    const char* rest = nullptr;
    FRESULT res = ff_host::parse_drive(path, &vol, &rest);
    if(res != FR_OK)
        return res;
    // The mount check comes before any path is resolved, and gives the caller the FATFS that
    // handles and cluster accounting need.
    res = ff_host::ensure_mounted(vol, fs);
    if(res != FR_OK)
        return res;
    return ff_host::resolve(path, r);
}

// A handle is valid while its volume stays mounted as it was at open.
FRESULT validate(const FFOBJID& obj) {
    // The id is copied from the volume at open, so a different one means the volume was mounted
    // anew since. The null test must come first: a closed handle, or one whose open failed, has no
    // volume to look at.
    if(obj.fs == nullptr || obj.fs->fs_type == 0 || obj.fs->id != obj.id)
        return FR_INVALID_OBJECT;
    return FR_OK;
}

// Maps a host error to the nearest FatFs code. A full host disk is a refusal, as is the ELOOP that
// O_NOFOLLOW gives for a symbolic link; whatever is not listed counts as a disk error.
FRESULT from_errno(int e) {
    switch(e) {
        case ENOENT:
            return FR_NO_FILE;
        case EEXIST:
            return FR_EXIST;
        case ENOTEMPTY:
            return FR_DENIED;
        case EACCES:
        case EPERM:
        case ELOOP:
        case EISDIR:
            return FR_DENIED;
        case EINVAL:
            return FR_INVALID_NAME;
        case ENOSPC:
            return FR_DENIED;
        default:
            return FR_DISK_ERR;
    }
}

// Describes the host entry itself, since lstat does not follow a link. If the entry cannot be
// examined, fno stays zeroed.
void fill_info(const std::string& host, const std::string& name, FILINFO* fno) {
    std::memset(fno, 0, sizeof(*fno));
    struct stat st;
    if(lstat(host.c_str(), &st) != 0)
        return;
    bool dir = S_ISDIR(st.st_mode);
    fno->fsize = dir ? 0 : static_cast<FSIZE_t>(st.st_size);
    fno->fattrib = dir ? AM_DIR : AM_ARC;
    struct tm t;
    time_t mtime = st.st_mtime;
    gmtime_r(&mtime, &t);
    // FAT dates count years from 1980, so an earlier year is clamped to 0. For example, 5 March
    // 2024 gives (44 << 9) | (3 << 5) | 5 = 22629.
    int year = t.tm_year + 1900 < 1980 ? 0 : t.tm_year + 1900 - 1980;
    fno->fdate = static_cast<WORD>((year << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    // Seconds are halved to fit five bits: 13:45:31 is stored as 13, 45 and 15, and reads back as
    // 13:45:30.
    fno->ftime = static_cast<WORD>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    // strncpy adds no terminator when the name fills the whole length, hence the explicit one
    // after it.
    std::strncpy(fno->fname, name.c_str(), FF_MAX_LFN);
    fno->fname[FF_MAX_LFN] = '\0';
}

using Entries = std::vector<ff_host::Entry>;

} // namespace

extern "C" FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if(fp == nullptr)
        return FR_INVALID_OBJECT;
    // Clearing the handle first means a failed open leaves obj.fs null, which the other calls
    // reject. The descriptor is set to -1 because 0 would be a real one.
    std::memset(fp, 0, sizeof(*fp));
    fp->host_fd = -1;
    Resolved r;
    FATFS* fs = nullptr;
    FRESULT res = lookup(path, &r, &fs);
    if(res != FR_OK)
        return res;
    if(r.is_root)
        return FR_INVALID_NAME;

    const bool create = mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
    // The host file is opened for both reading and writing whatever the mode; f_read and f_write
    // enforce the access asked for through fp->flag.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    if(r.exists) {
        if(r.is_dir)
            return create ? ((mode & FA_CREATE_NEW) ? FR_EXIST : FR_DENIED) : FR_NO_FILE;
        if(mode & FA_CREATE_NEW)
            return FR_EXIST;
        // As on the device, create modes act even without write access.
        if(mode & FA_CREATE_ALWAYS)
            flags |= O_TRUNC;
    } else {
        if(!create)
            return FR_NO_FILE;
        // With O_EXCL the open fails if the name has appeared on the host since the lookup,
        // instead of taking over that file.
        flags |= O_CREAT | O_EXCL;
    }
    // The old size has to be read before the open, because O_TRUNC discards it. Its clusters are
    // given back only once the open has succeeded.
    struct stat before;
    const bool truncates = r.exists && (flags & O_TRUNC) && stat(r.host.c_str(), &before) == 0;
    int fd = ::open(r.host.c_str(), flags, 0644);
    if(fd < 0)
        return from_errno(errno);
    if(truncates)
        ff_host::charge_clusters(fs,
                                 -static_cast<int64_t>(ff_host::clusters_of(fs, before.st_size)));
    struct stat st;
    fstat(fd, &st);
    fp->host_fd = fd;
    fp->obj.fs = fs;
    fp->obj.id = fs->id;
    fp->obj.attr = AM_ARC;
    // Read after any truncation, so an emptied or new file starts at size 0 and is charged for
    // clusters only as it grows.
    fp->obj.objsize = static_cast<FSIZE_t>(st.st_size);
    fp->flag = mode & (FA_READ | FA_WRITE);
    // FA_OPEN_APPEND shares a bit with FA_OPEN_ALWAYS, so the whole mask is compared; a plain bit
    // test would also send FA_OPEN_ALWAYS to the end.
    if((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND)
        fp->fptr = fp->obj.objsize;
    return FR_OK;
}

// The handle is not validated, so its descriptor is released even after the volume was unmounted.
// Clearing obj.fs makes a second close fail instead of closing a reused descriptor.
extern "C" FRESULT f_close(FIL* fp) {
    if(fp == nullptr || fp->obj.fs == nullptr)
        return FR_INVALID_OBJECT;
    ::close(fp->host_fd);
    fp->host_fd = -1;
    fp->obj.fs = nullptr;
    return FR_OK;
}

extern "C" FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if(br != nullptr)
        *br = 0;
    if(fp == nullptr || br == nullptr || buff == nullptr)
        return FR_INVALID_PARAMETER;
    FRESULT res = validate(fp->obj);
    if(res != FR_OK)
        return res;
    if(!(fp->flag & FA_READ))
        return FR_DENIED;
    size_t done = 0;
    // pread may return less than asked, so it is repeated until the count is met or the file ends.
    // It takes an explicit offset, which leaves fptr as the only file position.
    while(done < btr) {
        ssize_t n = ::pread(fp->host_fd, static_cast<uint8_t*>(buff) + done, btr - done,
                            static_cast<off_t>(fp->fptr + done));
        if(n < 0 && errno == EINTR)
            continue;
        if(n < 0) {
            // fptr and *br are left as they were, even if earlier passes had read some bytes.
            fp->err = FR_DISK_ERR;
            return FR_DISK_ERR;
        }
        if(n == 0)
            break; // end of file: a short count with FR_OK
        done += static_cast<size_t>(n);
    }
    fp->fptr += done;
    *br = static_cast<UINT>(done);
    return FR_OK;
}

extern "C" FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if(bw != nullptr)
        *bw = 0;
    if(fp == nullptr || bw == nullptr || buff == nullptr)
        return FR_INVALID_PARAMETER;
    FRESULT res = validate(fp->obj);
    if(res != FR_OK)
        return res;
    if(!(fp->flag & FA_WRITE))
        return FR_DENIED;
    // A full volume takes what fits in the file's clusters and the free ones,
    // and reports no error: the short count says it.
    const uint64_t held = ff_host::clusters_of(fp->obj.fs, fp->obj.objsize);
    // The largest size in bytes that this file can reach. With 8 sectors per cluster, 1 cluster
    // held and 2 free, it is 3 * 8 * 512 = 12288; a write of 10000 bytes at 4000 is then cut to
    // 8288.
    const uint64_t room =
        (held + ff_host::free_clusters(fp->obj.fs)) * fp->obj.fs->csize * uint64_t{512};
    // This case goes first so that the subtraction below cannot wrap around.
    if(fp->fptr >= room)
        btw = 0;
    else if(fp->fptr + btw > room)
        btw = static_cast<UINT>(room - fp->fptr);
    size_t done = 0;
    while(done < btw) {
        ssize_t n = ::pwrite(fp->host_fd, static_cast<const uint8_t*>(buff) + done, btw - done,
                             static_cast<off_t>(fp->fptr + done));
        if(n < 0 && errno == EINTR)
            continue;
        // Host errors other than an interruption end the loop the same way, so a caller must
        // compare *bw with what it asked for.
        if(n <= 0)
            break; // a full volume gives a short count
        done += static_cast<size_t>(n);
    }
    fp->fptr += done;
    // Overwriting within the current size costs nothing. For growth, held still has the count from
    // before the write, so only the added clusters are charged.
    if(fp->fptr > fp->obj.objsize) {
        fp->obj.objsize = fp->fptr;
        ff_host::charge_clusters(
            fp->obj.fs,
            static_cast<int64_t>(ff_host::clusters_of(fp->obj.fs, fp->obj.objsize) - held));
    }
    *bw = static_cast<UINT>(done);
    return FR_OK;
}

extern "C" FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    if(fp == nullptr)
        return FR_INVALID_OBJECT;
    FRESULT res = validate(fp->obj);
    if(res != FR_OK)
        return res;
    // A position within the file only moves fptr and needs no host call.
    if(ofs > fp->obj.objsize) {
        if(!(fp->flag & FA_WRITE)) {
            ofs = fp->obj.objsize; // read-only: clipped at the end
        } else {
            // Writable: the file grows to the new position, as far as the
            // free clusters reach.
            const uint64_t held = ff_host::clusters_of(fp->obj.fs, fp->obj.objsize);
            const uint64_t room =
                (held + ff_host::free_clusters(fp->obj.fs)) * fp->obj.fs->csize * uint64_t{512};
            // The position may thus end short of the request while the result is FR_OK; fptr tells
            // where it landed.
            if(ofs > room)
                ofs = room;
            if(::ftruncate(fp->host_fd, static_cast<off_t>(ofs)) != 0)
                return FR_DENIED;
            fp->obj.objsize = ofs;
            ff_host::charge_clusters(
                fp->obj.fs, static_cast<int64_t>(ff_host::clusters_of(fp->obj.fs, ofs) - held));
        }
    }
    fp->fptr = ofs;
    return FR_OK;
}

// Cuts the file at the current position, so the caller seeks there first.
extern "C" FRESULT f_truncate(FIL* fp) {
    if(fp == nullptr)
        return FR_INVALID_OBJECT;
    FRESULT res = validate(fp->obj);
    if(res != FR_OK)
        return res;
    if(!(fp->flag & FA_WRITE))
        return FR_DENIED;
    if(::ftruncate(fp->host_fd, static_cast<off_t>(fp->fptr)) != 0)
        return FR_DISK_ERR;
    // Must run before objsize is updated, as it needs both sizes. The counts are made signed
    // before subtracting: going from 3 clusters to 1 charges -2.
    ff_host::charge_clusters(
        fp->obj.fs, static_cast<int64_t>(ff_host::clusters_of(fp->obj.fs, fp->fptr)) -
                        static_cast<int64_t>(ff_host::clusters_of(fp->obj.fs, fp->obj.objsize)));
    fp->obj.objsize = fp->fptr;
    return FR_OK;
}

// f_write passes its bytes to the host at once, so no data is waiting here and only the handle is
// checked.
extern "C" FRESULT f_sync(FIL* fp) {
    if(fp == nullptr)
        return FR_INVALID_OBJECT;
    return validate(fp->obj);
}

extern "C" FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if(dp == nullptr)
        return FR_INVALID_OBJECT;
    std::memset(dp, 0, sizeof(*dp));
    Resolved r;
    FATFS* fs = nullptr;
    FRESULT res = lookup(path, &r, &fs);
    if(res != FR_OK)
        return res;
    if(!r.exists || !r.is_dir)
        return FR_NO_PATH;
    // The limit leaves room for the terminator that strcpy writes.
    if(r.host.size() >= sizeof(dp->host_path))
        return FR_INVALID_NAME;
    std::strcpy(dp->host_path, r.host.c_str());
    // The listing is a snapshot owned by the handle until f_closedir deletes it.
    dp->host_entries = new Entries(ff_host::list_folder(r.host));
    dp->host_index = 0;
    dp->obj.fs = fs;
    dp->obj.id = fs->id;
    dp->obj.attr = AM_DIR;
    return FR_OK;
}

// Works on an unmounted volume too, so the listing can still be freed. Clearing obj.fs turns a
// second close into an error.
extern "C" FRESULT f_closedir(DIR* dp) {
    if(dp == nullptr || dp->obj.fs == nullptr)
        return FR_INVALID_OBJECT;
    delete static_cast<Entries*>(dp->host_entries);
    dp->host_entries = nullptr;
    dp->obj.fs = nullptr;
    return FR_OK;
}

extern "C" FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    if(dp == nullptr)
        return FR_INVALID_OBJECT;
    FRESULT res = validate(dp->obj);
    if(res != FR_OK)
        return res;
    auto* entries = static_cast<Entries*>(dp->host_entries);
    // A null fno rewinds the handle and lists the folder again, so changes made since the open
    // become visible.
    if(fno == nullptr) {
        *entries = ff_host::list_folder(dp->host_path);
        dp->host_index = 0;
        return FR_OK;
    }
    // Entries are listed as they were at open; one removed since is passed over.
    while(dp->host_index < entries->size()) {
        const ff_host::Entry& e = (*entries)[dp->host_index++];
        std::string host = std::string(dp->host_path) + "/" + e.name;
        struct stat st;
        if(lstat(host.c_str(), &st) != 0)
            continue;
        fill_info(host, e.name, fno);
        return FR_OK;
    }
    // The end of the folder is reported as FR_OK with an empty name, so callers must test fname
    // and not the result.
    std::memset(fno, 0, sizeof(*fno));
    return FR_OK;
}

extern "C" FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    Resolved r;
    FATFS* fs = nullptr;
    FRESULT res = lookup(path, &r, &fs);
    if(res != FR_OK)
        return res;
    if(r.is_root)
        return FR_INVALID_NAME;
    if(!r.exists)
        return FR_NO_FILE;
    if(fno != nullptr) {
        // The name comes from the resolved host path, not from the text the caller passed.
        size_t slash = r.host.rfind('/');
        fill_info(r.host, r.host.substr(slash + 1), fno);
    }
    return FR_OK;
}

extern "C" FRESULT f_unlink(const TCHAR* path) {
    Resolved r;
    FATFS* fs = nullptr;
    FRESULT res = lookup(path, &r, &fs);
    if(res != FR_OK)
        return res;
    if(r.is_root)
        return FR_INVALID_NAME;
    if(!r.exists)
        return FR_NO_FILE;
    struct stat st;
    // Measured before the removal, while the file still has a size. A folder counts as the one
    // cluster that f_mkdir charged for it.
    const uint64_t clusters = r.is_dir ? 1
                              : stat(r.host.c_str(), &st) == 0
                                  ? ff_host::clusters_of(fs, st.st_size)
                                  : 0;
    int rc = r.is_dir ? ::rmdir(r.host.c_str()) : ::unlink(r.host.c_str());
    // Systems differ in which of the two errors a folder with contents gives. Both are caught here
    // because from_errno would turn EEXIST into FR_EXIST.
    if(rc != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? FR_DENIED : from_errno(errno);
    ff_host::charge_clusters(fs, -static_cast<int64_t>(clusters));
    return FR_OK;
}

extern "C" FRESULT f_mkdir(const TCHAR* path) {
    Resolved r;
    FATFS* fs = nullptr;
    FRESULT res = lookup(path, &r, &fs);
    if(res != FR_OK)
        return res;
    if(r.is_root || r.exists)
        return FR_EXIST;
    // A folder takes a cluster; a full volume refuses it.
    if(ff_host::free_clusters(fs) == 0)
        return FR_DENIED;
    if(::mkdir(r.host.c_str(), 0755) != 0)
        return from_errno(errno);
    // Charged only after the folder exists, so a failed mkdir leaves the count alone.
    ff_host::charge_clusters(fs, 1);
    return FR_OK;
}

extern "C" FRESULT f_rename(const TCHAR* path_old, const TCHAR* path_new) {
    Resolved from;
    Resolved to;
    FATFS* fs = nullptr;
    FRESULT res = lookup(path_old, &from, &fs);
    if(res != FR_OK)
        return res;
    if(from.is_root)
        return FR_INVALID_NAME;
    if(!from.exists)
        return FR_NO_FILE;
    // The new name is on the old one's drive unless it names a drive.
    int vol_new = from.vol;
    const char* rest = nullptr;
    res = ff_host::parse_drive(path_new, &vol_new, &rest);
    if(res != FR_OK)
        return res;
    if(std::strchr(path_new, ':') != nullptr && vol_new != from.vol)
        return FR_INVALID_DRIVE;
    // The path is rebuilt with the old drive's number so that it resolves on that volume: moving a
    // file on drive 1 to "b.txt" looks up "1:b.txt".
    std::string prefixed = std::to_string(from.vol) + ":" + rest;
    res = ff_host::resolve(prefixed.c_str(), &to);
    if(res != FR_OK)
        return res;
    if(to.is_root)
        return FR_INVALID_NAME;
    // The host's rename would silently replace an existing file, so a taken name is refused here.
    // The exception is a target that names_equal matches with the source itself.
    if(to.exists && !ff_host::names_equal(to.host, from.host))
        return FR_EXIST;
    // A folder cannot move into its own subtree.
    if(from.is_dir && to.host.compare(0, from.host.size() + 1, from.host + "/") == 0) {
        return FR_INVALID_NAME;
    }
    // No clusters are charged, since a move within one volume leaves its usage unchanged.
    if(::rename(from.host.c_str(), to.host.c_str()) != 0)
        return from_errno(errno);
    return FR_OK;
}
