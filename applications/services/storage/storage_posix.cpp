/*
 * Lets code written against the C runtime's open, read, lseek and close calls work on files of the
 * storage service. _open translates the flags, opens a storage handle and files it under a small
 * integer; the other descriptor calls turn that integer back into the handle and pass the work to
 * the storage client. The table of handles is the shared state, created by storage_posix_api_init,
 * which has to run before the first _open. The last two functions redirect formatting and flushing
 * calls of the runtime.
 */
#include "storage/storage_posix.h"

#include "core/check.h"
#include "core/log.h"
#include "storage/storage.h"

#include <fcntl.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#define TAG "StoragePosix"

namespace {

constexpr size_t max_descriptors = 0xFFFF; // descriptors 0..0xFFFE

struct StoragePosix {
    Storage* storage;
    std::map<uint16_t, File*> files;
    // Guards the map only; file calls run outside it.
    std::mutex mutex;
};

StoragePosix* instance = nullptr;

File* lookup(int fd) {
    // The range is tested before the cast to uint16_t, since 65536 would otherwise turn into
    // descriptor 0.
    if(instance == nullptr || fd < 0 || fd >= static_cast<int>(max_descriptors))
        return nullptr;
    std::lock_guard lock(instance->mutex);
    auto it = instance->files.find(static_cast<uint16_t>(fd));
    // The lock ends with this return while the caller goes on using the handle, so a descriptor
    // must not be closed while another thread is still working with it.
    return it == instance->files.end() ? nullptr : it->second;
}

int add_file(File* file) {
    std::lock_guard lock(instance->mutex);
    if(instance->files.size() >= max_descriptors)
        mivo_crash("Out of file descriptors");
    uint16_t fd = 0;
    // The map is sorted by key, so the first key that differs from the counter marks the lowest
    // gap: with 0, 1 and 3 open, the new descriptor is 2. Without a gap the counter ends one past
    // the highest key.
    for(const auto& entry : instance->files) {
        if(entry.first != fd)
            break;
        fd++;
    }
    instance->files.emplace(fd, file);
    return fd;
}

File* remove_file(int fd) {
    if(instance == nullptr || fd < 0 || fd >= static_cast<int>(max_descriptors))
        return nullptr;
    std::lock_guard lock(instance->mutex);
    auto it = instance->files.find(static_cast<uint16_t>(fd));
    if(it == instance->files.end())
        return nullptr;
    File* file = it->second;
    instance->files.erase(it);
    return file;
}

} // namespace

extern "C" void storage_posix_api_init(Storage* storage) {
    mivo_check(instance == nullptr);
    mivo_check(storage != nullptr);
    instance = new StoragePosix{storage, {}, {}};
}

// The access mode is a two-bit field and is compared as a whole; the other flags are single bits.
// On x86 Linux, O_WRONLY | O_CREAT | O_TRUNC is 0x241 and becomes 0x601. Host flags without a
// counterpart here are dropped.
extern "C" int storage_posix_flags_from_host(int host_flags) {
    int flags = STORAGE_POSIX_O_RDONLY;
    switch(host_flags & O_ACCMODE) {
        case O_WRONLY:
            flags = STORAGE_POSIX_O_WRONLY;
            break;
        case O_RDWR:
            flags = STORAGE_POSIX_O_RDWR;
            break;
        default:
            break;
    }
    if(host_flags & O_APPEND)
        flags |= STORAGE_POSIX_O_APPEND;
    if(host_flags & O_CREAT)
        flags |= STORAGE_POSIX_O_CREAT;
    if(host_flags & O_TRUNC)
        flags |= STORAGE_POSIX_O_TRUNC;
    return flags;
}

extern "C" int _open(const char* path, int flags, int mode) {
    MIVO_UNUSED(mode);
    mivo_check(instance != nullptr);
    if(path == nullptr)
        return -1;

    FS_AccessMode access_mode = FSAM_READ;
    if((flags & STORAGE_POSIX_O_ACCMODE) == STORAGE_POSIX_O_WRONLY) {
        access_mode = FSAM_WRITE;
    } else if((flags & STORAGE_POSIX_O_ACCMODE) == STORAGE_POSIX_O_RDWR) {
        access_mode = FSAM_READ_WRITE;
    }
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    // The storage API takes a single open mode, so the order of the tests decides: truncating wins
    // over appending, and appending over creating. Flags 0x0601 give FSOM_CREATE_ALWAYS, and
    // 0x0209 gives FSOM_OPEN_APPEND.
    if(flags & STORAGE_POSIX_O_TRUNC) {
        open_mode = FSOM_CREATE_ALWAYS;
    } else if(flags & STORAGE_POSIX_O_APPEND) {
        open_mode = FSOM_OPEN_APPEND;
    } else if(flags & STORAGE_POSIX_O_CREAT) {
        open_mode = FSOM_OPEN_ALWAYS;
    }

    File* file = storage_file_alloc(instance->storage);
    if(!storage_file_open(file, path, access_mode, open_mode)) {
        // The error is read from the handle, so it has to be logged before the handle is freed. No
        // descriptor has been taken yet at this point.
        MIVO_LOG_T(TAG,
                   "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d",
                   path, flags, static_cast<int>(access_mode), static_cast<int>(open_mode),
                   static_cast<int>(storage_file_get_error(file)));
        storage_file_free(file);
        return -1;
    }
    int fd = add_file(file);
    MIVO_LOG_T(TAG, "Opened file %s, file %p", path, static_cast<void*>(file));
    return fd;
}

extern "C" int _close(int fd) {
    // The entry leaves the table before the handle is closed and freed, so no later lookup can
    // find a dying handle.
    File* file = remove_file(fd);
    if(file == nullptr)
        return -1;
    MIVO_LOG_T(TAG, "close %p", static_cast<void*>(file));
    storage_file_close(file);
    storage_file_free(file);
    return 0;
}

extern "C" int _read(int fd, void* buffer, int count) {
    File* file = lookup(fd);
    // A null buffer is accepted only together with a count of zero.
    if(file == nullptr || count < 0 || (buffer == nullptr && count > 0))
        return -1;
    MIVO_LOG_T(TAG, "read %p, count %d", static_cast<void*>(file), count);
    return static_cast<int>(storage_file_read(file, buffer, static_cast<size_t>(count)));
}

extern "C" int _write(int fd, const void* buffer, int count) {
    File* file = lookup(fd);
    if(file == nullptr || count < 0 || (buffer == nullptr && count > 0))
        return -1;
    MIVO_LOG_T(TAG, "write %p, count %d", static_cast<void*>(file), count);
    return static_cast<int>(storage_file_write(file, buffer, static_cast<size_t>(count)));
}

extern "C" long _lseek(int fd, long offset, int whence) {
    File* file = lookup(fd);
    if(file == nullptr)
        return -1;
    MIVO_LOG_T(TAG, "lseek %p, pos %ld, whence %d", static_cast<void*>(file), offset, whence);
    // 64-bit sums: neither a negative target nor one past 4 GiB may wrap
    // into a seek somewhere else.
    int64_t target = 0;
    switch(whence) {
        case STORAGE_POSIX_SEEK_SET:
            target = offset;
            break;
        case STORAGE_POSIX_SEEK_CUR:
            target = static_cast<int64_t>(storage_file_tell(file)) + offset;
            break;
        case STORAGE_POSIX_SEEK_END:
            target = static_cast<int64_t>(storage_file_size(file)) + offset;
            break;
        default:
            return -1;
    }
    // The seek takes a 32-bit offset and the result is a long, so the target must fit both; where
    // long has 32 bits, the limit is 2,147,483,647. In a file of 1000 bytes, SEEK_END with -100
    // gives 900, while -1001 gives -1 and is refused.
    if(target < 0 || target > static_cast<int64_t>(UINT32_MAX) ||
       target > static_cast<int64_t>(LONG_MAX)) {
        return -1;
    }
    if(!storage_file_seek(file, static_cast<uint32_t>(target), true))
        return -1;
    // The position is read back because the medium may stop short of the target, as FatFs does
    // past the end of a read-only file.
    return static_cast<long>(storage_file_tell(file));
}

extern "C" int _fstat(int fd, struct stat* st) {
    File* file = lookup(fd);
    if(file == nullptr || st == nullptr)
        return -1;
    MIVO_LOG_T(TAG, "fstat %p", static_cast<void*>(file));
    // Fields other than mode and size stay zero.
    std::memset(st, 0, sizeof(*st));
    st->st_mode = STORAGE_POSIX_S_IFREG;
    st->st_size = static_cast<off_t>(storage_file_size(file));
    return 0;
}

extern "C" int _isatty(int fd) {
    MIVO_UNUSED(fd);
    return 0;
}

// The runtime's formatting and flushing entry points go to the system's
// own print engine (the console glue wraps vsnprintf and fflush).
extern "C" int __wrap_sniprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

extern "C" int __wrap__fflush_r(void* reent, FILE* stream) {
    MIVO_UNUSED(reent);
    return fflush(stream);
}
