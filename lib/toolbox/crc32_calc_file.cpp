/*
 * Rewinds an open file and chains its blocks through crc32_calc_buffer, up to the size measured at
 * the start.
 */
#include "toolbox/crc32_calc_file.h"
#include "toolbox/crc32_calc.h"

#include "core/check.h"
#include "storage/storage.h"

#include <algorithm>
#include <array>

namespace {
constexpr size_t crc_block_size = 512;
}

extern "C" uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    mivo_check(file != nullptr && storage_file_is_open(file));
    mivo_check(storage_file_seek(file, 0, true));

    const uint64_t size = storage_file_size(file);
    std::array<uint8_t, crc_block_size> block;
    uint32_t crc = 0;
    uint64_t total = 0;
    while(total < size) {
        size_t read = storage_file_read(file, block.data(), block.size());
        // An empty read ends the loop early; the result then covers just the bytes read so far.
        if(read == 0)
            break;
        crc = crc32_calc_buffer(crc, block.data(), read);
        total += read;
        // A 1300-byte file reports 39 and 78; its last 276 bytes bring no call.
        if(progress_cb != nullptr && total % crc_block_size == 0) {
            // 64-bit arithmetic: total * 100 overflows 32 bits above ~43 MB.
            progress_cb(static_cast<uint8_t>(std::min<uint64_t>(total * 100 / size, 100)), context);
        }
    }
    return crc;
}
