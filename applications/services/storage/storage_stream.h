/**
 * @file storage_stream.h
 * Byte streams behind a table of operations, and the file stream over a
 * storage File.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "storage/storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

/** Writes the bytes to insert into the stream it is given. */
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_cb,
                              const void* context);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
void stream_clean(Stream* stream);
/** Out of range: the nearest end, and false. */
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
bool stream_rewind(Stream* stream);
/** Deletes delete_size bytes at the position and inserts what write_cb writes;
 *  the position ends after the inserted bytes. */
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb,
                              const void* context);
/** Copies size bytes in pieces of 512; the count copied. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/** Rewinds both and copies all of from. */
size_t stream_copy_full(Stream* from, Stream* to);

Stream* file_stream_alloc(Storage* storage);
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode);
FS_Error file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
