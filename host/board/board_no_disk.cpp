// The launcher only lays out the folders of a factory-new eMMC; it has no
// block device. The FatFs stand-in's disk calls, which its format helper
// links in, find no disk here.
#include "diskio.h"

extern "C" DSTATUS disk_initialize(BYTE) {
    return STA_NOINIT | STA_NODISK;
}

extern "C" DSTATUS disk_status(BYTE) {
    return STA_NOINIT | STA_NODISK;
}

extern "C" DRESULT disk_read(BYTE, BYTE*, DWORD, UINT) {
    return RES_NOTRDY;
}

extern "C" DRESULT disk_write(BYTE, const BYTE*, DWORD, UINT) {
    return RES_NOTRDY;
}

extern "C" DRESULT disk_ioctl(BYTE, BYTE, void*) {
    return RES_NOTRDY;
}
