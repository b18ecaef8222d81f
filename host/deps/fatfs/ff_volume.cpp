// Volumes of the FatFs stand-in: records, mounting, partitioning,
// formatting, free space and labels.
#include "diskio.h"
#include "ff_internal.h"
#include "host_fatfs.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Keeps each FatFs volume as a host folder plus a small text record of its size, type, label and a
// no-filesystem flag, with the partition sizes in one table beside them. f_fdisk writes that table
// and drops the records, f_mkfs turns one table entry into an empty folder and a new record, and a
// mount copies the record's figures into the caller's FATFS. Calls that need a volume go through
// ensure_mounted, which mounts on demand. Setting fs_type to 0 in a registered FATFS is the shared
// way to force the next call to read the record again.
std::mutex root_mutex;
std::string root_folder;

// Objects belong to the caller, and a null slot makes calls on that volume return FR_NOT_ENABLED.
FATFS* registered[FF_VOLUMES];
WORD mount_counter;

// Limits are in sectors of 512 bytes: 0x4000000 * 512 is 32 GiB.
constexpr uint64_t exfat_threshold = 0x4000000; // FM_ANY picks exFAT from 32 GiB
constexpr uint64_t fat16_limit = 0x400000;      // FAT16 up to 2 GiB
constexpr uint64_t fat12_limit = 0x8000;        // FAT12 below 16 MiB

std::string record_path(int vol) {
    return ff_host::root() + "/vol" + std::to_string(vol) + ".txt";
}

std::string drive_path() {
    return ff_host::root() + "/drive.txt";
}

// Fails when the table is missing or holds fewer than FF_VOLUMES numbers, so callers never work
// with a partly read table.
bool read_partitions(uint64_t sizes[FF_VOLUMES]) {
    std::ifstream in(drive_path());
    if(!in)
        return false;
    for(int i = 0; i < FF_VOLUMES; i++) {
        if(!(in >> sizes[i]))
            return false;
    }
    return true;
}

// Initializes the disk only when its status says it is not yet, so repeated calls cost one status
// query.
bool disk_ready() {
    if(disk_status(0) & STA_NOINIT) {
        if(disk_initialize(0) & STA_NOINIT)
            return false;
    }
    return true;
}

// Used bytes as clusters: each file rounded up, each folder one cluster.
uint64_t used_clusters(const std::string& folder, uint64_t cluster_bytes) {
    uint64_t used = 0;
    for(const ff_host::Entry& e : ff_host::list_folder(folder)) {
        std::string host = folder + "/" + e.name;
        if(e.is_dir) {
            used += 1 + used_clusters(host, cluster_bytes);
        } else {
            struct stat st;
            if(stat(host.c_str(), &st) == 0) {
                // Rounds up: with 32768-byte clusters a 1-byte file takes 1, a 32769-byte file
                // takes 2 and an empty file takes none.
                used += (static_cast<uint64_t>(st.st_size) + cluster_bytes - 1) / cluster_bytes;
            }
        }
    }
    return used;
}

void empty_folder(const std::string& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec); // removes links themselves, never their targets
    fs::create_directories(folder, ec);
}

bool label_char_ok(unsigned char c, int fs_type) {
    // This test also stops a zero byte, which strchr would otherwise match against the terminator
    // of the refused list. Bytes from 0x80 up pass, so UTF-8 text gets through.
    if(c < 0x20 || c == 0x7F)
        return false;
    const char* refused = fs_type == FS_EXFAT ? "\"*/:<>?\\|" : "\"*+,.:;<=>?[]|/\\";
    return std::strchr(refused, c) == nullptr;
}

} // namespace

// Volumes already mounted keep the figures they took from the old root, so set the root before the
// first mount.
extern "C" void host_fatfs_set_root(const char* folder) {
    std::lock_guard<std::mutex> lock(root_mutex);
    root_folder = folder;
    std::error_code ec;
    fs::create_directories(root_folder, ec);
}

extern "C" const char* host_fatfs_get_root(void) {
    std::lock_guard<std::mutex> lock(root_mutex);
    // The environment is read only while no root is set; the choice then stays until
    // host_fatfs_set_root replaces it. The returned pointer refers to root_folder's own text, so a
    // later change of root can invalidate it.
    if(root_folder.empty()) {
        const char* board = std::getenv("ORLUME_BOARD_DIR");
        root_folder = std::string(board ? board : "board") + "/emmc";
        std::error_code ec;
        fs::create_directories(root_folder, ec);
    }
    return root_folder.c_str();
}

// The flag is stored in the record, so it outlasts a remount, and the files in the volume folder
// stay as they are. Only switching it on has to unmount: ensure_mounted reads the record again for
// an unmounted volume anyway.
extern "C" void host_fatfs_inject_no_filesystem(int volume, bool enable) {
    ff_host::VolumeRecord record;
    if(!ff_host::read_volume_record(volume, &record))
        return;
    record.no_filesystem = enable;
    ff_host::write_volume_record(volume, record);
    if(enable && registered[volume] != nullptr)
        registered[volume]->fs_type = 0;
}

namespace ff_host {

std::string root() {
    return host_fatfs_get_root();
}

std::string volume_folder(int vol) {
    return root() + "/vol" + std::to_string(vol);
}

bool read_volume_record(int vol, VolumeRecord* out) {
    std::ifstream in(record_path(vol));
    if(!in)
        return false;
    VolumeRecord r;
    std::string key;
    while(in >> key) {
        if(key == "sectors") {
            in >> r.sectors;
        } else if(key == "type") {
            in >> r.fs_type;
        } else if(key == "nofs") {
            in >> r.no_filesystem;
        } else if(key == "label") {
            // A label may contain spaces, so the rest of the line is taken whole and only the one
            // separating space is dropped.
            std::getline(in, r.label);
            if(!r.label.empty() && r.label[0] == ' ')
                r.label.erase(0, 1);
        }
    }
    // A record without a size or with a type outside FAT12 to exFAT counts as absent, and the
    // caller's record stays untouched.
    if(r.sectors == 0 || r.fs_type < FS_FAT12 || r.fs_type > FS_EXFAT)
        return false;
    *out = r;
    return true;
}

void write_volume_record(int vol, const VolumeRecord& r) {
    std::string tmp = record_path(vol) + ".new";
    {
        // The inner block closes the stream, so the text is flushed before the rename puts it in
        // place.
        std::ofstream out(tmp, std::ios::trunc);
        out << "sectors " << r.sectors << "\ntype " << r.fs_type << "\nnofs " << r.no_filesystem
            << "\nlabel " << r.label << "\n";
    }
    std::rename(tmp.c_str(), record_path(vol).c_str()); // never half-written
}

void remove_volume_record(int vol) {
    std::remove(record_path(vol).c_str());
}

void volume_geometry(uint64_t sectors, int fs_type, WORD* csize, DWORD* n_fatent) {
    WORD au = 8;
    switch(fs_type) {
        case FS_EXFAT:
            au = sectors >= exfat_threshold ? 256 : sectors >= 0x80000 ? 64 : 8;
            break;
        case FS_FAT12:
            au = 8;
            break;
        case FS_FAT16:
            au = 4;
            // Doubles the cluster until the count fits 16-bit entries. For 0x100000 sectors, 4, 8
            // and 16 still give more than 0xFFF0 clusters, and 32 gives 0x8000, so 32 is taken.
            while(sectors / au > 0xFFF0 && au < 128)
                au *= 2;
            break;
        default:
            au = sectors > 0x2000000 ? 64 : sectors > 0x1000000 ? 16 : 8;
            break;
    }
    // About 1/64 of the volume goes to the tables and reserved sectors.
    uint64_t data = sectors - sectors / 64;
    *csize = au;
    *n_fatent = static_cast<DWORD>(data / au + 2);
}

uint64_t clusters_of(const FATFS* fs, uint64_t size) {
    const uint64_t cluster_bytes = uint64_t{fs->csize} * 512;
    return (size + cluster_bytes - 1) / cluster_bytes;
}

uint64_t free_clusters(FATFS* fs) {
    // 0xFFFFFFFF means not counted yet. A folder holding more than the volume could reports 0 free
    // instead of wrapping around.
    if(fs->free_clst == 0xFFFFFFFF) {
        const uint64_t clusters = fs->n_fatent - 2;
        const uint64_t used = used_clusters(volume_folder(fs->vol), uint64_t{fs->csize} * 512);
        fs->free_clst = static_cast<DWORD>(used >= clusters ? 0 : clusters - used);
    }
    return fs->free_clst;
}

void charge_clusters(FATFS* fs, int64_t clusters) {
    // With no count yet there is nothing to adjust, because the later count sees the folder as it
    // is by then.
    if(fs->free_clst == 0xFFFFFFFF || clusters == 0)
        return;
    // Signed arithmetic lets an overdraft show as negative, so the result can be held between 0
    // and the volume's total.
    const int64_t left = static_cast<int64_t>(fs->free_clst) - clusters;
    const int64_t total = static_cast<int64_t>(fs->n_fatent) - 2;
    fs->free_clst = static_cast<DWORD>(left < 0 ? 0 : left > total ? total : left);
}

FRESULT ensure_mounted(int vol, FATFS** out) {
    if(vol < 0 || vol >= FF_VOLUMES)
        return FR_INVALID_DRIVE;
    FATFS* fs = registered[vol];
    if(fs == nullptr)
        return FR_NOT_ENABLED;
    // Checked even when mounted. Losing the disk unmounts the volume, so the first call after it
    // returns mounts afresh from the record.
    if(!disk_ready()) {
        fs->fs_type = 0;
        return FR_NOT_READY;
    }
    if(fs->fs_type == 0) {
        VolumeRecord record;
        if(!read_volume_record(vol, &record) || record.no_filesystem)
            return FR_NO_FILESYSTEM;
        std::error_code ec;
        // A name before :: is looked up among namespaces and types only, so the local pointer fs
        // does not hide the namespace alias.
        fs::create_directories(volume_folder(vol), ec);
        fs->pdrv = 0;
        fs->vol = static_cast<BYTE>(vol);
        fs->sectors = record.sectors;
        volume_geometry(record.sectors, record.fs_type, &fs->csize, &fs->n_fatent);
        fs->free_clst = 0xFFFFFFFF;
        // Each mount gets the next number, so consecutive mounts can be told apart by id.
        fs->id = ++mount_counter;
        fs->fs_type = static_cast<BYTE>(record.fs_type);
    }
    *out = fs;
    return FR_OK;
}

} // namespace ff_host

namespace {

// The mounted volume a path names, and what follows its drive prefix.
FRESULT mounted_volume(const char* path, int* vol, const char** rest, FATFS** fs) {
    FRESULT res = ff_host::parse_drive(path, vol, rest);
    if(res != FR_OK)
        return res;
    return ff_host::ensure_mounted(*vol, fs);
}

} // namespace

extern "C" FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    int vol = 0;
    const char* rest = nullptr;
    FRESULT res = ff_host::parse_drive(path, &vol, &rest);
    if(res != FR_OK)
        return res;
    // The outgoing object is marked unmounted, since the volume no longer keeps it up to date.
    // Passing null for fs only unregisters.
    if(registered[vol] != nullptr)
        registered[vol]->fs_type = 0;
    registered[vol] = fs;
    if(fs == nullptr)
        return FR_OK;
    fs->fs_type = 0;
    // Any opt but 1 leaves the mount to the first call that needs the volume. With 1, a failed
    // mount still leaves the object registered, so later calls try again.
    if(opt != 1)
        return FR_OK;
    FATFS* mounted = nullptr;
    return ff_host::ensure_mounted(vol, &mounted);
}

extern "C" FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work) {
    if(pdrv != 0 || szt == nullptr || work == nullptr)
        return FR_INVALID_PARAMETER;
    if(!disk_ready())
        return FR_NOT_READY;
    DWORD total = 0;
    if(disk_ioctl(0, GET_SECTOR_COUNT, &total) != RES_OK || total == 0)
        return FR_DISK_ERR;
    uint64_t sizes[FF_VOLUMES] = {};
    uint64_t used = 0;
    for(int i = 0; i < FF_VOLUMES; i++) {
        // Values up to 100 are percentages, larger ones are sectors. On a disk of 1000000 sectors,
        // {50, 600000} gives 500000 and then 600000 cut to the 500000 left. The widening cast
        // keeps the product from overflowing a DWORD.
        uint64_t n = szt[i] <= 100 ? static_cast<uint64_t>(total) * szt[i] / 100 : szt[i];
        if(used + n > total)
            n = total - used;
        sizes[i] = n;
        used += n;
    }
    if(sizes[0] == 0)
        return FR_MKFS_ABORTED;
    {
        std::ofstream out(drive_path() + ".new", std::ios::trunc);
        for(uint64_t n : sizes)
            out << n << "\n";
    }
    std::rename((drive_path() + ".new").c_str(), drive_path().c_str());
    // A new table leaves no filesystem on either partition.
    for(int i = 0; i < FF_VOLUMES; i++) {
        // Without a record a mount returns FR_NO_FILESYSTEM until f_mkfs writes a new one; the
        // volume folders themselves are not emptied here.
        ff_host::remove_volume_record(i);
        if(registered[i] != nullptr)
            registered[i]->fs_type = 0;
    }
    return FR_OK;
}

extern "C" FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    int vol = 0;
    const char* rest = nullptr;
    FRESULT res = ff_host::parse_drive(path, &vol, &rest);
    if(res != FR_OK)
        return res;
    if(work == nullptr || len < FF_MAX_SS)
        return FR_NOT_ENOUGH_CORE;
    if(!disk_ready())
        return FR_NOT_READY;
    uint64_t sizes[FF_VOLUMES] = {};
    // The size comes from the partition table, so f_fdisk or the factory layout has to come first,
    // and a partition of zero sectors cannot be formatted.
    if(!read_partitions(sizes) || sizes[vol] == 0)
        return FR_MKFS_ABORTED;
    uint64_t sectors = sizes[vol];

    bool fat = opt & FM_FAT, fat32 = opt & FM_FAT32, exfat = opt & FM_EXFAT;
    int type = 0;
    // When FAT types are allowed too, exFAT wins only from the threshold up. With all three
    // allowed, 0x80000 sectors become FAT16 and 0x1000000 become FAT32. FM_FAT alone is refused
    // from fat16_limit on.
    if(exfat && ((!fat && !fat32) || sectors >= exfat_threshold)) {
        type = FS_EXFAT;
    } else if(fat && sectors < fat16_limit) {
        type = sectors < fat12_limit ? FS_FAT12 : FS_FAT16;
    } else if(fat32) {
        type = FS_FAT32;
    } else {
        return FR_MKFS_ABORTED;
    }
    (void)au;

    // Unmounting makes the next call pick up the new geometry and drop the old free count.
    if(registered[vol] != nullptr)
        registered[vol]->fs_type = 0;
    empty_folder(ff_host::volume_folder(vol));
    // A fresh record has an empty label and a cleared no_filesystem flag, so formatting also ends
    // an injected failure.
    ff_host::VolumeRecord record;
    record.sectors = sectors;
    record.fs_type = type;
    ff_host::write_volume_record(vol, record);
    return FR_OK;
}

extern "C" FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    int vol = 0;
    const char* rest = nullptr;
    FATFS* fs = nullptr;
    FRESULT res = mounted_volume(path, &vol, &rest, &fs);
    if(res != FR_OK)
        return res;
    fs->free_clst = 0xFFFFFFFF; // counted again from the folder
    const uint64_t free = ff_host::free_clusters(fs);
    if(nclst != nullptr)
        *nclst = static_cast<DWORD>(free);
    if(fatfs != nullptr)
        *fatfs = fs;
    return FR_OK;
}

extern "C" FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    int vol = 0;
    const char* rest = nullptr;
    FATFS* fs = nullptr;
    FRESULT res = mounted_volume(path, &vol, &rest, &fs);
    if(res != FR_OK)
        return res;
    ff_host::VolumeRecord record;
    if(!ff_host::read_volume_record(vol, &record))
        return FR_NO_FILESYSTEM;
    if(label != nullptr)
        std::strcpy(label, record.label.c_str()); // at most 11 characters
    // The serial differs between volumes only by the volume number in its low bits: volume 1 gives
    // 0x4F524C01.
    if(vsn != nullptr)
        *vsn = 0x4F524C00u | static_cast<DWORD>(vol);
    return FR_OK;
}

// The drive prefix travels in the label: "1:DATA" names volume 1 "DATA", and "1:" alone clears its
// label. Without a prefix, volume 0 is meant.
extern "C" FRESULT f_setlabel(const TCHAR* label) {
    int vol = 0;
    const char* rest = nullptr;
    FATFS* fs = nullptr;
    FRESULT res = mounted_volume(label, &vol, &rest, &fs);
    if(res != FR_OK)
        return res;
    ff_host::VolumeRecord record;
    if(!ff_host::read_volume_record(vol, &record))
        return FR_NO_FILESYSTEM;
    std::string text = rest;
    // Trailing spaces go before the length check, so they do not count toward the limit of 11,
    // which is in bytes.
    while(!text.empty() && text.back() == ' ')
        text.pop_back();
    if(text.size() > 11)
        return FR_INVALID_NAME;
    for(unsigned char c : text) {
        if(!label_char_ok(c, record.fs_type))
            return FR_INVALID_NAME;
    }
    // FAT keeps labels in upper case; exFAT keeps them as written.
    if(record.fs_type != FS_EXFAT) {
        for(char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    record.label = text;
    ff_host::write_volume_record(vol, record);
    return FR_OK;
}
