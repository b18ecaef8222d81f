/*
 * Makes sure the board folder exists and holds a board, reporting progress and failures on the
 * console. A fresh start first deletes the old files, then the presence of the chip and backup
 * files decides whether a new board is built and its eMMC formatted. When both are there, the call
 * succeeds without a message.
 */
#include "launcher_board.h"

#include <filesystem>

#include "host_fatfs.h"
#include "mcu_board.h"
#include "mcu_sdmmc.h"

namespace fs = std::filesystem;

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
        // Removing something that does not exist is not an error here, so a fresh start also works
        // on an empty folder.
        fs::remove(chip, error);
        fs::remove(backup, error);
        fs::remove_all(emmc, error);
        fs::remove(card_image, error);
    }
    // One missing file is enough to run the creation again. The eMMC folder plays no part in this
    // test.
    if(!fs::exists(chip) || !fs::exists(backup)) {
        if(!mcu_board_create_fresh(options.board_dir.c_str(), options.uid)) {
            launcher_console_say(console, "cannot write the board files in " + options.board_dir);
            return false;
        }
        // A new board leaves the factory with its eMMC partitioned and
        // formatted; a card that already has a partition table is kept.
        if(!host_fatfs_factory_format(emmc.c_str(), MCU_SD_CARD_DEFAULT_BLOCKS)) {
            launcher_console_say(console, "cannot format the eMMC in " + emmc.string());
            return false;
        }
        launcher_console_say(console, "fresh board in " + options.board_dir);
    }
    return true;
}
