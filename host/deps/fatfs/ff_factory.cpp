// The eMMC as it leaves the factory. Kept apart from the rest of the
// stand-in so that a program laying out a board folder needs no disk.
#include "ff.h"
#include "host_fatfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

extern "C" bool host_fatfs_factory_format(const char* folder, unsigned long long sectors) {
    constexpr uint64_t bkp_sectors = 0x80000;
    if(sectors <= bkp_sectors)
        return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string table = std::string(folder) + "/drive.txt";
    if(fs::exists(table))
        return true;
    const uint64_t sizes[FF_VOLUMES] = {bkp_sectors, sectors - bkp_sectors};
    for(int vol = 0; vol < FF_VOLUMES; vol++) {
        const std::string base = std::string(folder) + "/vol" + std::to_string(vol);
        fs::remove_all(base, ec); // removes links themselves, never their targets
        fs::create_directories(base, ec);
        std::ofstream record(base + ".txt", std::ios::trunc);
        record << "sectors " << sizes[vol] << "\ntype " << FS_EXFAT << "\nnofs 0\nlabel \n";
    }
    std::ofstream(table + ".new", std::ios::trunc) << sizes[0] << "\n" << sizes[1] << "\n";
    std::rename((table + ".new").c_str(), table.c_str());
    return fs::exists(table);
}
