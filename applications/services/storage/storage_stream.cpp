// Streams, and the file stream over a storage File.
#include "storage/storage_stream.h"

#include "core/check.h"
#include "core/memmgr_allocator.h"

namespace {

// Provides byte streams over storage files. The stream_ functions check the pointer and go through
// its vtable; for file streams that leads to the fs_ functions, which call the storage_file_ API.
// stream_base has to stay the first member, because file_stream casts a Stream pointer straight
// back to FileStream. A stream is made by file_stream_alloc, opened by file_stream_open and ended
// by stream_free; it owns its File but only borrows the Storage.
struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

// Declared ahead of its definition because file_stream compares against its address, while the
// table itself needs the fs_ functions defined first.
extern const StreamVTable file_stream_vtable;

FileStream* file_stream(Stream* stream) {
    mivo_check(stream != nullptr);
    // The table's address identifies the kind of stream, so another kind is stopped before the
    // cast.
    mivo_check(stream->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(stream);
}

void fs_free(Stream* stream) {
    FileStream* fs = file_stream(stream);
    storage_file_free(fs->file);
    mivo_delete(fs);
}

bool fs_eof(Stream* stream) {
    return storage_file_eof(file_stream(stream)->file);
}

void fs_clean(Stream* stream) {
    FileStream* fs = file_stream(stream);
    // Truncation cuts at the current position, so the file must be at 0 first to end up empty.
    storage_file_seek(fs->file, 0, true);
    storage_file_truncate(fs->file);
}

bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* fs = file_stream(stream);
    // Worked out in 64 bits so that a negative or oversized target shows up and does not wrap.
    // With size 100 and position 90, an offset of 20 gives 110: the position becomes 100 and the
    // result is false. An unknown offset type ends at 0 with false.
    int64_t size = static_cast<int64_t>(storage_file_size(fs->file));
    int64_t target;
    switch(offset_type) {
        case StreamOffsetFromStart:
            target = offset;
            break;
        case StreamOffsetFromEnd:
            target = size + offset;
            break;
        case StreamOffsetFromCurrent:
            target = static_cast<int64_t>(storage_file_tell(fs->file)) + offset;
            break;
        default:
            target = -1;
            break;
    }
    if(target < 0) {
        storage_file_seek(fs->file, 0, true);
        return false;
    }
    // A target equal to the size is in range, so seeking exactly to the end succeeds.
    if(target > size) {
        storage_file_seek(fs->file, static_cast<uint32_t>(size), true);
        return false;
    }
    return storage_file_seek(fs->file, static_cast<uint32_t>(target), true);
}

size_t fs_tell(Stream* stream) {
    return static_cast<size_t>(storage_file_tell(file_stream(stream)->file));
}

size_t fs_size(Stream* stream) {
    return static_cast<size_t>(storage_file_size(file_stream(stream)->file));
}

size_t fs_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(file_stream(stream)->file, data, size);
}

size_t fs_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(file_stream(stream)->file, data, size);
}

// Builds the new contents in a scratch file, then copies them back over the original. For
// "ABCDEFGH" at position 2, deleting 3 and inserting "xy" gives "AB", "xy" and "FGH" in the
// scratch file, and the position ends at 4.
bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb,
                          const void* context) {
    FileStream* fs = file_stream(stream);
    MivoString* name = mivo_string_alloc();
    storage_get_next_filename(fs->storage, "/ext", ".scratch", ".pad", name, 255);
    MivoString* path = mivo_string_alloc_printf("/ext/%s.pad", mivo_string_get_cstr(name));
    Stream* scratch = file_stream_alloc(fs->storage);
    bool ok = false;
    if(file_stream_open(scratch, mivo_string_get_cstr(path), FSAM_READ_WRITE, FSOM_CREATE_NEW)) {
        size_t position = stream_tell(stream);
        size_t size = stream_size(stream);
        // Limits the deletion to what lies after the position: asking for 50 at position 6 of 8
        // deletes 2 and keeps 0.
        size_t deleted = delete_size < size - position ? delete_size : size - position;
        size_t kept = size - position - deleted;
        do {
            if(!stream_rewind(stream))
                break;
            // Copying the head also leaves the stream back at the old position, which the relative
            // seek over the deleted bytes counts on.
            if(stream_copy(stream, scratch, position) != position)
                break;
            if(write_cb != nullptr && !write_cb(scratch, context))
                break;
            // Taken right after the callback, this is the end of the inserted bytes, where the
            // caller's position is put at the end.
            size_t new_position = stream_tell(scratch);
            if(!stream_seek(stream, static_cast<int32_t>(deleted), StreamOffsetFromCurrent))
                break;
            if(stream_copy(stream, scratch, kept) != kept)
                break;
            if(!stream_rewind(stream) || !stream_rewind(scratch))
                break;
            size_t total = stream_size(scratch);
            // Until this copy the original is only read, so an earlier failure leaves its contents
            // alone, though its position may have moved.
            if(stream_copy(scratch, stream, total) != total)
                break;
            // Drops the old tail when the result is shorter. In the example, 7 bytes were written
            // over 8 and the last "H" goes.
            storage_file_truncate(fs->file);
            ok = stream_seek(stream, static_cast<int32_t>(new_position), StreamOffsetFromStart);
        } while(false);
    }
    // Freed before the removal, since the service refuses to remove a path that is still open.
    // Both steps run on success and failure alike.
    stream_free(scratch);
    storage_simply_remove(fs->storage, mivo_string_get_cstr(path));
    mivo_string_free(path);
    mivo_string_free(name);
    return ok;
}

const StreamVTable file_stream_vtable = {
    fs_free, fs_eof, fs_clean, fs_seek, fs_tell, fs_size, fs_write, fs_read, fs_delete_and_insert,
};

Stream* checked(Stream* stream) {
    mivo_check(stream != nullptr);
    return stream;
}

} // namespace

extern "C" {

void stream_free(Stream* stream) {
    checked(stream)->vtable->free(stream);
}
void stream_clean(Stream* stream) {
    checked(stream)->vtable->clean(stream);
}
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return checked(stream)->vtable->seek(stream, offset, offset_type);
}
size_t stream_tell(Stream* stream) {
    return checked(stream)->vtable->tell(stream);
}
size_t stream_size(Stream* stream) {
    return checked(stream)->vtable->size(stream);
}
size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return checked(stream)->vtable->write(stream, data, size);
}
size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return checked(stream)->vtable->read(stream, data, size);
}
bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb,
                              const void* context) {
    return checked(stream)->vtable->delete_and_insert(stream, delete_size, write_cb, context);
}

// Returns the count written, so callers compare it with size to detect a short copy. A copy of
// 1200 bytes goes as 512, 512 and 176.
size_t stream_copy(Stream* from, Stream* to, size_t size) {
    uint8_t buffer[512];
    size_t copied = 0;
    while(copied < size) {
        uint16_t want =
            static_cast<uint16_t>(size - copied < sizeof(buffer) ? size - copied : sizeof(buffer));
        uint16_t got = static_cast<uint16_t>(stream_read(from, buffer, want));
        // A piece that comes up short on reading is dropped whole, neither written nor counted. A
        // short write is counted for what it wrote, then ends the copy.
        if(got != want)
            break;
        uint16_t put = static_cast<uint16_t>(stream_write(to, buffer, got));
        copied += put;
        if(put != got)
            break;
    }
    return copied;
}

// Returns 0 for a failed rewind as well as for an empty source. The target is overwritten from its
// start but not truncated, so a longer old tail remains.
size_t stream_copy_full(Stream* from, Stream* to) {
    if(!stream_rewind(from) || !stream_rewind(to))
        return 0;
    return stream_copy(from, to, stream_size(from));
}

// The stream has a File but nothing open yet; file_stream_open must succeed before reading or
// writing. Release it with stream_free.
Stream* file_stream_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    FileStream* fs = mivo_new<FileStream>();
    fs->stream_base.vtable = &file_stream_vtable;
    fs->storage = storage;
    fs->file = storage_file_alloc(storage);
    return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode,
                      FS_OpenMode open_mode) {
    return storage_file_open(file_stream(stream)->file, path, access_mode, open_mode);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(file_stream(stream)->file);
}

} // extern "C"
