/*
 * Provides the simulated SRAM as one anonymous mapping, made on first use, and gives out
 * range-checked pointers into it. An image at the start of that memory can be recorded: it is
 * saved in the board directory, if there is one, and its size and CRC-32 are printed to stderr.
 * The checksum is printed even when saving fails.
 */
#include "mcu_sram.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "mcu_board.h"

namespace {

uint8_t* sram_block() {
    // Untouched pages cost nothing; most runs never use the block.
    static uint8_t* block = [] {
        void* mapped = ::mmap(nullptr, MCU_SRAM_BYTES, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The result is kept either way, so a failed mapping is not retried and later calls also
        // get null.
        return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
    }();
    return block;
}

// The board's own check value, so the report needs no library.
uint32_t crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFU;
    for(size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for(int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

bool write_all(const std::string& path, const uint8_t* data, size_t length) {
    // Written under a temporary name and renamed at the end, so a failed write leaves an earlier
    // image in place.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if(fd < 0)
        return false;
    size_t done = 0;
    while(done < length) {
        // A write may take fewer bytes than asked, so the loop continues from where it stopped.
        const ssize_t put = ::write(fd, data + done, length - done);
        if(put <= 0)
            break;
        done += static_cast<size_t>(put);
    }
    const bool ok = done == length && ::close(fd) == 0;
    if(!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace

uint8_t* mcu_sram_at(uint32_t address, size_t length) {
    if(address < MCU_SRAM_BASE)
        return nullptr;
    const size_t offset = address - MCU_SRAM_BASE;
    // Comparing length with the room left avoids a sum that could overflow. An offset equal to the
    // size passes only with length 0.
    if(offset > MCU_SRAM_BYTES || length > MCU_SRAM_BYTES - offset)
        return nullptr;
    uint8_t* block = sram_block();
    return block == nullptr ? nullptr : block + offset;
}

void mcu_sram_record_image(size_t length) {
    // No model lock: the caller has interrupts off, and nothing here is
    // shared with the other models.
    const uint8_t* image = mcu_sram_at(MCU_SRAM_BASE, length);
    if(image == nullptr) {
        std::fprintf(stderr, "mcu: SRAM image of %zu bytes does not fit\n", length);
        return;
    }
    const char* dir = mcu_board_dir();
    if(dir != nullptr && !write_all(std::string(dir) + "/" + MCU_SRAM_IMAGE_FILE, image, length)) {
        std::fprintf(stderr, "mcu: cannot keep the SRAM image in %s\n", dir);
    }
    std::fprintf(stderr, "mcu: SRAM image of %zu bytes, CRC-32 %08X\n", length,
                 static_cast<unsigned>(crc32(image, length)));
    std::fflush(stderr);
}
