/*
 * Packs folders into tar archives and unpacks them through the storage layer, reading plain files
 * or heatshrink-compressed ones. The tar format is left to microtar, which reaches the data
 * through one of two callback tables chosen in tar_archive_open. Unpacking is one walk that calls
 * unpack_entry per entry and carries names announced by extended headers from one call to the
 * next. Packing writes a header, the data and a finalize for each file, then tar_archive_finalize
 * once at the end. An archive has to be opened before any of this.
 */
#include "tar_archive.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"
#include "microtar/microtar.h"
#include "toolbox/compress.h"
#include "toolbox/path.h"

#include <cstring>
#include <string>

#define TAG "TarArch"

namespace {

// The buffer for copying file data, both when unpacking and when packing; it is taken from the
// heap for one file at a time.
constexpr size_t file_block_size = 16384;
constexpr uint16_t heatshrink_input_buffer = 16384;
constexpr int open_attempts = 10;
constexpr uint32_t open_retry_ms = 25;
// The bytes before the compressed data: four of magic, one that the open does not look at, then
// the window and lookahead sizes.
constexpr size_t ths_header_size = 7;
constexpr uint32_t ths_magic = 0x53445348; // "HSDS"

// What the heatshrink callbacks get as their stream. It is created in tar_archive_open and deleted
// in hs_close. The File is borrowed from the TarArchive, which frees it.
struct HeatshrinkStream {
    CompressConfigHeatshrink heatshrink_config;
    File* stream;
    CompressStreamDecoder* decoder;
};

} // namespace

// One File serves the archive for its whole life; the tar state refers to it directly or through a
// HeatshrinkStream. Without an unpack callback no entry is filtered out.
struct TarArchive {
    Storage* storage;
    File* stream;
    MivoString* path; // the archive's own file, never written or packed through itself
    mtar_t tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
    HeatshrinkStream* heatshrink;
};

namespace {

// microtar expects exactly size bytes, so a short read counts as an error here, even at the end of
// the file.
int file_read(void* stream, void* data, size_t size) {
    return storage_file_read(static_cast<File*>(stream), data, size) == size ? MTAR_ESUCCESS
                                                                             : MTAR_EREADFAIL;
}

int file_write(void* stream, const void* data, size_t size) {
    return storage_file_write(static_cast<File*>(stream), data, size) == size ? MTAR_ESUCCESS
                                                                              : MTAR_EWRITEFAIL;
}

int file_seek(void* stream, size_t position) {
    // The storage seek takes 32 bits; a larger position would be cut by the cast and land
    // somewhere else in the file.
    if(position > UINT32_MAX)
        return MTAR_ESEEKFAIL;
    return storage_file_seek(static_cast<File*>(stream), static_cast<uint32_t>(position), true)
               ? MTAR_ESUCCESS
               : MTAR_ESEEKFAIL;
}

int file_close(void* stream) {
    storage_file_close(static_cast<File*>(stream));
    return MTAR_ESUCCESS;
}

const mtar_ops_t file_ops = {file_read, file_write, file_seek, file_close};

// Feeds the decoder compressed bytes from wherever the file stands, so the file position has to be
// right before decoding starts or restarts.
int32_t heatshrink_source_read(void* context, uint8_t* buffer, size_t size) {
    auto* hs = static_cast<HeatshrinkStream*>(context);
    return static_cast<int32_t>(storage_file_read(hs->stream, buffer, size));
}

int hs_read(void* stream, void* data, size_t size) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    return compress_stream_decoder_read(hs->decoder, static_cast<uint8_t*>(data), size)
               ? MTAR_ESUCCESS
               : MTAR_EREADFAIL;
}

// Positions here count unpacked bytes, not bytes of the file. Going back to 0 takes two steps that
// belong together: the file returns to just after its 7-byte header, and the decoder drops its
// state. Rewinding just one would decode from the wrong place.
int hs_seek(void* stream, size_t position) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    if(position == 0) {
        if(!storage_file_seek(hs->stream, ths_header_size, true))
            return MTAR_ESEEKFAIL;
        compress_stream_decoder_rewind(hs->decoder);
        return MTAR_ESUCCESS;
    }
    // The tar reader only moves forward, as a decompressor can.
    if(position < compress_stream_decoder_tell(hs->decoder))
        return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(hs->decoder, position) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

// The decoder goes before the struct because it was given pointers to the struct and to the config
// inside it. The File is only closed, as tar_archive_free still frees it.
int hs_close(void* stream) {
    auto* hs = static_cast<HeatshrinkStream*>(stream);
    compress_stream_decoder_free(hs->decoder);
    storage_file_close(hs->stream);
    mivo_delete(hs);
    return MTAR_ESUCCESS;
}

// There is no write callback: tar_archive_open pairs this table with read access only.
const mtar_ops_t heatshrink_ops = {hs_read, nullptr, hs_seek, hs_close};

// Opens for a transfer, retrying while another part of the system races us.
bool open_with_retries(File* file, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    // Ten attempts with 25 ms after each failed one, so a path that cannot be opened costs about
    // 250 ms before the caller hears of it.
    for(int left = open_attempts - 1; left >= 0; left--) {
        if(storage_file_open(file, path, access, mode))
            return true;
        MIVO_LOG_W(TAG, "Failed to open '%s', reties: %d", path, left);
        storage_file_close(file);
        mivo_delay_ms(open_retry_ms);
    }
    return false;
}

// An entry name that would leave the destination, or name another drive. An
// absolute name is refused too, whatever the join below would make of it.
bool entry_name_is_unsafe(const char* name) {
    if(std::strchr(name, ':') != nullptr || name[0] == '/' || name[0] == '\\')
        return true;
    // Checks the name part by part, with both slashes as separators. "a/../b" is refused for its
    // middle part, while "a..b" and "..." pass because only a part of exactly two dots counts.
    const char* p = name;
    while(*p) {
        const char* end = p;
        while(*end && *end != '/' && *end != '\\')
            end++;
        if(end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Lives for one call of tar_archive_unpack_to. The announced fields are filled by extended headers
// and used up by the next ordinary entry.
struct UnpackContext {
    TarArchive* archive;
    const char* destination;
    TarArchiveNameConverter converter;
    // The name a pax or GNU header gave the next entry; an unknown one (too
    // long to read, malformed, or two that differ) matches no entry.
    bool has_announced;
    // Means something only while has_announced is set; false makes the next entry be skipped.
    bool announced_known;
    std::string announced;
};

// Extended header data larger than this is not read; the entry it names is
// skipped, as its name cannot be checked.
constexpr size_t extended_data_limit = 16384;

// The data of the current entry when it fits the limit.
bool read_entry_data(TarArchive* archive, size_t size, std::string* out) {
    if(size > extended_data_limit)
        return false;
    out->resize(size);
    size_t got = 0;
    // One read may return less than was asked for, so it is repeated. Data that ends before the
    // size in the header counts as a failure.
    while(got < size) {
        int n = mtar_read_data(&archive->tar, out->data() + got, size - got);
        if(n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The "path" record of pax extended header data ("<length> path=<name>\n"
// records); false when there is none or the records are malformed.
bool pax_path(const std::string& data, std::string* path, bool* malformed) {
    *malformed = false;
    // For "12 path=a/b\n" the length 12 counts the whole record, digits and newline included. The
    // digits end at p = 2, so the record's text is the 8 bytes from offset 3, "path=a/b". A later
    // path record replaces an earlier one.
    bool found = false;
    size_t pos = 0;
    while(pos < data.size()) {
        size_t length = 0;
        size_t p = pos;
        // Stopping once the length exceeds the data keeps a long run of digits from overflowing
        // it.
        while(p < data.size() && data[p] >= '0' && data[p] <= '9' && length <= data.size())
            length = length * 10 + static_cast<size_t>(data[p++] - '0');
        // The length must reach past the space, which keeps the substr count below from going
        // negative and makes pos advance on every round. It must also end inside the data, on a
        // newline.
        if(p == pos || p >= data.size() || data[p] != ' ' || length <= p - pos + 1 ||
           pos + length > data.size() || data[pos + length - 1] != '\n') {
            *malformed = true;
            return false;
        }
        const std::string record = data.substr(p + 1, pos + length - 1 - (p + 1));
        if(record.compare(0, 5, "path=") == 0) {
            *path = record.substr(5);
            found = true;
        }
        pos += length;
    }
    return found;
}

// Names compare without the "/" that archivers put after folder names.
std::string without_trailing_slashes(std::string name) {
    while(!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

// Merges the announcements for one entry. Two that agree stay known; a differing or unreadable one
// makes the name unknown, and it stays so until unpack_entry clears has_announced.
void announce(UnpackContext* ctx, const std::string& name, bool known) {
    const std::string value = without_trailing_slashes(name);
    if(ctx->has_announced && (!known || !ctx->announced_known || value != ctx->announced)) {
        ctx->announced_known = false;
    } else {
        ctx->announced_known = known;
        ctx->announced = value;
    }
    ctx->has_announced = true;
}

// pax and GNU headers describe the next entry: they are not extracted, but
// the name they give it is kept to check that entry against.
void note_extended_header(UnpackContext* ctx, const mtar_header_t* header) {
    MIVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
    std::string data;
    // The data is read for every extended type, but only the pax header of the next entry and the
    // GNU long name are used below.
    const bool read = read_entry_data(ctx->archive, header->size, &data);
    if(header->type == MTAR_TPAX) {
        std::string path;
        bool malformed = false;
        // Data that was read and is well formed but has no path record announces nothing, so the
        // next entry keeps its own name. Unreadable or malformed data announces an unknown one.
        if(!read || pax_path(data, &path, &malformed) || malformed)
            announce(ctx, path, read && !malformed);
    } else if(header->type == MTAR_TGNU_LONGNAME) {
        // The zeros that end a GNU long name are not part of it and would make the comparison
        // fail.
        while(!data.empty() && data.back() == '\0')
            data.pop_back();
        announce(ctx, data, read);
    }
}

// Needs the tar state to stand at the start of the entry's data. Returns false when the file
// cannot be opened, the data ends early or a write is short; the buffer and the File are released
// in each case.
bool extract_current_file(TarArchive* archive, const char* path) {
    File* out = storage_file_alloc(archive->storage);
    bool ok = open_with_retries(out, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(ok) {
        auto* buffer = static_cast<uint8_t*>(memmgr_malloc(file_block_size));
        // An empty entry is at its end at once, so the file is created with no content.
        while(!mtar_eof_data(&archive->tar)) {
            int got = mtar_read_data(&archive->tar, buffer, file_block_size);
            if(got <= 0) {
                ok = false;
                break;
            }
            if(storage_file_write(out, buffer, static_cast<size_t>(got)) !=
               static_cast<size_t>(got)) {
                ok = false;
                break;
            }
        }
        memmgr_free(buffer);
    }
    storage_file_free(out);
    return ok;
}

bool is_extended_header(char type) {
    return type == MTAR_TPAX || type == MTAR_TPAX_GLOBAL || type == MTAR_TGNU_LONGNAME ||
           type == MTAR_TGNU_LONGLINK;
}

// Called by mtar_foreach for each entry. Returning success for a skipped entry lets the walk go
// on, while a refused name or a failed write ends the whole unpacking.
int unpack_entry(mtar_t*, const mtar_header_t* header, void* context) {
    auto* ctx = static_cast<UnpackContext*>(context);
    TarArchive* archive = ctx->archive;

    if(is_extended_header(header->type)) {
        note_extended_header(ctx, header);
        return MTAR_ESUCCESS;
    }
    // The header's own name is cut when an extended header gave another one:
    // the entry is not written in the wrong place.
    if(ctx->has_announced) {
        // Cleared before the comparison, so an announcement counts for one entry even when that
        // entry is skipped.
        ctx->has_announced = false;
        if(!ctx->announced_known || without_trailing_slashes(header->name) != ctx->announced) {
            MIVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
            return MTAR_ESUCCESS;
        }
    }

    const bool is_dir = header->type == MTAR_TDIR;
    // The filter sees the name as stored and runs before the type and path checks, so an entry it
    // rejects cannot fail the unpacking.
    if(archive->unpack_cb != nullptr &&
       !archive->unpack_cb(header->name, is_dir, archive->unpack_cb_context)) {
        MIVO_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }

    if(is_dir) {
        // The archive's root folder needs no creating. It has to be handled ahead of the name
        // check, which would refuse its leading slash and end the walk.
        if(std::strcmp(header->name, "/") == 0)
            return MTAR_ESUCCESS;
    } else if(header->type != MTAR_TREG) {
        MIVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }
    if(entry_name_is_unsafe(header->name)) {
        MIVO_LOG_E(TAG, "refusing entry outside the destination: \"%s\"", header->name);
        return MTAR_EFAILURE;
    }

    MivoString* name = mivo_string_alloc_set_str(header->name);
    // Archivers write folder names as "name/".
    size_t size = mivo_string_size(name);
    // Cuts the slashes at the end, so "a/b/" becomes "a/b" before it is joined to the destination.
    while(size > 0 && mivo_string_get_char(name, size - 1) == '/')
        size--;
    mivo_string_left(name, size);

    MivoString* full = mivo_string_alloc();
    bool ok;
    if(is_dir) {
        mivo_string_printf(full, "%s/%s", ctx->destination, mivo_string_get_cstr(name));
        ok = storage_simply_mkdir(archive->storage, mivo_string_get_cstr(full));
    } else {
        MIVO_LOG_D(TAG, "Extracting %u bytes to '%s'", static_cast<unsigned>(header->size),
                   header->name);
        // Only file names go through the converter; folders are created under their stored names.
        if(ctx->converter != nullptr)
            ctx->converter(name);
        mivo_string_printf(full, "%s/%s", ctx->destination, mivo_string_get_cstr(name));
        // Opening the archive being read for writing would wait for itself.
        if(storage_common_equivalent_path(archive->storage, mivo_string_get_cstr(full),
                                          mivo_string_get_cstr(archive->path))) {
            MIVO_LOG_W(TAG, "not extracting the archive onto itself: \"%s\"", header->name);
            // Counts as success, so the entries after this one are still unpacked.
            ok = true;
        } else {
            ok = extract_current_file(archive, mivo_string_get_cstr(full));
        }
    }
    mivo_string_free(full);
    mivo_string_free(name);
    return ok ? MTAR_ESUCCESS : MTAR_EFAILURE;
}

} // namespace

extern "C" {

TarArchive* tar_archive_alloc(Storage* storage) {
    mivo_check(storage != nullptr);
    TarArchive* archive = mivo_new<TarArchive>();
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->path = mivo_string_alloc();
    return archive;
}

// The tar is closed first because its close callback still uses the File, and for heatshrink also
// frees the decoder.
void tar_archive_free(TarArchive* archive) {
    mivo_check(archive != nullptr);
    if(mtar_is_open(&archive->tar))
        mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    mivo_string_free(archive->path);
    mivo_delete(archive);
}

// Decides by the text from the last dot of the file name, compared exactly: "a.ths" is read
// through heatshrink, "a.ths.tar" and "a.THS" as plain tar. The file is not opened, and write mode
// is never the result.
TarOpenMode tar_archive_get_mode_for_path(const char* path) {
    MivoString* p = mivo_string_alloc_set_str(path);
    MivoString* name = mivo_string_alloc();
    path_extract_filename(p, name, false);
    size_t dot = mivo_string_search_rchar(name, '.', 0);
    bool ths =
        dot != MIVO_STRING_FAILURE && std::strcmp(mivo_string_get_cstr(name) + dot, ".ths") == 0;
    mivo_string_free(name);
    mivo_string_free(p);
    return ths ? TarOpenModeReadHeatshrink : TarOpenModeRead;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    mivo_check(archive != nullptr);
    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch(mode) {
        case TarOpenModeRead:
        case TarOpenModeReadHeatshrink:
            access = FSAM_READ;
            open_mode = FSOM_OPEN_EXISTING;
            break;
        case TarOpenModeWrite:
            access = FSAM_WRITE;
            open_mode = FSOM_CREATE_ALWAYS;
            break;
        default:
            return false;
    }
    // Kept for the checks that stop the archive from being unpacked over or added to itself.
    mivo_string_set_str(archive->path, path);
    // Tried once, unlike the files that are packed or unpacked.
    if(!storage_file_open(archive->stream, path, access, open_mode))
        return false;
    if(mode != TarOpenModeReadHeatshrink) {
        return mtar_init(&archive->tar, mode == TarOpenModeWrite ? 'w' : 'r', &file_ops,
                         archive->stream) == MTAR_ESUCCESS;
    }

    uint8_t header[ths_header_size];
    uint32_t magic = 0;
    // Reading the 7 bytes also leaves the file at the start of the compressed data, the same place
    // hs_seek returns to.
    bool valid = storage_file_read(archive->stream, header, sizeof(header)) == sizeof(header);
    if(valid) {
        // Put together with the lowest byte first, so the result does not depend on the CPU's byte
        // order.
        magic = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                uint32_t{header[3]} << 24;
        const uint8_t window = header[5];
        const uint8_t lookahead = header[6];
        // Sizes the decoder cannot use fail the open instead of halting.
        valid = magic == ths_magic && window >= 4 && window <= 15 && lookahead >= 3 &&
                lookahead < window;
    }
    if(!valid) {
        storage_file_close(archive->stream);
        return false;
    }
    auto* hs = mivo_new<HeatshrinkStream>();
    // The config is stored in the stream struct and filled before the decoder gets its address, so
    // it lasts as long as the decoder does.
    hs->heatshrink_config = {header[5], header[6], heatshrink_input_buffer};
    hs->stream = archive->stream;
    hs->decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &hs->heatshrink_config,
                                                heatshrink_source_read, hs);
    return mtar_init(&archive->tar, 'r', &heatshrink_ops, hs) == MTAR_ESUCCESS;
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback,
                                   void* context) {
    mivo_check(archive != nullptr);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

// Can be called with an already existing destination; entries are joined to it with a slash. False
// means that the walk stopped, and entries before that point stay on the storage.
bool tar_archive_unpack_to(TarArchive* archive, const char* destination,
                           TarArchiveNameConverter converter) {
    mivo_check(archive != nullptr);
    MIVO_LOG_I(TAG, "Restoring '%s'", destination);
    UnpackContext ctx = {archive, destination, converter, false, false, {}};
    return mtar_foreach(&archive->tar, unpack_entry, &ctx) == MTAR_ESUCCESS;
}

bool tar_archive_dir_add_element(TarArchive* archive, const char* dirpath) {
    mivo_check(archive != nullptr);
    return mtar_write_dir_header(&archive->tar, dirpath) == MTAR_ESUCCESS;
}

bool tar_archive_file_add_header(TarArchive* archive, const char* path, const int32_t data_len) {
    mivo_check(archive != nullptr);
    // A negative length would turn into a huge unsigned size: -1 would be written as 4294967295.
    if(data_len < 0)
        return false;
    return mtar_write_file_header(&archive->tar, path, static_cast<uint32_t>(data_len)) ==
           MTAR_ESUCCESS;
}

// May be called repeatedly between the header and the finalize of a file. Taking fewer bytes than
// given counts as a failure, as does a negative error code.
bool tar_archive_file_add_data_block(TarArchive* archive, const uint8_t* data_block,
                                     const int32_t block_len) {
    mivo_check(archive != nullptr);
    if(block_len < 0)
        return false;
    return mtar_write_data(&archive->tar, data_block, static_cast<size_t>(block_len)) == block_len;
}

bool tar_archive_file_finalize(TarArchive* archive) {
    mivo_check(archive != nullptr);
    return mtar_end_data(&archive->tar) == MTAR_ESUCCESS;
}

// Neither tar_archive_add_dir nor tar_archive_free does this, so the caller has to do it once
// after the last entry and before freeing the archive.
bool tar_archive_finalize(TarArchive* archive) {
    mivo_check(archive != nullptr);
    return mtar_finalize(&archive->tar) == MTAR_ESUCCESS;
}

// The size goes into the header before any data is read, so file_size has to match what the file
// will deliver.
bool tar_archive_add_file(TarArchive* archive, const char* fs_file_path, const char* archive_fname,
                          const int32_t file_size) {
    mivo_check(archive != nullptr);
    File* src = storage_file_alloc(archive->storage);
    bool ok = open_with_retries(src, fs_file_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
              tar_archive_file_add_header(archive, archive_fname, file_size);
    if(ok) {
        auto* buffer = static_cast<uint8_t*>(memmgr_malloc(file_block_size));
        for(;;) {
            size_t got = storage_file_read(src, buffer, file_block_size);
            if(got == 0)
                break;
            if(!tar_archive_file_add_data_block(archive, buffer, static_cast<int32_t>(got))) {
                ok = false;
                break;
            }
        }
        memmgr_free(buffer);
        // The finalize stands first in the expression so that it runs even after a failed block;
        // with the operands swapped, && would skip it and leave the entry open.
        ok = tar_archive_file_finalize(archive) && ok;
    }
    storage_file_free(src);
    return ok;
}

// Adds what the folder contains, not an entry for the folder itself. It calls itself for
// subfolders, so each level holds an open directory and a 256-byte name on the stack. The first
// failure ends all levels.
bool tar_archive_add_dir(TarArchive* archive, const char* fs_full_path, const char* path_prefix) {
    mivo_check(archive != nullptr);
    mivo_check(path_prefix != nullptr);
    MIVO_LOG_I(TAG, "Backing up '%s', '%s'", fs_full_path, path_prefix);
    File* dir = storage_file_alloc(archive->storage);
    if(!storage_dir_open(dir, fs_full_path)) {
        storage_file_free(dir);
        return false;
    }
    char name[256];
    FileInfo info;
    bool ok = true;
    MivoString* full = mivo_string_alloc();
    MivoString* element = mivo_string_alloc();
    while(ok && storage_dir_read(dir, &info, name, sizeof(name))) {
        mivo_string_printf(full, "%s/%s", fs_full_path, name);
        // An empty prefix must not add a slash: "/name" would be an absolute name, which
        // unpack_entry refuses.
        if(*path_prefix == '\0') {
            mivo_string_set_str(element, name);
        } else {
            mivo_string_printf(element, "%s/%s", path_prefix, name);
        }
        if(file_info_is_dir(&info)) {
            // The folder's entry is written before its contents, so unpacking creates the folder
            // before the files inside it.
            ok = tar_archive_dir_add_element(archive, mivo_string_get_cstr(element)) &&
                 tar_archive_add_dir(archive, mivo_string_get_cstr(full),
                                     mivo_string_get_cstr(element));
        } else if(storage_common_equivalent_path(archive->storage, mivo_string_get_cstr(full),
                                                 mivo_string_get_cstr(archive->path))) {
            // The archive being written holds itself open.
            MIVO_LOG_W(TAG, "not adding the archive to itself: \"%s\"", mivo_string_get_cstr(full));
        } else {
            ok = tar_archive_add_file(archive, mivo_string_get_cstr(full),
                                      mivo_string_get_cstr(element),
                                      static_cast<int32_t>(info.size));
        }
    }
    mivo_string_free(element);
    mivo_string_free(full);
    storage_file_free(dir);
    return ok;
}

} // extern "C"
