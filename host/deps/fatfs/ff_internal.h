// Shared pieces of the host FatFs stand-in.
#pragma once

#include "ff.h"

#include <string>
#include <vector>

namespace ff_host {

struct VolumeRecord {
    uint64_t sectors = 0;
    int fs_type = 0;
    std::string label;
    bool no_filesystem = false;
};

std::string root();
std::string volume_folder(int vol);
bool read_volume_record(int vol, VolumeRecord* out);
void write_volume_record(int vol, const VolumeRecord& record);
void remove_volume_record(int vol);

/** Mounts the registered volume when it is not mounted yet (as FatFs does
 *  on every call) and checks the disk. */
FRESULT ensure_mounted(int vol, FATFS** fs);
/** Free clusters of a mounted volume: counted from its folder at the first
 *  need after a mount (and at every f_getfree), then kept by every change
 *  made through the stand-in. Changes made behind its back count from the
 *  next f_getfree or mount. */
uint64_t free_clusters(FATFS* fs);
/** Clusters a file of this size takes on the volume. */
uint64_t clusters_of(const FATFS* fs, uint64_t size);
/** Books clusters taken (positive) or given back (negative). */
void charge_clusters(FATFS* fs, int64_t clusters);

/** Allocation figures of a volume of this size and type. */
void volume_geometry(uint64_t sectors, int fs_type, WORD* csize, DWORD* n_fatent);

struct Resolved {
    int vol = 0;
    bool is_root = false; // no component after the drive
    bool exists = false;
    bool is_dir = false;
    std::string host;   // host path (the existing entry's own case, or the new name)
    std::string parent; // host path of the folder holding it
    std::string name;   // last component as written, cleaned by FatFs's rules
};

/** Splits a drive prefix off ("N:", drive 0 when absent). */
FRESULT parse_drive(const char* path, int* vol, const char** rest);
/** Resolves a path inside its volume folder. FR_NO_PATH when a folder on
 *  the way is missing; the last component may be missing. */
FRESULT resolve(const char* path, Resolved* out);

struct Entry {
    std::string name;
    bool is_dir;
};
/** Directory entries as FatFs lists them: no ".", "..", links or special files. */
std::vector<Entry> list_folder(const std::string& host_folder);
bool names_equal(const std::string& a, const std::string& b);

} // namespace ff_host
