/**
 * @file storage_posix.h
 * The C runtime's file system calls over the storage client API, for
 * libraries inside the firmware that use open/read/lseek/fstat/close.
 *
 * The flag values are the firmware runtime's own (below), not the host C
 * library's: a caller holding host flags converts them with
 * storage_posix_flags_from_host first.
 */
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Storage Storage;

#define STORAGE_POSIX_O_RDONLY 0x0000
#define STORAGE_POSIX_O_WRONLY 0x0001
#define STORAGE_POSIX_O_RDWR 0x0002
#define STORAGE_POSIX_O_ACCMODE 0x0003
#define STORAGE_POSIX_O_APPEND 0x0008
#define STORAGE_POSIX_O_CREAT 0x0200
#define STORAGE_POSIX_O_TRUNC 0x0400

#define STORAGE_POSIX_SEEK_SET 0
#define STORAGE_POSIX_SEEK_CUR 1
#define STORAGE_POSIX_SEEK_END 2

/** Regular-file mode reported by _fstat. */
#define STORAGE_POSIX_S_IFREG 0x8000

/** Started once by the storage service; a second call halts. */
void storage_posix_api_init(Storage* storage);

/** The firmware's flags for the host C library's O_* flags. */
int storage_posix_flags_from_host(int host_flags);

/* The runtime's system calls. Descriptors are allocated lowest free first
 * from 0. Calls on a descriptor that is not open return -1. */
int _open(const char* path, int flags, int mode);
int _close(int fd);
/** The bytes read or written; -1 for a negative count. */
int _read(int fd, void* buffer, int count);
int _write(int fd, const void* buffer, int count);
/** The new position, or -1 for a target before the start (any whence), an
 *  unknown whence or descriptor, or a failed seek. */
long _lseek(int fd, long offset, int whence);
int _fstat(int fd, struct stat* st);
int _isatty(int fd);

#ifdef __cplusplus
}
#endif
