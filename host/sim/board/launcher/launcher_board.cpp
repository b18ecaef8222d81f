#include "launcher_board.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "host_fatfs.h"
#include "mcu_board.h"
#include "mcu_sdmmc.h"

namespace fs = std::filesystem;

namespace {

// The external volume of a new card holds the factory's assets.
bool launcher_board_copy_factory_assets(const LauncherOptions& options, const fs::path& volume,
                                        LauncherConsole* console) {
    if(options.factory_assets.empty())
        return true;
    std::error_code error;
    if(!fs::is_directory(options.factory_assets, error)) {
        launcher_console_say(console, "no factory assets in " + options.factory_assets +
                                          " (build the orlume_assets target)");
        return true; // a board without them still starts
    }
    fs::copy(options.factory_assets, volume,
             fs::copy_options::recursive | fs::copy_options::skip_existing, error);
    if(error) {
        launcher_console_say(console, "cannot copy the factory assets into " + volume.string() +
                                          ": " + error.message());
        return false;
    }
    return true;
}

} // namespace

bool launcher_board_prepare(const LauncherOptions& options, LauncherConsole* console) {
    std::error_code error;
    fs::create_directories(options.board_dir, error);
    if(error) {
        launcher_console_say(console, "cannot create the board folder " + options.board_dir);
        return false;
    }
    const fs::path board = options.board_dir;
    const fs::path chip = board / "chip.bin";
    const fs::path backup = board / "backup.bin";
    const fs::path emmc = board / "emmc"; // the volumes' folders
    const fs::path card_image = board / "emmc.img";
    if(options.fresh) {
        fs::remove(chip, error);
        fs::remove(backup, error);
        fs::remove(board / "hwkey.bin", error); // a new chip has a key of its own
        fs::remove_all(emmc, error);
        fs::remove(card_image, error);
    }
    if(!fs::exists(chip) || !fs::exists(backup)) {
        if(!mcu_board_create_fresh(options.board_dir.c_str(), options.uid)) {
            launcher_console_say(console, "cannot write the board files in " + options.board_dir);
            return false;
        }
        // A new board leaves the factory with its eMMC partitioned and
        // formatted; a card that already has a partition table is kept.
        const bool new_card = !fs::exists(emmc / "drive.txt");
        if(!host_fatfs_factory_format(emmc.c_str(), MCU_SD_CARD_DEFAULT_BLOCKS)) {
            launcher_console_say(console, "cannot format the eMMC in " + emmc.string());
            return false;
        }
        if(new_card && !launcher_board_copy_factory_assets(options, emmc / "vol1", console))
            return false;
        launcher_console_say(console, "fresh board in " + options.board_dir);
    }
    return true;
}

bool launcher_board_lock(const LauncherOptions& options, LauncherConsole* console) {
    std::error_code error;
    fs::create_directories(options.board_dir, error);
    const std::string path = (fs::path(options.board_dir) / "launcher.lock").string();
    // Kept open (and locked) for the launcher's life; programs it starts do
    // not inherit it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) {
        launcher_console_say(console, "cannot open " + path);
        return false;
    }
    if(::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[256] = {};
        const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
        std::string holder = got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
        while(!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        launcher_console_say(console,
                             "the board folder " + options.board_dir + " is in use by " +
                                 (holder.empty() ? std::string("another launcher") : holder));
        ::close(fd);
        return false;
    }
    const std::string holder = "the launcher with pid " + std::to_string(::getpid()) +
                               " (control socket " + options.control + ")\n";
    if(::ftruncate(fd, 0) != 0 || ::pwrite(fd, holder.data(), holder.size(), 0) < 0) {
        // The lock holds all the same; only the name of the holder is missing.
    }
    return true;
}
