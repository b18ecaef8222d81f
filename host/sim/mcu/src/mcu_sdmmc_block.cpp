/**
 * @file mcu_sdmmc_block.cpp
 * The card's blocks (an image file or memory), block transfers and the test calls that reach them.
 */
#include "mcu_sdmmc_i.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mcu_board.h"
#include "mcu_lock.h"

namespace mcu::sdmmc {

// Assigning a fresh Card sets fd back to -1, so a second call closes nothing. The command log and
// the blocks held in memory go with the old card.
void close_card(Card& c) {
    if(c.fd >= 0)
        ::close(c.fd);
    c = Card{};
}

// The previous card is gone even when opening fails; a failure leaves the slot empty.
bool open_card(Card& c, McuSdCardKind kind, const char* path, uint32_t blocks) {
    close_card(c);
    if(kind == McuSdCardNone)
        return true;
    // The most a standard-capacity CSD can state here: 4096 steps of 2048 blocks, or 4 GiB.
    if((kind == McuSdCardSdsc || kind == McuSdCardMmcLowCapacity) && blocks > 4096U * 2048U)
        blocks = 4096U * 2048U;
    c.kind = kind;
    c.blocks = blocks;
    // Must run before the file is sized, since it may round c.blocks.
    make_registers(c);
    if(path != nullptr) {
        const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if(fd < 0) {
            c = Card{};
            return false;
        }
        struct stat info {};
        const off_t size = static_cast<off_t>(c.blocks) * block_size;
        // The file is only ever extended, and the added part reads as zeros. A larger image keeps
        // its length, but blocks past c.blocks stay out of reach.
        if(::fstat(fd, &info) != 0 || (info.st_size < size && ::ftruncate(fd, size) != 0)) {
            ::close(fd);
            c = Card{};
            return false;
        }
        c.fd = fd;
        c.path = path;
    }
    return true;
}

void ensure_card(Controller& s) {
    if(s.card_ready)
        return;
    // Set before opening, so the default card is tried once per reset. Inserting or removing a
    // card sets it as well, which keeps the default from replacing that choice.
    s.card_ready = true;
    const char* dir = mcu_board_dir();
    if(dir != nullptr) {
        const std::string image = std::string(dir) + "/emmc.img";
        if(open_card(s.card, McuSdCardMmcHighCapacity, image.c_str(), MCU_SD_CARD_DEFAULT_BLOCKS))
            return;
    }
    // Reached without a board directory or when its image cannot be opened; the card then lives in
    // memory.
    open_card(s.card, McuSdCardMmcHighCapacity, nullptr, MCU_SD_CARD_DEFAULT_BLOCKS);
}

static bool read_block(Card& c, uint32_t block, uint8_t* out) {
    if(block >= c.blocks)
        return false;
    if(c.fd >= 0) {
        return ::pread(c.fd, out, block_size, static_cast<off_t>(block) * block_size) ==
               static_cast<ssize_t>(block_size);
    }
    // Looked up with find so that reading a block never written returns zeros without adding an
    // entry to the map.
    auto found = c.memory.find(block);
    if(found == c.memory.end()) {
        std::memset(out, 0, block_size);
    } else {
        std::memcpy(out, found->second.data(), block_size);
    }
    return true;
}

static bool write_block(Card& c, uint32_t block, const uint8_t* data) {
    if(block >= c.blocks)
        return false;
    if(c.fd >= 0) {
        return ::pwrite(c.fd, data, block_size, static_cast<off_t>(block) * block_size) ==
               static_cast<ssize_t>(block_size);
    }
    // Indexing creates the entry on the first write to a block.
    std::memcpy(c.memory[block].data(), data, block_size);
    return true;
}

static void block_read(Controller& s, uint32_t first, uint32_t count) {
    Card& c = s.card;
    if(!s.data_armed || s.data_to_card)
        return;
    if(take_fault(s, McuSdFaultDataStall))
        return;
    if(take_fault(s, McuSdFaultReadCrc)) {
        end_data(s, false);
        return;
    }
    // All blocks are collected before delivery, so a failed read leaves the DMA buffer and the
    // FIFO untouched.
    std::vector<uint8_t> data(static_cast<size_t>(count) * block_size);
    for(uint32_t i = 0; i < count; i++) {
        if(!read_block(c, first + i, &data[static_cast<size_t>(i) * block_size])) {
            raise(s, MCU_SDMMC_DTIMEOUT);
            s.data_armed = false;
            return;
        }
    }
    deliver(s, data.data(), data.size());
    end_data(s, true);
}

static void block_write(Controller& s, uint32_t first, uint32_t count) {
    Card& c = s.card;
    // Written data is taken only from the DMA buffer; without one, no blocks move and the phase
    // stays armed.
    if(!s.data_armed || !s.data_to_card || s.dma == nullptr)
        return;
    if(take_fault(s, McuSdFaultDataStall))
        return;
    if(take_fault(s, McuSdFaultWriteCrc)) {
        end_data(s, false);
        return;
    }
    const auto* data = static_cast<const uint8_t*>(s.dma);
    // Blocks ahead of a failing one remain written.
    for(uint32_t i = 0; i < count; i++) {
        if(!write_block(c, first + i, data + static_cast<size_t>(i) * block_size)) {
            raise(s, MCU_SDMMC_DTIMEOUT);
            s.data_armed = false;
            return;
        }
    }
    // Checked only once the data is stored, so a failed write does not use up the fault. The
    // transfer still ends normally; what changes is the later CMD13 polling.
    if(take_fault(s, McuSdFaultBusyAfterWrite))
        c.programming_polls = 0xFFFFFFFFU;
    end_data(s, true);
}

// Stopping and moving blocks.
std::optional<bool> block_card_command(Controller& s, uint8_t index, uint32_t arg,
                                       uint32_t response[4]) {
    Card& c = s.card;
    // High-capacity cards take block numbers and the others byte addresses, so block 3 is argument
    // 3 or 1536.
    const uint32_t address_units = high_capacity(c) ? 1 : block_size;
    switch(index) {
        case 12:
            // The state changes before the status is built, so the response already reports
            // Transfer.
            if(c.state == State::Sending || c.state == State::Receiving)
                c.state = State::Transfer;
            response[0] = card_status(c);
            return true;
        case 17:
        case 18:
        case 24:
        case 25: {
            if(c.state != State::Transfer)
                return false;
            const bool multi = index == 18 || index == 25;
            // A length of 4096 gives 8 blocks. The single-block commands ignore the length.
            const uint32_t count = multi ? s.data_length / block_size : 1;
            if(!high_capacity(c) && arg % block_size != 0) {
                c.latched_errors |= 1U << 30; // address error
                response[0] = card_status(c);
                return true;
            }
            const uint32_t first = arg / address_units;
            // Added in 64 bits, because 0xFFFFFFFF + 8 would wrap to 7 and pass the check.
            if(static_cast<uint64_t>(first) + count > c.blocks) {
                c.latched_errors |= status_out_of_range;
                response[0] = card_status(c);
                s.data_armed = false;
                raise(s, MCU_SDMMC_DTIMEOUT);
                return true;
            }
            // Built while the card is still in Transfer, so the response shows the state in which
            // the command arrived.
            response[0] = card_status(c);
            if(index == 17 || index == 18) {
                // A multi-block read stays in Sending until CMD12, while a single read is over at
                // once.
                c.state = multi ? State::Sending : State::Transfer;
                block_read(s, first, count);
            } else {
                // Receiving ends with CMD12, Programming with a CMD13 poll.
                c.state = multi ? State::Receiving : State::Programming;
                block_write(s, first, count);
            }
            return true;
        }
        default:
            return std::nullopt;
    }
}

} // namespace mcu::sdmmc

using namespace mcu::sdmmc;

// With no image path the board directory's image is used, and without a board directory the blocks
// live in memory.
bool mcu_sd_card_insert(McuSdCardKind kind, const char* image_path, uint32_t blocks) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    s.card_ready = true;
    std::string path;
    if(image_path != nullptr) {
        path = image_path;
    } else if(mcu_board_dir() != nullptr) {
        path = std::string(mcu_board_dir()) + "/emmc.img";
    }
    return open_card(s.card, kind, path.empty() ? nullptr : path.c_str(), blocks);
}

void mcu_sd_card_remove(void) {
    mcu::Guard guard(mcu::lock());
    sd().card_ready = true;
    close_card(sd().card);
}

McuSdCardKind mcu_sd_card_kind(void) {
    mcu::Guard guard(mcu::lock());
    ensure_card(sd());
    return sd().card.kind;
}

uint32_t mcu_sd_card_blocks(void) {
    mcu::Guard guard(mcu::lock());
    ensure_card(sd());
    return sd().card.blocks;
}

// Holds one fault at a time; a new call replaces the previous fault and its count.
void mcu_sd_card_set_fault(McuSdFault fault, uint32_t count) {
    mcu::Guard guard(mcu::lock());
    sd().fault = fault;
    sd().fault_count = count;
}

// Reaches the storage directly, whatever state the card is in, and neither triggers nor uses up an
// injected fault.
bool mcu_sd_card_read_block(uint32_t block, uint8_t data[512]) {
    mcu::Guard guard(mcu::lock());
    ensure_card(sd());
    return sd().card.kind != McuSdCardNone && read_block(sd().card, block, data);
}

bool mcu_sd_card_write_block(uint32_t block, const uint8_t data[512]) {
    mcu::Guard guard(mcu::lock());
    ensure_card(sd());
    return sd().card.kind != McuSdCardNone && write_block(sd().card, block, data);
}

// Returns the full log length even when max is smaller, so a caller can tell that the copy was cut
// short.
size_t mcu_sd_card_commands(uint8_t* commands, size_t max) {
    mcu::Guard guard(mcu::lock());
    const auto& log = sd().card.log;
    for(size_t i = 0; i < max && i < log.size(); i++)
        commands[i] = log[i];
    return log.size();
}

void mcu_sd_card_commands_clear(void) {
    mcu::Guard guard(mcu::lock());
    sd().card.log.clear();
}
