/*
 * Gives storage tests a simulated card, a folder on the host that stands for its volumes, and one
 * running storage service. The card description, the board folder and the service handle are
 * shared by the helpers and by the C functions at the end, which answer the hardware and disk
 * calls from the card description. A test adjusts the card, prepares the board, then starts the
 * service; the path and file helpers need the board folder set by then.
 */
#include "storage_test_env.h"

#include "core/record.h"
#include "core/thread.h"
#include "diskio.h"
#include "ff.h"
#include "host_fatfs.h"
#include "mivo_core_test.h"
#include "mivo_hal_sdmmc.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace storage_test {

namespace {
Card the_card;
std::string board;
Storage* service;
} // namespace

Card& card() {
    return the_card;
}

std::string prepare_board(bool make_volumes, uint32_t bkp_sectors) {
    // The process id keeps test processes that run at the same time apart; the removal below
    // clears what an earlier process with the same id left.
    board = testing::TempDir() + "storage_" + std::to_string(getpid());
    fs::remove_all(board);
    host_fatfs_set_root((board + "/emmc").c_str());
    if(make_volumes) {
        BYTE work[FF_MAX_SS];
        // The two partitions fill the card: by default 524288 and 1000000 - 524288 = 475712
        // sectors. The subtraction is unsigned, so bkp_sectors must not exceed the card's size.
        DWORD sizes[4] = {bkp_sectors, the_card.sectors - bkp_sectors, 0, 0};
        EXPECT_EQ(f_fdisk(0, sizes, work), FR_OK);
        EXPECT_EQ(f_mkfs("0:", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
        EXPECT_EQ(f_mkfs("1:", FM_EXFAT, 0, work, sizeof(work)), FR_OK);
    }
    return board;
}

Storage* start_service() {
    static std::once_flag once;
    // Later calls only return the stored handle, so a board prepared after the first call does not
    // start the service again.
    std::call_once(once, [] {
        mivo_test::core_start();
        MivoThread* thread = mivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        mivo_thread_set_appid(thread, "storage");
        mivo_thread_start(thread);
        service = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    });
    return service;
}

Storage* start_on_fresh_board() {
    prepare_board();
    return start_service();
}

std::string host_path(const std::string& path) {
    // The first four characters name the volume, and a name other than /bkp maps to vol1. A path
    // shorter than that makes substr throw.
    std::string volume = path.compare(0, 4, "/bkp") == 0 ? "vol0" : "vol1";
    return board + "/emmc/" + volume + path.substr(4);
}

void write_file(const std::string& path, const std::string& content) {
    const std::string host = host_path(path);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(host_path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int32_t run_as(const char* appid, std::function<int32_t()> body) {
    struct Ctx {
        // Lives on this stack frame while the thread uses it by pointer; the join below must come
        // before the return.
        std::function<int32_t()> body;
    } ctx{std::move(body)};
    MivoThread* thread = mivo_thread_alloc_ex(
        "StorageTest", 16384, [](void* c) { return static_cast<Ctx*>(c)->body(); }, &ctx);
    mivo_thread_set_appid(thread, appid);
    mivo_thread_start(thread);
    mivo_thread_join(thread);
    // Read before the free, which ends the thread object's life.
    int32_t result = mivo_thread_get_return_code(thread);
    mivo_thread_free(thread);
    return result;
}

} // namespace storage_test

// The card under the service: present or not, with the test's size.
extern "C" bool mivo_hal_sdmmc_init_card(void) {
    return storage_test::card().present;
}
extern "C" void mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info) {
    std::memset(info, 0, sizeof(*info));
    info->logical_block_count = storage_test::card().sectors;
    info->logical_block_size = 512;
    info->manufacturer_id = 0x15;
    // The length of 3 takes in the terminating zero, as does the 6 for the product name below.
    std::memcpy(info->oem_id, "OL", 3);
    std::memcpy(info->product_name, "ORLMC", 6);
    info->manufacturing_year = 2026;
}
extern "C" bool fatfs_init(char* path, uint8_t lun) {
    // Gives "1:/" for lun 1, so the buffer needs four bytes, and a lun above 9 would not yield a
    // digit.
    path[0] = static_cast<char>('0' + lun);
    std::strcpy(path + 1, ":/");
    return true;
}
extern "C" DSTATUS disk_initialize(BYTE) {
    return storage_test::card().present ? 0 : STA_NOINIT;
}
extern "C" DSTATUS disk_status(BYTE) {
    return storage_test::card().present ? 0 : STA_NOINIT;
}
extern "C" DRESULT disk_read(BYTE, BYTE*, DWORD, UINT) {
    // Succeeds without filling the buffer: no sector data is kept here.
    return RES_OK;
}
extern "C" DRESULT disk_write(BYTE, const BYTE*, DWORD, UINT) {
    return RES_OK;
}
extern "C" DRESULT disk_ioctl(BYTE, BYTE cmd, void* buff) {
    if(!storage_test::card().present)
        return RES_NOTRDY;
    // The sector count is the only query answered; other commands get a parameter error.
    if(cmd != GET_SECTOR_COUNT)
        return RES_PARERR;
    *static_cast<DWORD*>(buff) = storage_test::card().sectors;
    return RES_OK;
}
