// A storage service over a card and volumes in a test folder of its own.
#pragma once

#include "storage/storage.h"

#include <cstdint>
#include <functional>
#include <string>

namespace storage_test {

struct Card {
    bool present = true;
    uint32_t sectors = 1000000;
};

/** The simulated card; change it before the service starts. */
Card& card();

/** A fresh board folder for this process, with both volumes made (the
 *  card's sectors split as the firmware partitions it) unless told not to. */
std::string prepare_board(bool make_volumes = true, uint32_t bkp_sectors = 0x80000);

/** Starts StorageSrv once per process (after prepare_board) and opens its
 *  record. */
Storage* start_service();

/** prepare_board with both volumes, then start_service: the board a test
 *  of a service over storage starts from. */
Storage* start_on_fresh_board();

/** Host path of a file on a volume ("/ext/a" -> <board>/emmc/vol1/a). */
std::string host_path(const std::string& path);

/** Writes a file on a volume behind the service's back (folders made as
 *  needed), as a file edited elsewhere would be. */
void write_file(const std::string& path, const std::string& content);

/** The content of a file on a volume; empty when there is none. */
std::string read_file(const std::string& path);

/** Runs body in a MivoThread with the given application id. */
int32_t run_as(const char* appid, std::function<int32_t()> body);

} // namespace storage_test
