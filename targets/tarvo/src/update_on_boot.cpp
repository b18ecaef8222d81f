// Update-on-boot: runs before the scheduler, straight on FatFs.
#include "update_on_boot.h"

#include <cstring>

#include "core/kernel.h"
#include "core/memmgr.h"
#include "fatfs.h"
#include "ff.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_mpu.h"
#include "mivo_hal_sdmmc.h"
#include "mivo_hal_version.h"
#include "toolbox/crc32_calc.h"

#if ORLUME_HOST
#include "mivo_hal_host.h"
#endif

namespace {

constexpr size_t pointer_read_max = 256;
// Room for the allocator's header and alignment beside a stage buffer.
constexpr size_t heap_block_overhead = 64;

struct Volume {
    char path[4];
    bool linked;
    FATFS* fs;
    bool mounted;
};

Volume volumes[2];

void unmount_all() {
    // Later volume first, the reverse of the mount order.
    for(int i = 1; i >= 0; i--) {
        Volume& v = volumes[i];
        if(v.mounted)
            f_mount(nullptr, v.path, 0);
        v.mounted = false;
        if(v.fs != nullptr)
            memmgr_free(v.fs);
        v.fs = nullptr;
    }
}

// Reads exactly `size` bytes; a short read is a failure.
bool read_whole(FIL* file, uint8_t* buffer, size_t size) {
    UINT got = 0;
    return f_read(file, buffer, static_cast<UINT>(size), &got) == FR_OK && got == size;
}

// Opens `path` for reading and checks that its size is 1..max bytes.
bool open_sized(FIL* file, const char* path, size_t max, size_t* size) {
    if(f_open(file, path, FA_READ | FA_OPEN_EXISTING) != FR_OK)
        return false;
    const FSIZE_t length = f_size(file);
    if(length == 0 || length > max) {
        f_close(file);
        return false;
    }
    *size = static_cast<size_t>(length);
    return true;
}

// A heap buffer of `size` bytes, or null when the heap has no block that
// large: the allocator halts rather than fail, and a failed update must
// end in a normal boot.
uint8_t* try_alloc(size_t size) {
    if(size > memmgr_heap_get_max_free_block() ||
       memmgr_heap_get_max_free_block() - size < heap_block_overhead) {
        return nullptr;
    }
    return static_cast<uint8_t*>(memmgr_malloc(size));
}

uint8_t* stage_destination(size_t size) {
#if ORLUME_HOST
    return mivo_hal_host_sram_at(PLATFORM_BOOT_STAGE_ADDRESS, size);
#else
    (void)size;
    return reinterpret_cast<uint8_t*>(PLATFORM_BOOT_STAGE_ADDRESS);
#endif
}

} // namespace

extern "C" {

void platform_boot_update_sys_init(void) {
    // The HAL's bring-up may run once per start (a second one halts).
    static bool hal_ready = false;
    if(!hal_ready) {
        hal_ready = true;
        mivo_hal_mpu_init();
        mivo_hal_mpu_enable();
        mivo_hal_clock_init();
        mivo_hal_interrupt_init();
        // Polled transfers: no kernel objects exist yet.
        mivo_hal_sdmmc_init(false);
    }
    for(uint8_t i = 0; i < 2; i++) {
        Volume& v = volumes[i];
        std::memset(&v, 0, sizeof(v));
        v.linked = fatfs_init(v.path, i);
    }
}

bool platform_boot_update_mount_fs(void) {
    if(!volumes[0].linked || !volumes[1].linked)
        return false;
    if(!mivo_hal_sdmmc_init_card())
        return false;
    for(Volume& v : volumes) {
        v.fs = static_cast<FATFS*>(memmgr_malloc(sizeof(FATFS)));
        if(f_mount(v.fs, v.path, 1) != FR_OK) {
            // The mount attempt registered the object: take it back.
            f_mount(nullptr, v.path, 0);
            unmount_all();
            return false;
        }
        v.mounted = true;
    }
    for(Volume& v : volumes) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        if(f_getfree(v.path, &free_clusters, &fs) != FR_OK) {
            unmount_all();
            return false;
        }
    }
    return true;
}

MivoString* platform_boot_read_manifest_path(const char* pointer_path) {
    if(pointer_path == nullptr)
        return nullptr;
    FIL file;
    if(f_open(&file, pointer_path, FA_READ | FA_OPEN_EXISTING) != FR_OK)
        return nullptr;
    char text[pointer_read_max];
    UINT got = 0;
    const FRESULT res = f_read(&file, text, sizeof(text), &got);
    f_close(&file);
    if(res != FR_OK || got == 0 || got >= pointer_read_max)
        return nullptr;
    // A zero byte would cut the path short and name another file.
    if(std::memchr(text, '\0', got) != nullptr)
        return nullptr;
    text[got] = '\0';

    // Only paths on one of the two volumes; the rest of the text is kept
    // as it is (a line end is part of the name, and is not found).
    const char* prefix = nullptr;
    if(std::strncmp(text, "/ext/", 5) == 0) {
        prefix = "1:/";
    } else if(std::strncmp(text, "/bkp/", 5) == 0) {
        prefix = "0:/";
    } else {
        return nullptr;
    }
    MivoString* path = mivo_string_alloc_set_str(prefix);
    // "/ext/a" becomes "1://a"; FatFs folds the doubled separator.
    mivo_string_cat_str(path, text + 4);
    return path;
}

UpdateManifest* platform_boot_load_update_config(const char* manifest_path) {
    if(manifest_path == nullptr)
        return nullptr;
    FIL file;
    size_t size = 0;
    if(!open_sized(&file, manifest_path, UPDATE_MANIFEST_MAX_SIZE, &size))
        return nullptr;
    auto* text = static_cast<uint8_t*>(memmgr_malloc(size + 1));
    const bool read = read_whole(&file, text, size);
    f_close(&file);
    text[size] = 0;

    UpdateManifest* manifest = updater_manifest_alloc();
    bool ok = read && updater_manifest_init_from_memory(manifest, text, size);
    memmgr_free(text);
    // A pointer written by other means than the updater skipped its check:
    // never run a stage meant for another format or board.
    ok = ok && updater_manifest_get_version(manifest) == 1 &&
         updater_manifest_get_target(manifest) == mivo_hal_version_get_hw_target();
    if(!ok) {
        updater_manifest_free(manifest);
        return nullptr;
    }

    const char* slash = std::strrchr(manifest_path, '/');
    MivoString* folder = mivo_string_alloc_set_str(manifest_path);
    mivo_string_left(folder, slash != nullptr ? static_cast<size_t>(slash - manifest_path) : 0);
    updater_manifest_prefix_paths(manifest, mivo_string_get_cstr(folder));
    mivo_string_free(folder);
    return manifest;
}

bool platform_boot_load_and_verify_stage(UpdateManifest* manifest, uint8_t** buffer, size_t* size) {
    if(manifest == nullptr || buffer == nullptr || size == nullptr)
        return false;
    *buffer = nullptr;
    *size = 0;
    const MivoString* path = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    if(path == nullptr || mivo_string_empty(path))
        return false;

    FIL file;
    size_t length = 0;
    if(!open_sized(&file, mivo_string_get_cstr(path), UPDATE_STAGE_MAX_SIZE, &length)) {
        return false;
    }
    uint8_t* image = try_alloc(length);
    if(image == nullptr) {
        f_close(&file);
        return false;
    }
    const bool read = read_whole(&file, image, length);
    f_close(&file);
    if(!read ||
       crc32_calc_buffer(0, image, length) != updater_manifest_get_updater_stage_crc32(manifest)) {
        memmgr_free(image);
        return false;
    }
    *buffer = image;
    *size = length;
    return true;
}

void platform_boot_jump_to_stage(uint8_t* buffer, size_t size) {
    // Interrupts stay off until the stage turns them on again.
    (void)__mivo_critical_enter();
    uint8_t* destination = stage_destination(size);
    // On the device the heap buffer lies above the start of SRAM and may
    // overlap the destination.
    std::memmove(destination, buffer, size);
#if ORLUME_HOST
    mivo_hal_host_sram_record_image(size);
#endif
    mivo_hal_cortex_jump(MivoHalCortexJumpSRAM);
}

void platform_boot_exec_update(MivoString** manifest_path, bool* mounted) {
    *manifest_path = nullptr;
    *mounted = false;
    if(!platform_boot_update_mount_fs())
        return;
    *mounted = true;

    *manifest_path = platform_boot_read_manifest_path(PLATFORM_BOOT_POINTER_FILE);
    if(*manifest_path == nullptr)
        return;

    UpdateManifest* manifest =
        platform_boot_load_update_config(mivo_string_get_cstr(*manifest_path));
    if(manifest == nullptr)
        return;

    uint8_t* stage = nullptr;
    size_t stage_size = 0;
    const bool loaded = platform_boot_load_and_verify_stage(manifest, &stage, &stage_size);
    updater_manifest_free(manifest);
    if(!loaded)
        return;
    platform_boot_jump_to_stage(stage, stage_size);
}

void platform_boot_update_sys_deinit(void) {
    unmount_all();
}

void platform_boot_to_update(void) {
    platform_boot_update_sys_init();
    MivoString* manifest_path = nullptr;
    bool mounted = false;
    platform_boot_exec_update(&manifest_path, &mounted);
    if(manifest_path != nullptr)
        mivo_string_free(manifest_path);
    // Undoes the mounts (nothing when the mount itself failed).
    platform_boot_update_sys_deinit();
}

} // extern "C"
