/*
 * Reads and writes tar archives in USTAR layout through stream callbacks supplied by the caller,
 * one direction per handle. mtar_init binds the callbacks; a reader then runs mtar_foreach, whose
 * callback may take the entry's bytes with mtar_read_data. A writer repeats header, data and
 * mtar_end_data for each entry, then calls mtar_finalize before mtar_close. The handle carries the
 * shared state: pos is the stream offset, and data_remaining and data_padding say how much of the
 * current entry is left.
 */
#include "microtar.h"

#include <cstring>

namespace {

constexpr size_t name_field = 100;
constexpr size_t prefix_field = 155;

// Byte range of a field inside one header block.
struct Field {
    size_t offset;
    size_t size;
};

constexpr Field f_name{0, 100}, f_mode{100, 8}, f_uid{108, 8}, f_gid{116, 8}, f_size{124, 12},
    f_mtime{136, 12}, f_chksum{148, 8}, f_type{156, 1}, f_linkname{157, 100}, f_magic{257, 6},
    f_version{263, 2}, f_prefix{345, 155};

// With 512-byte blocks, 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
size_t round_up(size_t n) {
    return (n + MTAR_BLOCK_SIZE - 1) / MTAR_BLOCK_SIZE * MTAR_BLOCK_SIZE;
}

// Octal number of a header field: leading blanks, digits, then a blank or NUL.
bool parse_octal(const uint8_t* block, Field f, uint32_t* out) {
    const uint8_t* p = block + f.offset;
    const uint8_t* end = p + f.size;
    while(p < end && *p == ' ')
        p++;
    // Wider than the result so that the overflow test in the loop works: value is at most
    // UINT32_MAX before each step, and eight times that plus 7 still fits. Octal 37777777777 is
    // accepted; 40000000000 is 2^32 and fails.
    uint64_t value = 0;
    bool digits = false;
    for(; p < end && *p >= '0' && *p <= '7'; p++) {
        value = value * 8 + (*p - '0');
        digits = true;
        if(value > UINT32_MAX)
            return false;
    }
    // Refuses other trailing bytes, including binary-coded sizes that start with a high bit.
    // Digits may fill the field to its end, and an empty field reads as 0.
    if(p < end && *p != ' ' && *p != '\0')
        return false;
    *out = digits ? static_cast<uint32_t>(value) : 0;
    return true;
}

void format_octal(uint8_t* block, Field f, uint32_t value) {
    // f.size - 1 digits and a terminating NUL, as USTAR readers expect.
    size_t digits = f.size - 1;
    // Fills from the right, lowest digit first: 1000 in the size field becomes 00000001750. An
    // 8-byte field has 7 digits, so it holds 21 bits and higher ones are dropped.
    for(size_t i = digits; i-- > 0;) {
        block[f.offset + i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    block[f.offset + digits] = '\0';
}

// Copies a text field that may fill its whole width without a terminator.
size_t copy_text(char* dst, const uint8_t* block, Field f) {
    // dst needs room for the field width plus the terminator.
    size_t n = strnlen(reinterpret_cast<const char*>(block + f.offset), f.size);
    std::memcpy(dst, block + f.offset, n);
    dst[n] = '\0';
    return n;
}

// The checksum field counts as blanks, so the result is the same before and after it is filled in.
unsigned checksum(const uint8_t* block, bool as_signed) {
    unsigned sum = 0;
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) {
        uint8_t b = (i >= f_chksum.offset && i < f_chksum.offset + f_chksum.size) ? ' ' : block[i];
        // Going through int makes high bytes subtract: 0xE9 adds 233 unsigned but -23 signed.
        // Plain ASCII headers give the same sum both ways.
        sum += as_signed ? static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(b)))
                         : static_cast<unsigned>(b);
    }
    return sum;
}

bool all_zero(const uint8_t* block) {
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) {
        if(block[i] != 0)
            return false;
    }
    return true;
}

// The callback reports no byte count, so success must mean that the whole size was transferred.
// The position moves only then.
int raw_read(mtar_t* tar, void* data, size_t size) {
    int err = tar->ops->read(tar->stream, data, size);
    if(err == MTAR_ESUCCESS)
        tar->pos += size;
    return err;
}

int raw_write(mtar_t* tar, const void* data, size_t size) {
    int err = tar->ops->write(tar->stream, data, size);
    if(err == MTAR_ESUCCESS)
        tar->pos += size;
    return err;
}

int raw_seek(mtar_t* tar, size_t position) {
    // Avoids a call to the stream when it is already in place, for example at the start of
    // mtar_foreach on a new handle.
    if(position == tar->pos)
        return MTAR_ESUCCESS;
    int err = tar->ops->seek(tar->stream, position);
    if(err == MTAR_ESUCCESS)
        tar->pos = position;
    return err;
}

int write_zeros(mtar_t* tar, size_t count) {
    static const uint8_t zeros[MTAR_BLOCK_SIZE] = {};
    while(count > 0) {
        // Works in pieces of at most one block: 1300 bytes go out as 512, 512 and 276.
        size_t n = count < sizeof(zeros) ? count : sizeof(zeros);
        int err = raw_write(tar, zeros, n);
        if(err != MTAR_ESUCCESS)
            return err;
        count -= n;
    }
    return MTAR_ESUCCESS;
}

int parse_header(const uint8_t* block, mtar_header_t* h) {
    unsigned stored = 0;
    uint32_t chk = 0;
    if(!parse_octal(block, f_chksum, &chk))
        return MTAR_EBADCHKSUM;
    stored = chk;
    // Some old archivers summed signed bytes, so either sum is accepted. The output header is not
    // touched until this check has passed.
    if(stored != checksum(block, false) && stored != checksum(block, true)) {
        return MTAR_EBADCHKSUM;
    }
    std::memset(h, 0, sizeof(*h));
    uint32_t uid = 0;
    uint32_t gid = 0;
    // The group is parsed only to validate it; it is not stored.
    if(!parse_octal(block, f_mode, &h->mode) || !parse_octal(block, f_uid, &uid) ||
       !parse_octal(block, f_gid, &gid) || !parse_octal(block, f_size, &h->size) ||
       !parse_octal(block, f_mtime, &h->mtime)) {
        return MTAR_EFAILURE;
    }
    h->owner = uid;
    h->type = static_cast<char>(block[f_type.offset]);
    if(h->type == '\0')
        h->type = MTAR_TREG; // pre-POSIX archives
    // USTAR splits long names into a prefix and a name.
    size_t used = 0;
    // Prefix "a/b" and name "c.txt" give "a/b/c.txt". The slash overwrites the terminator that
    // copy_text left, and the name follows directly.
    if(std::memcmp(block + f_magic.offset, "ustar", 5) == 0 && block[f_prefix.offset] != 0) {
        used = copy_text(h->name, block, f_prefix);
        h->name[used++] = '/';
    }
    copy_text(h->name + used, block, f_name);
    copy_text(h->linkname, block, f_linkname);
    return MTAR_ESUCCESS;
}

int write_header(mtar_t* tar, const char* name, uint32_t size, char type, uint32_t mode) {
    if(tar == nullptr || tar->access != 'w' || name == nullptr)
        return MTAR_EFAILURE;
    // The previous entry must be complete, including its padding. An entry of size 0 leaves both
    // counters at 0, so the next header may follow at once.
    if(tar->data_remaining != 0 || tar->data_padding != 0)
        return MTAR_EFAILURE;
    size_t len = std::strlen(name);
    // Longer names are refused, as the writer does not split them into a prefix. A name of exactly
    // 100 bytes fills the field without a terminator.
    if(len == 0 || len > name_field)
        return MTAR_EBADNAME;
    uint8_t block[MTAR_BLOCK_SIZE] = {};
    std::memcpy(block + f_name.offset, name, len);
    format_octal(block, f_mode, mode);
    format_octal(block, f_uid, 0);
    format_octal(block, f_gid, 0);
    format_octal(block, f_size, size);
    format_octal(block, f_mtime, 0);
    block[f_type.offset] = static_cast<uint8_t>(type);
    std::memcpy(block + f_magic.offset, "ustar", 6);
    std::memcpy(block + f_version.offset, "00", 2);
    // Must follow all other fields. The largest possible sum, 512 times 255, is octal 377000 and
    // fits the six digits.
    unsigned sum = checksum(block, false);
    // Six digits, NUL, blank: the traditional checksum layout.
    for(int i = 5; i >= 0; i--) {
        block[f_chksum.offset + i] = static_cast<uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    block[f_chksum.offset + 6] = '\0';
    block[f_chksum.offset + 7] = ' ';
    int err = raw_write(tar, block, sizeof(block));
    if(err != MTAR_ESUCCESS)
        return err;
    // Opens the entry only after the header was written. A size of 1000 gives a padding of 24.
    tar->data_remaining = size;
    tar->data_padding = round_up(size) - size;
    return MTAR_ESUCCESS;
}

} // namespace

extern "C" int mtar_init(mtar_t* tar, char access, const mtar_ops_t* ops, void* stream) {
    if(tar == nullptr || ops == nullptr || (access != 'r' && access != 'w'))
        return MTAR_EFAILURE;
    // Only the callback for the chosen direction is required.
    if(ops->read == nullptr && access == 'r')
        return MTAR_EFAILURE;
    if(ops->write == nullptr && access == 'w')
        return MTAR_EFAILURE;
    std::memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    return MTAR_ESUCCESS;
}

extern "C" bool mtar_is_open(const mtar_t* tar) {
    return tar != nullptr && tar->ops != nullptr;
}

// Does not write the end marker, so a writer calls mtar_finalize first. The handle counts as
// closed even if the stream's close fails, and a second call returns an error.
extern "C" int mtar_close(mtar_t* tar) {
    if(!mtar_is_open(tar))
        return MTAR_EFAILURE;
    int err = tar->ops->close ? tar->ops->close(tar->stream) : MTAR_ESUCCESS;
    tar->ops = nullptr;
    tar->stream = nullptr;
    return err;
}

extern "C" int mtar_foreach(mtar_t* tar, mtar_foreach_cb callback, void* context) {
    if(!mtar_is_open(tar) || tar->access != 'r' || callback == nullptr)
        return MTAR_EFAILURE;
    int err = raw_seek(tar, 0);
    if(err != MTAR_ESUCCESS)
        return err;
    uint8_t block[MTAR_BLOCK_SIZE];
    mtar_header_t header;
    for(;;) {
        err = raw_read(tar, block, sizeof(block));
        if(err != MTAR_ESUCCESS)
            return err;
        // A zero block marks the end of the archive. If the stream ends without one, the read
        // error is returned instead.
        if(all_zero(block))
            return MTAR_ESUCCESS;
        err = parse_header(block, &header);
        if(err != MTAR_ESUCCESS)
            return err;
        // Computed before the callback, whose reads move pos. With the header at 0 and a size of
        // 1000, pos is 512 and next is 1536, however much the callback reads.
        size_t next = tar->pos + round_up(header.size);
        tar->data_remaining = header.size;
        tar->data_padding = round_up(header.size) - header.size;
        // The header object is reused for the next entry, so the callback must copy what it wants
        // to keep. Any result but success stops the walk and is passed to the caller.
        err = callback(tar, &header, context);
        if(err != MTAR_ESUCCESS)
            return err;
        tar->data_remaining = 0;
        tar->data_padding = 0;
        err = raw_seek(tar, next);
        if(err != MTAR_ESUCCESS)
            return err;
    }
}

// Returns the number of bytes read, 0 at the end of the entry, or an error code. Requests are cut
// to the entry, so padding is not delivered as data.
extern "C" int mtar_read_data(mtar_t* tar, void* data, size_t size) {
    if(!mtar_is_open(tar) || tar->access != 'r' || data == nullptr)
        return MTAR_EFAILURE;
    size_t n = size < tar->data_remaining ? size : tar->data_remaining;
    if(n == 0)
        return 0;
    // The count is returned as an int and must fit.
    if(n > INT32_MAX)
        n = INT32_MAX;
    int err = raw_read(tar, data, n);
    if(err != MTAR_ESUCCESS)
        return err;
    tar->data_remaining -= n;
    return static_cast<int>(n);
}

extern "C" bool mtar_eof_data(const mtar_t* tar) {
    return tar == nullptr || tar->data_remaining == 0;
}

extern "C" int mtar_write_file_header(mtar_t* tar, const char* name, uint32_t size) {
    return write_header(tar, name, size, MTAR_TREG, 0644);
}

extern "C" int mtar_write_dir_header(mtar_t* tar, const char* name) {
    // Size 0 means that no data or padding follows.
    return write_header(tar, name, 0, MTAR_TDIR, 0755);
}

extern "C" int mtar_write_data(mtar_t* tar, const void* data, size_t size) {
    if(!mtar_is_open(tar) || tar->access != 'w' || data == nullptr)
        return MTAR_EFAILURE;
    // Bytes beyond the size given in the header are not written: after a header for 10 bytes, a
    // call with 16 writes 10 and returns 10, and the next returns 0.
    size_t n = size < tar->data_remaining ? size : tar->data_remaining;
    if(n == 0)
        return 0;
    if(n > INT32_MAX)
        n = INT32_MAX;
    int err = raw_write(tar, data, n);
    if(err != MTAR_ESUCCESS)
        return err;
    tar->data_remaining -= n;
    return static_cast<int>(n);
}

extern "C" int mtar_end_data(mtar_t* tar) {
    if(!mtar_is_open(tar) || tar->access != 'w')
        return MTAR_EFAILURE;
    // Data shorter than its header said is filled so the archive stays
    // readable, but the entry is reported as failed.
    bool short_data = tar->data_remaining != 0;
    // For a size of 1000 with 400 bytes written this adds 600 + 24 zeros. The counters are then
    // cleared even on failure, so the entry no longer counts as open.
    int err = write_zeros(tar, tar->data_remaining + tar->data_padding);
    tar->data_remaining = 0;
    tar->data_padding = 0;
    if(err != MTAR_ESUCCESS)
        return err;
    return short_data ? MTAR_EFAILURE : MTAR_ESUCCESS;
}

extern "C" int mtar_finalize(mtar_t* tar) {
    if(!mtar_is_open(tar) || tar->access != 'w')
        return MTAR_EFAILURE;
    // Ends an entry left open. If that entry was short, the error returns before the end marker is
    // written; a second call finds the counters at 0 and writes it.
    if(tar->data_remaining != 0 || tar->data_padding != 0) {
        int err = mtar_end_data(tar);
        if(err != MTAR_ESUCCESS)
            return err;
    }
    // The format ends an archive with two zero blocks.
    return write_zeros(tar, 2 * MTAR_BLOCK_SIZE);
}
