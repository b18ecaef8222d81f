/*
 * Connects FatFs to the SD or eMMC block device. fatfs_init links the driver into a small table
 * and hands back a path prefix; FatFs then calls the disk_* functions with a drive number, which
 * look up the table entry and pass the call on with its lun. The sd_* functions behind them turn
 * block device results into FatFs codes. Linking must come first, since a number with no linked
 * drive is answered with an error.
 */
#include "fatfs.h"

#include "core/check.h"
#include "mivo_hal_sdmmc.h"

namespace {

// The storage medium links the card once per volume; FatFs reaches both
// volumes on drive 0 through the volume map.
constexpr unsigned drives_max = 2;
// Limit for one whole read or write call, however many sectors it covers.
constexpr uint32_t transfer_timeout_ms = 10000;

struct Drive {
    const Diskio_drvTypeDef* driver;
    uint8_t lun;
};

Drive drives[drives_max];
unsigned drive_count = 0;

DSTATUS sd_initialize(BYTE) {
    // Bring-up belongs to the storage medium; FatFs only asks.
    return 0;
}

DSTATUS sd_status(BYTE) {
    // Asked afresh on each call, so a lost card shows up as STA_NOINIT without any state kept
    // here.
    return mivo_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT sd_read(BYTE, BYTE* buffer, DWORD sector, UINT count) {
    // The block device copies through its own word buffer when this one is
    // not word aligned.
    return mivo_hal_sdmmc_read_blocks(reinterpret_cast<uint32_t*>(buffer), sector, count,
                                      transfer_timeout_ms)
               ? RES_OK
               : RES_ERROR;
}

DRESULT sd_write(BYTE, const BYTE* buffer, DWORD sector, UINT count) {
    return mivo_hal_sdmmc_write_blocks(reinterpret_cast<const uint32_t*>(buffer), sector, count,
                                       transfer_timeout_ms)
               ? RES_OK
               : RES_ERROR;
}

DRESULT sd_ioctl(BYTE, BYTE command, void* buffer) {
    if(!mivo_hal_sd_alive())
        return RES_NOTRDY;
    MivoHalSdInfo info{};
    mivo_hal_sdmmc_get_card_info(&info);
    switch(command) {
        // This driver buffers nothing itself, so a sync has no work to do; it still fails above
        // when the card is not alive.
        case CTRL_SYNC:
            return RES_OK;
        case GET_SECTOR_COUNT:
            *static_cast<DWORD*>(buffer) = info.logical_block_count;
            return RES_OK;
        case GET_SECTOR_SIZE:
            *static_cast<WORD*>(buffer) = static_cast<WORD>(info.logical_block_size);
            return RES_OK;
        case GET_BLOCK_SIZE:
            // The erase block is given as the value of the block size in sectors.
            *static_cast<DWORD*>(buffer) = info.logical_block_size;
            return RES_OK;
        default:
            return RES_PARERR;
    }
}

const Drive* drive_at(BYTE pdrv) {
    // The bound is the linked count, not drives_max: a slot never linked has a null driver, which
    // the callers would dereference.
    return pdrv < drive_count ? &drives[pdrv] : nullptr;
}

} // namespace

const PARTITION VolToPart[2] = {{0, 1}, {0, 2}};

const Diskio_drvTypeDef sd_fatfs_driver = {sd_initialize, sd_status, sd_read, sd_write, sd_ioctl};

bool fatfs_init(char* path, uint8_t lun) {
    mivo_check(path != nullptr);
    if(drive_count >= drives_max)
        return false;
    drives[drive_count] = Drive{&sd_fatfs_driver, lun};
    // The digit is the slot index: the first call writes "0:/", the second "1:/", and a third has
    // already returned false.
    path[0] = static_cast<char>('0' + drive_count);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    drive_count++;
    return true;
}

void fatfs_deinit(void) {
    drive_count = 0;
}

// FatFs's disk interface, dispatched to the linked drivers.

DSTATUS disk_initialize(BYTE pdrv) {
    const Drive* drive = drive_at(pdrv);
    return drive != nullptr ? drive->driver->disk_initialize(drive->lun) : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv) {
    const Drive* drive = drive_at(pdrv);
    return drive != nullptr ? drive->driver->disk_status(drive->lun) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buffer, DWORD sector, UINT count) {
    const Drive* drive = drive_at(pdrv);
    if(drive == nullptr || buffer == nullptr)
        return RES_PARERR;
    return drive->driver->disk_read(drive->lun, buffer, sector, count);
}

DRESULT disk_write(BYTE pdrv, const BYTE* buffer, DWORD sector, UINT count) {
    const Drive* drive = drive_at(pdrv);
    if(drive == nullptr || buffer == nullptr)
        return RES_PARERR;
    return drive->driver->disk_write(drive->lun, buffer, sector, count);
}

DRESULT disk_ioctl(BYTE pdrv, BYTE command, void* buffer) {
    const Drive* drive = drive_at(pdrv);
    if(drive == nullptr)
        return RES_PARERR;
    // Only a sync may come without a buffer; sd_ioctl writes its answer through the pointer for
    // the other commands it knows.
    if(buffer == nullptr && command != CTRL_SYNC)
        return RES_PARERR;
    return drive->driver->disk_ioctl(drive->lun, command, buffer);
}
