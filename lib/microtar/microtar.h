/**
 * @file microtar.h
 * Tar reading and writing through a table of stream callbacks.
 *
 * Reading walks the headers once, front to back: the only backward move is a
 * seek to position 0, so the stream may be a decompressor. Writing produces
 * USTAR headers and pads every entry's data to whole 512-byte blocks.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7,
    MTAR_ENOTFOUND = -8,
    MTAR_EBADNAME = -9, /**< a name that does not fit the header */
};

/** Entry types as stored in the header's type byte. */
enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
    MTAR_TPAX = 'x',        /**< pax extended header of the next entry */
    MTAR_TPAX_GLOBAL = 'g', /**< pax global header */
    MTAR_TGNU_LONGNAME = 'L',
    MTAR_TGNU_LONGLINK = 'K',
};

#define MTAR_BLOCK_SIZE 512u
/** Longest name a header can hold: a 155-byte prefix, "/", a 100-byte name. */
#define MTAR_NAME_MAX 256u

typedef struct mtar_t mtar_t;

/** Each returns MTAR_ESUCCESS or its MTAR_E* code. Read and write move
 *  exactly size bytes; seek goes to an absolute position. */
typedef struct {
    int (*read)(void* stream, void* data, size_t size);
    int (*write)(void* stream, const void* data, size_t size);
    int (*seek)(void* stream, size_t position);
    int (*close)(void* stream);
} mtar_ops_t;

typedef struct {
    uint32_t mode;
    uint32_t owner;
    uint32_t size;
    uint32_t mtime;
    char type;
    char name[MTAR_NAME_MAX + 1]; /**< always terminated */
    char linkname[101];
} mtar_header_t;

struct mtar_t {
    const mtar_ops_t* ops;
    void* stream;
    char access;           /**< 'r' or 'w' */
    size_t pos;            /**< stream position */
    size_t data_remaining; /**< unread or unwritten bytes of the current entry */
    size_t data_padding;   /**< zero bytes after the current entry's data */
};

/** Starts a tar state for reading ('r') or writing ('w') over a stream. */
int mtar_init(mtar_t* tar, char access, const mtar_ops_t* ops, void* stream);
bool mtar_is_open(const mtar_t* tar);
/** Calls the stream's close callback and forgets it. */
int mtar_close(mtar_t* tar);

/** Per-entry callback of mtar_foreach; anything but MTAR_ESUCCESS ends the walk
 *  with that value. It may read the entry's data with mtar_read_data. */
typedef int (*mtar_foreach_cb)(mtar_t* tar, const mtar_header_t* header, void* context);

/** Walks every entry from the start to the end-of-archive record (or the end
 *  of the stream). */
int mtar_foreach(mtar_t* tar, mtar_foreach_cb callback, void* context);

/** Reads up to size bytes of the current entry's data; returns the count
 *  (0 at its end) or an error code. */
int mtar_read_data(mtar_t* tar, void* data, size_t size);
/** True once the current entry's data is consumed. */
bool mtar_eof_data(const mtar_t* tar);

int mtar_write_file_header(mtar_t* tar, const char* name, uint32_t size);
int mtar_write_dir_header(mtar_t* tar, const char* name);
/** Appends data of the current entry; returns the count taken or an error. */
int mtar_write_data(mtar_t* tar, const void* data, size_t size);
/** Ends the current entry's data, filling its last block with zeros. */
int mtar_end_data(mtar_t* tar);
/** Writes the two zero blocks that end an archive. */
int mtar_finalize(mtar_t* tar);

#ifdef __cplusplus
}
#endif
