// The eMMC medium: both volumes on the two partitions of the card, through FatFs.
#include "storage_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "diskio.h"
#include "fatfs.h"
#include "ff.h"
#include "mivo_hal_sdmmc.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#define TAG "StorageExt"

namespace {

// Ten characters, which fits the 11 that a FAT volume label can hold.
constexpr const char* volume_label = "Norvane SD";
// Size of the first partition in sectors: 0x80000 is 524,288, which at 512 bytes each makes 256
// MiB.
constexpr DWORD bkp_sectors = 0x80000;

// State of one volume, kept in StorageData::data. FatFs holds on to the FATFS pointer while the
// volume is mounted, so that block must neither move nor be freed before an unmount. The prefix
// and its terminator fill path exactly.
struct SDData {
    FATFS* fs;
    char path[4]; // "0:/" or "1:/"
};

SDData* sd(StorageData* storage) {
    return static_cast<SDData*>(storage->data);
}

// Several FatFs codes share one service code, and anything unlisted, such as a disk error, becomes
// FSE_INTERNAL. For handle operations, set_result keeps the exact code in internal_error_id.
FS_Error parse_error(FRESULT res) {
    switch(res) {
        case FR_OK:
            return FSE_OK;
        case FR_NOT_READY:
            return FSE_NOT_READY;
        case FR_NO_FILE:
        case FR_NO_PATH:
        case FR_NO_FILESYSTEM:
            return FSE_NOT_EXIST;
        case FR_INVALID_NAME:
            return FSE_INVALID_NAME;
        case FR_DENIED:
            return FSE_DENIED;
        case FR_EXIST:
            return FSE_EXIST;
        case FR_INVALID_OBJECT:
        case FR_INVALID_PARAMETER:
            return FSE_INVALID_PARAMETER;
        default:
            return FSE_INTERNAL;
    }
}

// FatFs defines FA_OPEN_EXISTING as zero, so when no open bit matches, the file has to exist
// already. FA_OPEN_APPEND includes the FA_OPEN_ALWAYS bit, so appending creates a missing file and
// otherwise starts at its end.
BYTE map_mode(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BYTE mode = 0;
    if(access_mode & FSAM_READ)
        mode |= FA_READ;
    if(access_mode & FSAM_WRITE)
        mode |= FA_WRITE;
    if(open_mode & FSOM_OPEN_ALWAYS)
        mode |= FA_OPEN_ALWAYS;
    if(open_mode & FSOM_OPEN_APPEND)
        mode |= FA_OPEN_APPEND;
    if(open_mode & FSOM_CREATE_NEW)
        mode |= FA_CREATE_NEW;
    if(open_mode & FSOM_CREATE_ALWAYS)
        mode |= FA_CREATE_ALWAYS;
    return mode;
}

// Records a FatFs result in the handle; true when it maps to FSE_OK.
bool set_result(File* file, FRESULT res) {
    file->internal_error_id = res;
    file->error_id = parse_error(res);
    return file->error_id == FSE_OK;
}

// The medium's object of an open handle.
template <typename T> T* handle_object(StorageData* storage, File* file) {
    // Entries are matched by file_id, not by File pointer. The entry must be in the volume's list
    // before the medium's open runs, because a handle without one halts the system.
    for(StorageFile& entry : storage->files) {
        if(entry.file->file_id == file->file_id)
            return static_cast<T*>(entry.file_data);
    }
    mivo_crash("storage entry not found");
}

void set_handle_object(StorageData* storage, File* file, void* object) {
    for(StorageFile& entry : storage->files) {
        if(entry.file->file_id == file->file_id) {
            entry.file_data = object;
            return;
        }
    }
    mivo_crash("storage entry not found");
}

bool ext_file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode,
                   FS_OpenMode open_mode) {
    auto* fil = static_cast<FIL*>(memmgr_malloc(sizeof(FIL)));
    // The object is attached before f_open and stays attached when that fails, so ext_file_close
    // has to run after a failed open too: it is the place where the FIL is freed.
    set_handle_object(storage, file, fil);
    return set_result(file, f_open(fil, path, map_mode(access_mode, open_mode)));
}

bool ext_file_close(StorageData* storage, File* file) {
    auto* fil = handle_object<FIL>(storage, file);
    // The FIL is freed whatever f_close reports. A false result can mean that the last cached data
    // did not reach the card, but the handle cannot be closed a second time.
    bool ok = set_result(file, f_close(fil));
    memmgr_free(fil);
    set_handle_object(storage, file, nullptr);
    return ok;
}

uint16_t ext_file_read(StorageData* storage, File* file, void* buff, uint16_t bytes_to_read) {
    UINT done = 0;
    // At the end of the file FatFs reports FR_OK with fewer bytes than asked, or none, so the end
    // shows in the count and not in the error.
    set_result(file, f_read(handle_object<FIL>(storage, file), buff, bytes_to_read, &done));
    return static_cast<uint16_t>(done);
}

uint16_t ext_file_write(StorageData* storage, File* file, const void* buff,
                        uint16_t bytes_to_write) {
    UINT done = 0;
    // A full volume also gives FR_OK with a short count, so callers have to compare the result
    // with bytes_to_write.
    set_result(file, f_write(handle_object<FIL>(storage, file), buff, bytes_to_write, &done));
    return static_cast<uint16_t>(done);
}

bool ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FIL* fil = handle_object<FIL>(storage, file);
    // A relative seek adds to the current position: at 100, an offset of 20 gives 120. Past the
    // end, f_lseek extends a file open for writing but stops at the end of a read-only one, in
    // both cases with FR_OK.
    FSIZE_t target = from_start ? offset : f_tell(fil) + offset;
    return set_result(file, f_lseek(fil, target));
}

uint64_t ext_file_tell(StorageData* storage, File* file) {
    // f_tell only reads a field of the FIL and yields no FRESULT, so the error left by an earlier
    // call is cleared by hand.
    file->error_id = FSE_OK;
    return f_tell(handle_object<FIL>(storage, file));
}

bool ext_file_truncate(StorageData* storage, File* file) {
    // f_truncate cuts at the current position, so the caller seeks to the wanted length first.
    return set_result(file, f_truncate(handle_object<FIL>(storage, file)));
}

uint64_t ext_file_size(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    return f_size(handle_object<FIL>(storage, file));
}

bool ext_file_sync(StorageData* storage, File* file) {
    // Writes out cached data and the directory entry, so what was written so far survives even if
    // the file is never closed.
    return set_result(file, f_sync(handle_object<FIL>(storage, file)));
}

bool ext_file_eof(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    return f_eof(handle_object<FIL>(storage, file));
}

bool ext_dir_open(StorageData* storage, File* file, const char* path) {
    auto* dir = static_cast<DIR*>(memmgr_malloc(sizeof(DIR)));
    // As with files, the DIR is attached before the open and is freed in ext_dir_close, also after
    // a failed open.
    set_handle_object(storage, file, dir);
    return set_result(file, f_opendir(dir, path));
}

bool ext_dir_close(StorageData* storage, File* file) {
    auto* dir = handle_object<DIR>(storage, file);
    bool ok = set_result(file, f_closedir(dir));
    memmgr_free(dir);
    set_handle_object(storage, file, nullptr);
    return ok;
}

bool ext_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name,
                  uint16_t name_length) {
    FILINFO info;
    bool ok = set_result(file, f_readdir(handle_object<DIR>(storage, file), &info));
    if(fileinfo != nullptr) {
        fileinfo->size = info.fsize;
        fileinfo->flags = (info.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
    }
    // The length test keeps name_length - 1 from wrapping at zero. strncpy adds no terminator when
    // the name fills the space, so one is written explicitly: with name_length 8, "settings"
    // becomes "setting".
    if(name != nullptr && name_length > 0) {
        std::strncpy(name, info.fname, name_length - 1u);
        name[name_length - 1u] = '\0';
    }
    // FatFs signals the end of a folder with FR_OK and an empty name. It is turned into false with
    // FSE_NOT_EXIST here, while internal_error_id still holds FR_OK.
    if(info.fname[0] == 0) {
        file->error_id = FSE_NOT_EXIST;
        ok = false;
    }
    return ok;
}

bool ext_dir_rewind(StorageData* storage, File* file) {
    // A null FILINFO makes f_readdir rewind the folder instead of reading an entry.
    return set_result(file, f_readdir(handle_object<DIR>(storage, file), nullptr));
}

FS_Error ext_common_stat(StorageData*, const char* path, FileInfo* fileinfo) {
    FILINFO info;
    FRESULT res = f_stat(path, &info);
    // fileinfo may be null for a plain existence test, and it is left untouched on failure.
    if(res == FR_OK && fileinfo != nullptr) {
        fileinfo->size = info.fsize;
        fileinfo->flags = (info.fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
    }
    return parse_error(res);
}

FS_Error ext_common_remove(StorageData*, const char* path) {
    // f_unlink refuses a folder that still has entries with FR_DENIED, which callers see as
    // FSE_DENIED.
    return parse_error(f_unlink(path));
}

FS_Error ext_common_mkdir(StorageData*, const char* path) {
    // Creates one level only: a missing parent gives FSE_NOT_EXIST, a name already taken
    // FSE_EXIST.
    return parse_error(f_mkdir(path));
}

FS_Error ext_common_fs_info(StorageData* storage, const char*, uint64_t* total_space,
                            uint64_t* free_space) {
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    FRESULT res = f_getfree(sd(storage)->path, &free_clusters, &fs);
    if(res == FR_OK) {
        // n_fatent is the cluster count plus two reserved FAT entries. With n_fatent 1,000,002 and
        // 64 sectors per cluster, the total is 1,000,000 * 64 * 512 = 32,768,000,000 bytes, which
        // is why the product is computed in 64 bits.
        if(total_space != nullptr) {
            *total_space = uint64_t{fs->n_fatent - 2} * fs->csize * 512;
        }
        if(free_space != nullptr)
            *free_space = uint64_t{free_clusters} * fs->csize * 512;
    }
    return parse_error(res);
}

void append_utf8(MivoString* out, uint32_t cp) {
    if(cp < 0x80) {
        mivo_string_push_back(out, static_cast<char>(cp));
        return;
    }
    const int len = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // Indexed by the sequence length, so the first two slots are fillers. U+00C9 takes two bytes:
    // 0xC0 | 3 gives 0xC3, then 0x80 | 0x09 gives 0x89.
    const uint8_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    mivo_string_push_back(out, static_cast<char>(lead[len] | (cp >> (6 * (len - 1)))));
    for(int k = len - 2; k >= 0; k--)
        mivo_string_push_back(out, static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
}

// Appends one path component as FatFs compares names: trailing dots and
// spaces dropped, each character (decoded from UTF-8 as FatFs decodes it; a
// cut sequence counts byte by byte) up-cased with the volume's conversion.
void append_component(MivoString* out, const char* name, size_t size) {
    // "Logs. " loses the space and then the dot, and ends up as "/LOGS".
    while(size > 0 && (name[size - 1] == '.' || name[size - 1] == ' '))
        size--;
    mivo_string_push_back(out, '/');
    for(size_t i = 0; i < size;) {
        const auto c = static_cast<uint8_t>(name[i]);
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The shift leaves just the payload bits of the lead byte. For C3 A9 the mask is 0x1F,
        // leaving 3; the loop below then makes (3 << 6) | 0x29 = 0xE9, which is up-cased to 0xC9.
        uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
        // A sequence running past the component is taken as a single byte, which keeps the loop
        // below from reading into the separator or beyond the text.
        if(i + len > size) {
            len = 1;
            cp = c;
        }
        for(size_t k = 1; k < len; k++)
            cp = (cp << 6) | (static_cast<uint8_t>(name[i + k]) & 0x3Fu);
        i += len;
        append_utf8(out, ff_wtoupper(cp));
    }
}

// Either separator, and any number of them, divides components.
void ext_canonical_path(const char* path, MivoString* out) {
    mivo_string_reset(out);
    const char* p = path;
    while(*p != '\0') {
        while(*p == '/' || *p == '\\')
            p++;
        const char* start = p;
        while(*p != '\0' && *p != '/' && *p != '\\')
            p++;
        if(p > start)
            append_component(out, start, static_cast<size_t>(p - start));
    }
}

FS_Error ext_common_rename(StorageData*, const char* old_path, const char* new_path) {
    // f_rename never overwrites: a new name that is taken comes back as FSE_EXIST.
    return parse_error(f_rename(old_path, new_path));
}

// Erases the volume, labels it and mounts it again. The status is advanced ahead of each step, so
// after a failure it shows how far the work got: NotAccessible when f_mkfs failed, NoFS when
// labelling failed, NotMounted when the mount failed.
FS_Error sd_format_card(StorageData* storage) {
    BYTE* work = static_cast<BYTE*>(memmgr_malloc(FF_MAX_SS));
    FRESULT res = f_mkfs(sd(storage)->path, FM_ANY, 0, work, FF_MAX_SS);
    memmgr_free(work);
    storage->status = StorageStatusNotAccessible;
    if(res != FR_OK)
        return parse_error(res);

    storage->status = StorageStatusNoFS;
    char label[32];
    // f_setlabel expects the label right after the drive, so "%.2s" drops the slash: "0:/" gives
    // "0:Norvane SD".
    std::snprintf(label, sizeof(label), "%.2s%s", sd(storage)->path, volume_label);
    res = f_setlabel(label);
    if(res != FR_OK)
        return parse_error(res);

    storage->status = StorageStatusNotMounted;
    res = f_mount(sd(storage)->fs, sd(storage)->path, 1);
    if(res == FR_OK)
        storage->status = StorageStatusOK;
    return parse_error(res);
}

FS_Error sd_card_info(StorageData* storage, SDInfo* info) {
    // Cleared first because the volume part may stop at an error. The card's identity is filled in
    // regardless, and the returned error speaks for the volume part alone.
    std::memset(info, 0, sizeof(*info));
    FRESULT res = f_getlabel(sd(storage)->path, info->label, nullptr);
    if(res == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        res = f_getfree(sd(storage)->path, &free_clusters, &fs);
        if(res == FR_OK) {
            // The cast relies on SDFsType using the same numbers as FatFs's FS_ constants.
            info->fs_type = fs->fs_type >= FS_FAT12 && fs->fs_type <= FS_EXFAT
                                ? static_cast<SDFsType>(fs->fs_type)
                                : FST_UNKNOWN;
            uint64_t total = uint64_t{fs->n_fatent - 2} * fs->csize;
            // Dividing before multiplying rounds down to a multiple of 512 KB: 524,288 sectors
            // give 512 * 512 = 262,144 KB.
            info->kb_total = static_cast<uint32_t>(total / 1024 * 512);
            info->kb_free = static_cast<uint32_t>(uint64_t{free_clusters} * fs->csize / 1024 * 512);
            info->cluster_size = fs->csize;
            info->sector_size = 512;
        }
    }
    MivoHalSdInfo card;
    // Fields that the card query leaves unset reach the caller as zeros instead of stack contents.
    std::memset(&card, 0, sizeof(card));
    mivo_hal_sdmmc_get_card_info(&card);
    info->manufacturer_id = card.manufacturer_id;
    std::memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
    std::memcpy(info->product_name, card.product_name, sizeof(info->product_name));
    info->product_revision_major = card.product_revision_major;
    info->product_revision_minor = card.product_revision_minor;
    info->product_serial_number = card.product_serial_number;
    info->manufacturing_month = card.manufacturing_month;
    info->manufacturing_year = card.manufacturing_year;
    return parse_error(res);
}

const char* ext_prefix(StorageData* storage) {
    return sd(storage)->path;
}

// Filled by position, so the order must follow FS_Api. The compiler will not catch every swap:
// remove and mkdir share one signature, as do mount, unmount and format.
const FS_Api fs_api = {
    {ext_file_open, ext_file_close, ext_file_read, ext_file_write, ext_file_seek, ext_file_tell,
     ext_file_truncate, ext_file_size, ext_file_sync, ext_file_eof},
    {ext_dir_open, ext_dir_close, ext_dir_read, ext_dir_rewind},
    {ext_common_stat, ext_common_remove, ext_common_mkdir, ext_common_fs_info, ext_canonical_path,
     ext_common_rename},
    {storage_ext_mount, storage_ext_unmount, sd_format_card, sd_card_info, ext_prefix},
};

} // namespace

// Prepares a volume without mounting it; storage_ext_mount relies on the data set here and so has
// to come later.
void storage_ext_init(StorageData* storage, uint8_t logical_unit) {
    mivo_check(logical_unit < FF_VOLUMES);
    auto* data = static_cast<SDData*>(memmgr_malloc(sizeof(SDData)));
    data->fs = static_cast<FATFS*>(memmgr_malloc(sizeof(FATFS)));
    // Links the card as the volume's drive; the glue writes its prefix.
    mivo_check(fatfs_init(data->path, logical_unit));
    storage->data = data;
    storage->fs_api = &fs_api;
}

int storage_ext_init_bsp(void) {
    return mivo_hal_sdmmc_init_card() ? 0 : 1;
}

FS_Error storage_ext_mount(StorageData* storage) {
    // The final 1 mounts at once, so a missing file system is reported here and not at the first
    // file access. On failure the status keeps its former value.
    FRESULT res = f_mount(sd(storage)->fs, sd(storage)->path, 1);
    if(res == FR_OK)
        storage->status = StorageStatusOK;
    return parse_error(res);
}

FS_Error storage_ext_unmount(StorageData* storage) {
    // A null FATFS unregisters the drive. The block itself stays allocated in SDData, so
    // storage_ext_mount can use it again.
    FRESULT res = f_mount(nullptr, sd(storage)->path, 0);
    if(res == FR_OK)
        storage->status = StorageStatusNotReady;
    return parse_error(res);
}

// Wipes the whole card, both volumes included. It mounts nothing and touches no StorageData, so
// bringing the volumes back up is left to the caller.
FS_Error storage_ext_mk_partititons(void) {
    DWORD sectors = 0;
    DRESULT dres = disk_ioctl(0, GET_SECTOR_COUNT, &sectors);
    if(dres != RES_OK) {
        MIVO_LOG_E(TAG, "disk_ioctl failed: %d", static_cast<int>(dres));
        return FSE_INTERNAL;
    }
    // The backup partition comes first and the other takes the rest: a card of 15,269,888 sectors
    // is split into 524,288 and 14,745,600. The zeros mark unused partition slots.
    DWORD plist[4] = {bkp_sectors, sectors - bkp_sectors, 0, 0};
    BYTE* work = static_cast<BYTE*>(memmgr_malloc(FF_MAX_SS));
    FS_Error result = FSE_OK;
    // f_fdisk takes the physical drive, while f_mkfs takes logical ones and finds their partitions
    // through the new table. The table must therefore be written first, and the chain stops at the
    // first failure.
    FRESULT res = f_fdisk(0, plist, work);
    if(res != FR_OK) {
        MIVO_LOG_E(TAG, "f_fdisk failed: %d", static_cast<int>(res));
        result = parse_error(res);
    } else if((res = f_mkfs("0:/", FM_EXFAT, 0, work, FF_MAX_SS)) != FR_OK) {
        MIVO_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", static_cast<int>(res));
        result = parse_error(res);
    } else if((res = f_mkfs("1:/", FM_EXFAT, 0, work, FF_MAX_SS)) != FR_OK) {
        MIVO_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", static_cast<int>(res));
        result = parse_error(res);
    }
    memmgr_free(work);
    return result;
}
