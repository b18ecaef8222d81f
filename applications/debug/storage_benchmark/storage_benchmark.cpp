// The storage benchmark.
#include "storage_benchmark/storage_benchmark.h"

#include "debug_tools/debug_tools.h"

#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "core/thread.h"
#include "mivo_hal_cortex.h"
#include "storage/storage.h"
#include "storage/storage_dir_walk.h"

// Measures storage speed on the card. After a status check it walks the whole card and counts
// entries, then for each block count writes a known byte pattern several times, reads it back and
// logs the average time and rate of one pass. A single buffer, sized for the largest count, serves
// all sizes. The exit flag is checked between directory entries, between sizes and between writing
// and reading, so a running pass is never cut short.
#define TAG "StorageBenchmark"

namespace {

constexpr size_t kBlock = 512;
// Counted in blocks, so transfers range from 512 to 131072 bytes. The largest count must stay
// last, as the buffer is sized from the last entry.
constexpr size_t kBlockCounts[] = {1, 2, 5, 10, 50, 64, 128, 256};
// The passes follow each other without a seek, so the file grows to ten times the size: 256 blocks
// make 1310720 bytes.
constexpr int kPasses = 10;

// Callers subtract two readings as uint32_t, which stays right across one wrap as long as the
// timed span is shorter than 2^32 cycles.
uint32_t cycles_now() {
    return mivo_hal_cortex_timer_get(0).start;
}

void storage_benchmark_walk(Storage* storage, const DebugExitFlag* stop) {
    MIVO_LOG_I(TAG, "Listing /ext directory");
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, true);
    if(!dir_walk_open(walk, STORAGE_EXT_PATH_PREFIX)) {
        MIVO_LOG_E(TAG, "Storage error: %s\r\n", storage_error_get_desc(dir_walk_get_error(walk)));
    } else {
        unsigned long files = 0, dirs = 0;
        MivoString* path = mivo_string_alloc();
        FileInfo info;
        // Any result other than OK ends the walk, and so does the exit flag; after an early exit
        // the totals cover only the entries seen so far.
        while(!debug_exit_flag_is_set(stop) && dir_walk_read(walk, path, &info) == DirWalkOK) {
            if(info.flags & FSF_DIRECTORY)
                dirs++;
            else
                files++;
        }
        mivo_string_free(path);
        MIVO_LOG_I(TAG, "Total files: %lu", files);
        MIVO_LOG_I(TAG, "Total directories: %lu", dirs);
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
}

// Takes the cycles of all passes and reports one. With 500 cycles per microsecond, 5000000 cycles
// are 10 ms, or 1 ms per pass; 512 bytes then give 500 KiB/s.
void log_speed(const char* what, size_t size, uint32_t cycles) {
    double seconds = static_cast<double>(cycles) /
                     static_cast<double>(mivo_hal_cortex_instructions_per_microsecond()) /
                     1000000.0 / kPasses;
    // A span of zero cycles gives a speed of 0 instead of a division by zero.
    double kib = seconds > 0 ? static_cast<double>(size) / seconds / 1024.0 : 0.0;
    MIVO_LOG_I(TAG, "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)", what, size,
               seconds * 1000.0, kib, kib / 1024.0);
}

// Writes then reads one size; false when the size ended early.
bool storage_benchmark_size(Storage* storage, uint8_t* buffer, size_t blocks,
                            const DebugExitFlag* stop) {
    // The pattern repeats every 256 bytes, so the byte at offset 300 has to be 44 when it is read
    // back.
    const size_t size = blocks * kBlock;
    for(size_t i = 0; i < size; i++)
        buffer[i] = static_cast<uint8_t>(i % 256);

    File* file = storage_file_alloc(storage);
    // Creating the file anew each time drops the longer or shorter content of an earlier size. The
    // file stays on the card after the run.
    bool ok = storage_file_open(file, STORAGE_BENCHMARK_FILE, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!ok) {
        MIVO_LOG_E(TAG, "Failed to open file");
    } else {
        // Opening and closing lie outside the timed span, so the figure covers the write calls and
        // the loop around them.
        uint32_t start = cycles_now();
        for(int pass = 0; pass < kPasses && ok; pass++) {
            size_t written = storage_file_write(file, buffer, size);
            if(written != size) {
                MIVO_LOG_E(TAG, "Tried to write %zu bytes, wrote %zu", size, written);
                MIVO_LOG_E(TAG, "Failed to write %zu blocks", blocks);
                ok = false;
            }
        }
        uint32_t cycles = cycles_now() - start;
        storage_file_close(file);
        if(ok)
            log_speed("Write", size, cycles);
    }
    // Reading needs the complete file from the write passes, so it is skipped after a failed write
    // as well as on exit.
    if(ok && !debug_exit_flag_is_set(stop)) {
        ok = storage_file_open(file, STORAGE_BENCHMARK_FILE, FSAM_READ, FSOM_OPEN_EXISTING);
        if(!ok) {
            MIVO_LOG_E(TAG, "Failed to open file");
        } else {
            uint32_t start = cycles_now();
            for(int pass = 0; pass < kPasses && ok; pass++) {
                size_t read = storage_file_read(file, buffer, size);
                if(read != size) {
                    MIVO_LOG_E(TAG, "Tried to read %zu bytes, read %zu", size, read);
                    MIVO_LOG_E(TAG, "Failed to read %zu blocks", blocks);
                    ok = false;
                }
            }
            uint32_t cycles = cycles_now() - start;
            storage_file_close(file);
            if(ok) {
                log_speed("Read", size, cycles);
                // The comparison runs after the timing, so it does not slow the reading figure. It
                // sees the data of the last pass, as each pass overwrites the buffer.
                for(size_t i = 0; i < size; i++) {
                    if(buffer[i] != static_cast<uint8_t>(i % 256)) {
                        MIVO_LOG_E(TAG, "Data mismatch at address %zu: %u != %u", i,
                                   static_cast<unsigned>(buffer[i]),
                                   static_cast<unsigned>(i % 256));
                        // One report is enough; a mismatch is logged but does not change the
                        // result.
                        break;
                    }
                }
            }
        }
    }
    storage_file_free(file);
    return ok;
}

} // namespace

extern "C" int32_t storage_benchmark(void* context) {
    (void)context;
    // No loop to stop: the run ends between two steps.
    DebugExitFlag* stop = debug_exit_flag_alloc(mivo_thread_get_current());
    auto* storage = mivo::record_open(records::storage);

    // Without a working card the test is skipped, but the record and the exit flag below are still
    // released.
    if(storage_sd_status(storage, STORAGE_EXT_PATH_PREFIX) != FSE_OK) {
        MIVO_LOG_E(TAG, "SD card is dead");
    } else {
        MIVO_LOG_I(TAG, "SD card is alive");
        storage_benchmark_walk(storage, stop);
        // 256 blocks of 512 bytes, 131072 in total, allocated once so that no allocation falls
        // between the sizes.
        auto* buffer = static_cast<uint8_t*>(memmgr_malloc(kBlockCounts[7] * kBlock));
        for(size_t blocks : kBlockCounts) {
            if(debug_exit_flag_is_set(stop))
                break;
            // The result is not used, so a size that fails does not keep the next ones from
            // running.
            storage_benchmark_size(storage, buffer, blocks, stop);
        }
        memmgr_free(buffer);
        if(debug_exit_flag_is_set(stop))
            MIVO_LOG_I(TAG, "Stopped");
        else
            MIVO_LOG_I(TAG, "Done");
    }

    mivo_record_close(RECORD_STORAGE);
    debug_exit_flag_free(stop);
    return 0;
}
