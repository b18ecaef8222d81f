/*
 * Emulates an SD/eMMC host controller and the card behind it, with blocks held in an image file or
 * in memory. A transfer is armed first by the data setup call; the command then runs the card's
 * state machine and moves all its data before returning. Outcomes collect as sticky status flags,
 * which pend the SDMMC1 interrupt when the mask enables them. Controller, card and injected faults
 * share one state object, and the public calls that touch it take the global lock, except the one
 * handing out the configuration pointer.
 */
#include "mcu_sdmmc.h"

#include <array>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "mcu_board.h"
#include "mcu_lock.h"
#include "mcu_nvic.h"

namespace {

constexpr uint32_t block_size = 512;

// Card status bits of an R1 response.
constexpr uint32_t status_out_of_range = 1U << 31;
constexpr uint32_t status_illegal_command = 1U << 22;
constexpr uint32_t status_ready_for_data = 1U << 8;
constexpr uint32_t status_switch_error = 1U << 7;
constexpr uint32_t status_app_cmd = 1U << 5;

// The numbers matter: card_status shifts them into bits 9 and up of the R1 response, so Transfer
// (4) shows as 0x800.
enum class State : uint32_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Standby = 3,
    Transfer = 4,
    Sending = 5,
    Receiving = 6,
    Programming = 7,
};

// Byte offsets into Card::ext_csd. ExtSecCount is the first of four bytes, lowest byte first.
enum ExtCsd : unsigned {
    ExtBusWidth = 183,
    ExtHsTiming = 185,
    ExtPowerClass = 187,
    ExtDeviceType = 196,
    ExtPowerClass52 = 202,
    ExtPowerClass26 = 203,
    ExtSecCount = 212,
    ExtPowerClassDdr52 = 239,
};

// Everything that belongs to the inserted card, including its protocol state and command log.
// Assigning a fresh Card empties the slot but does not close fd, so close_card has to run first
// once fd is held.
struct Card {
    McuSdCardKind kind = McuSdCardNone;
    uint32_t blocks = 0;
    std::string path;
    int fd = -1;
    // Used only while fd is negative. It holds just the blocks that were written; the others read
    // as zeros.
    std::unordered_map<uint32_t, std::array<uint8_t, block_size>> memory;
    State state = State::Idle;
    uint16_t rca = 0;
    // Set by command 55 and consumed by the next command, whatever that is.
    bool app_cmd = false;
    int power_up_polls = 0;
    bool selected_v2 = false;
    // Error bits waiting for the next card_status call, which reports them once and drops them.
    uint32_t latched_errors = 0;
    bool switch_error = false;
    std::array<uint8_t, 512> ext_csd{};
    std::array<uint32_t, 4> cid{};
    std::array<uint32_t, 4> csd{};
    // Only the value 0xFFFFFFFF has an effect: it keeps command 13 from ending the Programming
    // state.
    uint32_t programming_polls = 0;
    bool multi = false;
    // One byte per command received, with 0x40 added for application commands.
    std::vector<uint8_t> log;
};

// Host side state. The helpers below take it without locking, so their callers must already hold
// mcu::lock().
struct Controller {
    McuSdmmcConfig config{};
    uint32_t status = 0;
    uint32_t mask = 0;
    uint32_t data_length = 0;
    bool data_to_card = false;
    // Borrowed from the caller of the data setup and used later, during the command, so the buffer
    // must stay alive until then. Null sends read data to the FIFO.
    void* dma = nullptr;
    bool data_armed = false;
    std::deque<uint32_t> fifo;
    McuSdFault fault = McuSdFaultNone;
    // Uses left before the fault switches itself off; zero means it stays until it is changed.
    uint32_t fault_count = 0;
    Card card;
    bool card_ready = false; // the default card was put in
};

// Allocated once and not freed, so references and the configuration pointer stay valid until the
// process ends.
Controller& sd() {
    static auto* state = new Controller;
    return *state;
}

// Writes value into bits msb..lsb of a 128 bit register whose word 0 holds the highest bits. For
// 127..120 the word is 3 - 127 / 32 = 0, so 0x9B gives words[0] = 0x9B000000. Bits outside the
// range keep their value.
void set_bits(std::array<uint32_t, 4>& words, unsigned msb, unsigned lsb, uint32_t value) {
    for (unsigned bit = lsb; bit <= msb; bit++) {
        const unsigned word = 3 - bit / 32;
        const uint32_t mask = 1U << (bit % 32);
        if (value & (1U << (bit - lsb))) {
            words[word] |= mask;
        } else {
            words[word] &= ~mask;
        }
    }
}

bool high_capacity(const Card& c) {
    return c.kind == McuSdCardMmcHighCapacity || c.kind == McuSdCardSdhc;
}

bool is_mmc(const Card& c) {
    return c.kind == McuSdCardMmcHighCapacity || c.kind == McuSdCardMmcLowCapacity;
}

// Builds the identification and capacity registers from kind and blocks. It may also change
// blocks, because a register can only express certain sizes; the rest of the code then uses the
// adjusted count.
void make_registers(Card& c) {
    c.cid = {};
    set_bits(c.cid, 127, 120, 0x9B);             // manufacturer
    set_bits(c.cid, 119, 104, ('O' << 8) | 'R'); // OEM
    const char* name = is_mmc(c) ? "ORLMC" : "ORLSD";
    for (unsigned i = 0; i < 5; i++)
        set_bits(c.cid, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(name[i]));
    set_bits(c.cid, 63, 56, 0x12);       // revision 1.2
    set_bits(c.cid, 55, 24, 0x1234ABCD); // serial number
    set_bits(c.cid, 19, 12, 24);         // year 2024
    set_bits(c.cid, 11, 8, 6);           // June
    set_bits(c.cid, 0, 0, 1);

    c.csd = {};
    set_bits(c.csd, 0, 0, 1);
    if (c.kind == McuSdCardSdhc) {
        set_bits(c.csd, 127, 126, 1);
        set_bits(c.csd, 83, 80, 9);
        // The size field counts units of 1024 blocks, so a partial unit is dropped: 5000 blocks
        // become 4096, stored as 4 - 1 = 3.
        c.blocks = c.blocks / 1024 * 1024;
        set_bits(c.csd, 69, 48, c.blocks / 1024 - 1);
    } else if (c.kind == McuSdCardMmcHighCapacity) {
        set_bits(c.csd, 127, 126, 3);
        set_bits(c.csd, 83, 80, 9);
        // The largest size value tells the host to take the capacity from the sector count in
        // EXT_CSD instead.
        set_bits(c.csd, 73, 62, 0xFFF);
        set_bits(c.csd, 49, 47, 7);
    } else {
        // (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN bytes, with the
        // smallest block length that reaches the size.
        unsigned read_bl_len = 9;
        uint32_t unit = 512; // blocks per C_SIZE step at multiplier 7
        // The size field has 12 bits, so at most 4096 steps fit. With 4194304 blocks, 512 per step
        // would need 8192 steps; one round raises the block length to 10 and the unit to 1024,
        // which gives exactly 4096.
        while (c.blocks / unit > 4096 && read_bl_len < 11) {
            read_bl_len++;
            unit *= 2;
        }
        uint32_t steps = c.blocks / unit;
        if (steps > 4096)
            steps = 4096;
        // A card smaller than one step is rounded up: 100 blocks become 512. Larger sizes are
        // rounded down, so 1000 blocks also become 512.
        if (steps == 0)
            steps = 1;
        c.blocks = steps * unit;
        set_bits(c.csd, 127, 126, is_mmc(c) ? 2 : 0);
        set_bits(c.csd, 83, 80, read_bl_len);
        set_bits(c.csd, 73, 62, steps - 1);
        set_bits(c.csd, 49, 47, 7);
    }

    c.ext_csd.fill(0);
    if (is_mmc(c)) {
        c.ext_csd[ExtDeviceType] = 0x07; // 26 MHz, 52 MHz, DDR 52 MHz
        c.ext_csd[ExtPowerClass26] = 0x21;
        c.ext_csd[ExtPowerClass52] = 0x32;
        c.ext_csd[ExtPowerClassDdr52] = 0x43;
        // A low capacity card reports zero here, leaving the host to use the size in the CSD.
        const uint32_t sectors = c.kind == McuSdCardMmcHighCapacity ? c.blocks : 0;
        for (unsigned i = 0; i < 4; i++)
            c.ext_csd[ExtSecCount + i] = static_cast<uint8_t>(sectors >> (8 * i));
    }
}

// Closes the image file, if there is one, and empties the slot. Blocks kept in memory and the
// command log are lost.
void close_card(Card& c) {
    if (c.fd >= 0)
        ::close(c.fd);
    c = Card{};
}

// Replaces the current card. On failure the slot is left empty, since the old card is already
// gone; the None kind just empties it and succeeds.
bool open_card(Card& c, McuSdCardKind kind, const char* path, uint32_t blocks) {
    close_card(c);
    if (kind == McuSdCardNone)
        return true;
    // 4096 steps of 2048 blocks, 4 GiB in all, is the most the byte addressed kinds can describe
    // in their CSD.
    if ((kind == McuSdCardSdsc || kind == McuSdCardMmcLowCapacity) && blocks > 4096U * 2048U)
        blocks = 4096U * 2048U;
    c.kind = kind;
    c.blocks = blocks;
    // Must come before the file is sized, because it may round blocks.
    make_registers(c);
    if (path != nullptr) {
        const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            c = Card{};
            return false;
        }
        struct stat info {};
        const off_t size = static_cast<off_t>(c.blocks) * block_size;
        // The file is only ever extended. A longer image keeps its tail, and existing contents
        // survive because it is opened without truncation.
        if (::fstat(fd, &info) != 0 || (info.st_size < size && ::ftruncate(fd, size) != 0)) {
            ::close(fd);
            c = Card{};
            return false;
        }
        c.fd = fd;
        c.path = path;
    }
    return true;
}

// Puts in the default card on first use. The flag is set before trying, so a card removed or
// inserted by hand is not replaced later. If the board's image cannot be opened, the card falls
// back to memory.
void ensure_card(Controller& s) {
    if (s.card_ready)
        return;
    s.card_ready = true;
    const char* dir = mcu_board_dir();
    if (dir != nullptr) {
        const std::string image = std::string(dir) + "/emmc.img";
        if (open_card(s.card, McuSdCardMmcHighCapacity, image.c_str(), MCU_SD_CARD_DEFAULT_BLOCKS))
            return;
    }
    open_card(s.card, McuSdCardMmcHighCapacity, nullptr, MCU_SD_CARD_DEFAULT_BLOCKS);
}

bool read_block(Card& c, uint32_t block, uint8_t* out) {
    if (block >= c.blocks)
        return false;
    if (c.fd >= 0) {
        // A short read counts as failure, so a block is delivered whole or not at all.
        return ::pread(c.fd, out, block_size, static_cast<off_t>(block) * block_size) ==
               static_cast<ssize_t>(block_size);
    }
    auto found = c.memory.find(block);
    if (found == c.memory.end()) {
        std::memset(out, 0, block_size);
    } else {
        std::memcpy(out, found->second.data(), block_size);
    }
    return true;
}

bool write_block(Card& c, uint32_t block, const uint8_t* data) {
    if (block >= c.blocks)
        return false;
    if (c.fd >= 0) {
        return ::pwrite(c.fd, data, block_size, static_cast<off_t>(block) * block_size) ==
               static_cast<ssize_t>(block_size);
    }
    // Indexing creates the entry on the first write to this block.
    std::memcpy(c.memory[block].data(), data, block_size);
    return true;
}

// Adds flags and pends the interrupt if any status bit is enabled, including one left from
// earlier. Flags stay set until they are cleared explicitly.
void raise(Controller& s, uint32_t flags) {
    s.status |= flags;
    if (s.status & s.mask)
        mcu_nvic_set_pending(MCU_IRQ_SDMMC1);
}

// Builds the R1 response from the state at the time of the call, so calling it before or after a
// state change matters. Transfer without errors gives 0x900, Standby 0x600. Reading clears the
// latched errors but not the switch error.
uint32_t card_status(Card& c) {
    uint32_t status = (static_cast<uint32_t>(c.state) << 9) | c.latched_errors;
    if (c.state == State::Transfer)
        status |= status_ready_for_data;
    if (c.switch_error)
        status |= status_switch_error;
    if (c.app_cmd)
        status |= status_app_cmd;
    c.latched_errors = 0;
    return status;
}

// Reports whether the given fault is active and uses up one count. With a count of 2 it hits twice
// and then turns off; with 0 it keeps hitting.
bool take_fault(Controller& s, McuSdFault fault) {
    if (s.fault != fault)
        return false;
    if (s.fault_count > 0 && --s.fault_count == 0)
        s.fault = McuSdFaultNone;
    return true;
}

// Bytes of a data phase towards the host: into the DMA buffer or the FIFO.
void deliver(Controller& s, const uint8_t* data, size_t size) {
    // Copies straight to DMA when a buffer is set. Otherwise bytes are packed into words lowest
    // first, so 02 05 80 00 becomes 0x00800502, and a short last word is padded with zeros.
    if (s.dma != nullptr) {
        std::memcpy(s.dma, data, size);
        return;
    }
    for (size_t i = 0; i < size; i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && i + b < size; b++)
            word |= static_cast<uint32_t>(data[i + b]) << (8 * b);
        s.fifo.push_back(word);
    }
}

// Disarms the transfer, so each data phase needs its own setup. The FIFO flag is raised along with
// the end flags when words are waiting.
void end_data(Controller& s, bool ok) {
    s.data_armed = false;
    if (ok) {
        raise(s, MCU_SDMMC_DATAEND | MCU_SDMMC_DBCKEND | (s.fifo.empty() ? 0 : MCU_SDMMC_RXFIFONE));
    } else {
        raise(s, MCU_SDMMC_DCRCFAIL);
    }
}

// Data phase for card registers, cut to the armed length. It does nothing unless a read was armed,
// so the command alone still gets its response.
void read_data(Controller& s, const uint8_t* data, size_t size) {
    if (!s.data_armed || s.data_to_card)
        return;
    // A stall raises no data flag and leaves the transfer armed, so the host sees a response but
    // no end of data.
    if (take_fault(s, McuSdFaultDataStall))
        return;
    if (take_fault(s, McuSdFaultReadCrc)) {
        end_data(s, false);
        return;
    }
    deliver(s, data, size < s.data_length ? size : s.data_length);
    end_data(s, true);
}

void block_read(Controller& s, uint32_t first, uint32_t count) {
    Card& c = s.card;
    if (!s.data_armed || s.data_to_card)
        return;
    if (take_fault(s, McuSdFaultDataStall))
        return;
    if (take_fault(s, McuSdFaultReadCrc)) {
        end_data(s, false);
        return;
    }
    // All blocks are collected before any is delivered, so a failed read hands nothing to the
    // host.
    std::vector<uint8_t> data(static_cast<size_t>(count) * block_size);
    for (uint32_t i = 0; i < count; i++) {
        if (!read_block(c, first + i, &data[static_cast<size_t>(i) * block_size])) {
            raise(s, MCU_SDMMC_DTIMEOUT);
            s.data_armed = false;
            return;
        }
    }
    deliver(s, data.data(), data.size());
    end_data(s, true);
}

// Takes its data from the DMA buffer only; the FIFO serves the direction towards the host. Blocks
// written before a failing one stay written.
void block_write(Controller& s, uint32_t first, uint32_t count) {
    Card& c = s.card;
    if (!s.data_armed || !s.data_to_card || s.dma == nullptr)
        return;
    if (take_fault(s, McuSdFaultDataStall))
        return;
    if (take_fault(s, McuSdFaultWriteCrc)) {
        end_data(s, false);
        return;
    }
    const auto* data = static_cast<const uint8_t*>(s.dma);
    for (uint32_t i = 0; i < count; i++) {
        if (!write_block(c, first + i, data + static_cast<size_t>(i) * block_size)) {
            raise(s, MCU_SDMMC_DTIMEOUT);
            s.data_armed = false;
            return;
        }
    }
    if (take_fault(s, McuSdFaultBusyAfterWrite))
        c.programming_polls = 0xFFFFFFFFU;
    end_data(s, true);
}

// The card's answer to one command; false when it does not respond.
bool card_command(Controller& s, uint8_t index, uint32_t arg, uint32_t response[4]) {
    Card& c = s.card;
    // Read and cleared at once, so the prefix covers exactly one command, even one that fails.
    const bool app = c.app_cmd;
    c.app_cmd = false;
    // Logged before the card decides whether to answer: command 17 is stored as 0x11, application
    // command 41 as 0x69.
    c.log.push_back(static_cast<uint8_t>(app ? (0x40 | index) : index));
    const bool mmc = is_mmc(c);
    // High capacity cards are addressed by block, the others by byte, so argument 1024 means block
    // 1024 or block 2.
    const uint32_t address_units = high_capacity(c) ? 1 : block_size;
    const bool addressed = (arg >> 16) == c.rca;

    if (app && !mmc) {
        switch (index) {
            case 41: { // SD_SEND_OP_COND
                if (c.state != State::Idle && c.state != State::Ready)
                    return false;
                uint32_t ocr = 0x00FF8000U;
                // The first poll answers without bit 31, meaning still powering up; the second
                // sets it and moves to Ready. Command 0 restarts the count.
                if (++c.power_up_polls >= 2) {
                    ocr |= 1U << 31;
                    // High capacity is announced only if the host said in its argument that it
                    // supports it.
                    if (c.kind == McuSdCardSdhc && (arg & (1U << 30)))
                        ocr |= 1U << 30;
                    c.state = State::Ready;
                }
                response[0] = ocr;
                return true;
            }
            case 6: // SET_BUS_WIDTH
                response[0] = card_status(c);
                return true;
            case 13: { // SD_STATUS
                response[0] = card_status(c);
                uint8_t status[64] = {};
                read_data(s, status, sizeof(status));
                return true;
            }
            case 51: { // SEND_SCR
                response[0] = card_status(c);
                const uint8_t scr[8] = {0x02, 0x05, 0x80, 0x00,
                                        0,    0,    0,    0}; // spec 2.0, 1 and 4 bit buses
                read_data(s, scr, sizeof(scr));
                return true;
            }
            default:
                // Other application commands are handled as the plain command of the same number.
                break;
        }
    }

    switch (index) {
        case 0:
            c.state = State::Idle;
            c.rca = 0;
            c.power_up_polls = 0;
            c.switch_error = false;
            c.programming_polls = 0;
            return true;
        case 1: { // SEND_OP_COND (eMMC)
            if (!mmc)
                return false;
            uint32_t ocr = c.kind == McuSdCardMmcHighCapacity ? 0x40FF8000U : 0x00FF8000U;
            // As with SD cards, the host has to poll twice: 0x40FF8000 and then 0xC0FF8000 for a
            // high capacity card.
            if (++c.power_up_polls >= 2) {
                ocr |= 1U << 31;
                c.state = State::Ready;
            }
            response[0] = ocr;
            return true;
        }
        case 2:
            if (c.state != State::Ready)
                return false;
            c.state = State::Ident;
            std::copy(c.cid.begin(), c.cid.end(), response);
            return true;
        case 3:
            if (c.state != State::Ident && c.state != State::Standby)
                return false;
            c.state = State::Standby;
            // The host assigns an eMMC address, while an SD card chooses its own and returns it in
            // the upper half of the response.
            if (mmc) {
                c.rca = static_cast<uint16_t>(arg >> 16);
                response[0] = card_status(c);
            } else {
                c.rca = 0xB368;
                response[0] = (static_cast<uint32_t>(c.rca) << 16) |
                              (static_cast<uint32_t>(State::Standby) << 9);
            }
            return true;
        case 6: // SWITCH (eMMC)
            if (!mmc || c.state != State::Transfer)
                return false;
            {
                // Argument 0x03B70200 splits into access 3 (write byte), index 0xB7 = 183 and
                // value 2, which is accepted as a bus width.
                const unsigned access = (arg >> 24) & 3;
                const unsigned byte = (arg >> 16) & 0xFF;
                const uint8_t value = static_cast<uint8_t>((arg >> 8) & 0xFF);
                bool ok = access == 3;
                if (byte == ExtBusWidth)
                    ok = ok && (value <= 2 || value == 5 || value == 6);
                else if (byte == ExtHsTiming)
                    ok = ok && value <= 1;
                else if (byte == ExtPowerClass)
                    ok = ok && value <= 15;
                else
                    ok = false;
                // A refused switch is still answered. The error bit shows in this and later status
                // responses until another switch succeeds or command 0 arrives.
                c.switch_error = !ok;
                if (ok)
                    c.ext_csd[byte] = value;
            }
            response[0] = card_status(c);
            return true;
        case 7:
            // Selecting another address deselects this card, which returns to Standby with an
            // all-zero response.
            if (!addressed) {
                if (c.state == State::Transfer)
                    c.state = State::Standby;
                return true;
            }
            if (c.state != State::Standby && c.state != State::Transfer)
                return false;
            // Taken before the state changes, so selecting from Standby still reports Standby.
            response[0] = card_status(c);
            c.state = State::Transfer;
            return true;
        case 8:
            // The same number means two things: eMMC sends its EXT_CSD as data, while SDHC echoes
            // the low 12 bits, so 0x1AA returns 0x1AA.
            if (mmc) {
                if (c.state != State::Transfer)
                    return false;
                response[0] = card_status(c);
                read_data(s, c.ext_csd.data(), c.ext_csd.size());
                return true;
            }
            if (c.kind != McuSdCardSdhc || c.state != State::Idle)
                return false; // version 1 cards stay silent
            response[0] = arg & 0xFFF;
            return true;
        case 9:
            // The CSD can only be read before the card is selected with command 7.
            if (!addressed || c.state != State::Standby)
                return false;
            std::copy(c.csd.begin(), c.csd.end(), response);
            return true;
        case 12:
            // Ends a multiple block transfer. The data has already moved by now; only the state
            // was waiting for this.
            if (c.state == State::Sending || c.state == State::Receiving)
                c.state = State::Transfer;
            response[0] = card_status(c);
            return true;
        case 13:
            if (!addressed)
                return false;
            // The first poll after a single block write already reports Transfer, unless the busy
            // fault holds the card in Programming.
            if (c.state == State::Programming && c.programming_polls != 0xFFFFFFFFU)
                c.state = State::Transfer;
            response[0] = card_status(c);
            return true;
        case 16:
            response[0] = card_status(c);
            return true;
        case 17:
        case 18:
        case 24:
        case 25: {
            if (c.state != State::Transfer)
                return false;
            const bool multi = index == 18 || index == 25;
            // The count of a multiple block command comes from the armed length, 4096 bytes giving
            // 8 blocks, so the setup has to come first.
            const uint32_t count = multi ? s.data_length / block_size : 1;
            if (!high_capacity(c) && arg % block_size != 0) {
                c.latched_errors |= 1U << 30; // address error
                response[0] = card_status(c);
                return true;
            }
            const uint32_t first = arg / address_units;
            // The sum is 64 bits wide so that a block number near the top of the range cannot wrap
            // around and pass the check.
            if (static_cast<uint64_t>(first) + count > c.blocks) {
                c.latched_errors |= status_out_of_range;
                response[0] = card_status(c);
                s.data_armed = false;
                raise(s, MCU_SDMMC_DTIMEOUT);
                return true;
            }
            // The response shows the state in which the command arrived, normally 0x900, not the
            // one entered below.
            response[0] = card_status(c);
            if (index == 17 || index == 18) {
                // Multiple block commands stay in Sending or Receiving until command 12, and
                // further data commands get no answer until then. A single write needs command 13
                // to leave Programming.
                c.state = multi ? State::Sending : State::Transfer;
                block_read(s, first, count);
            } else {
                c.state = multi ? State::Receiving : State::Programming;
                block_write(s, first, count);
            }
            return true;
        }
        case 55:
            if (mmc)
                return false;
            c.app_cmd = true;
            response[0] = card_status(c);
            return true;
        default:
            // This command gets no answer, so the error bit appears in the next status response.
            c.latched_errors |= status_illegal_command;
            return false;
    }
}

} // namespace

// Gives direct access to the live configuration, whose powered field decides whether the card sees
// commands at all.
McuSdmmcConfig* mcu_sdmmc(void) {
    return &sd().config;
}

// Runs one command with its data phase. The returned flags cover the command only; data results
// are in the status register. response may be null and is zeroed first.
uint32_t mcu_sdmmc_command(uint8_t index, uint32_t argument, McuSdmmcResponse type,
                           uint32_t response[4]) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    ensure_card(s);
    uint32_t local[4] = {};
    uint32_t* out = response != nullptr ? response : local;
    out[0] = out[1] = out[2] = out[3] = 0;
    // Without power or a card the command never reaches card_command, so it is neither logged nor
    // able to change state.
    const bool answered =
        s.config.powered && s.card.kind != McuSdCardNone && card_command(s, index, argument, out);
    uint32_t flags = 0;
    // A command that expects no response counts as sent even when no card is there.
    if (type == McuSdmmcResponseNone) {
        flags = MCU_SDMMC_CMDSENT;
    } else if (!answered) {
        flags = MCU_SDMMC_CTIMEOUT;
    } else {
        flags = MCU_SDMMC_CMDREND;
    }
    raise(s, flags);
    return flags;
}

// Arms one data phase, to be called before the command that uses it. The buffer is not copied.
void mcu_sdmmc_data_setup(uint32_t length, uint32_t block, bool to_card, void* dma_buffer) {
    (void)block;
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    s.data_length = length;
    s.data_to_card = to_card;
    s.dma = dma_buffer;
    s.data_armed = true;
}

void mcu_sdmmc_data_clear(void) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    s.data_length = 0;
    s.dma = nullptr;
    s.data_armed = false;
}

bool mcu_sdmmc_fifo_read(uint32_t* word) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    if (s.fifo.empty())
        return false;
    *word = s.fifo.front();
    s.fifo.pop_front();
    // This flag follows the FIFO contents and drops with the last word.
    if (s.fifo.empty())
        s.status &= ~MCU_SDMMC_RXFIFONE;
    return true;
}

void mcu_sdmmc_fifo_flush(void) {
    mcu::Guard guard(mcu::lock());
    sd().fifo.clear();
    sd().status &= ~MCU_SDMMC_RXFIFONE;
}

uint32_t mcu_sdmmc_status(void) {
    mcu::Guard guard(mcu::lock());
    return sd().status;
}

void mcu_sdmmc_clear(uint32_t flags) {
    mcu::Guard guard(mcu::lock());
    // The FIFO flag is left out because only emptying the FIFO may clear it.
    sd().status &= ~(flags & ~MCU_SDMMC_RXFIFONE);
}

void mcu_sdmmc_set_mask(uint32_t mask) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    s.mask = mask;
    // An event that came while its bit was masked raises the interrupt now instead of being lost.
    if (s.status & s.mask)
        mcu_nvic_set_pending(MCU_IRQ_SDMMC1);
}

uint32_t mcu_sdmmc_get_mask(void) {
    mcu::Guard guard(mcu::lock());
    return sd().mask;
}

// Without a path the board's image is used, or memory if there is no board directory. A failed
// insert leaves the slot empty, and the default card does not step in.
bool mcu_sd_card_insert(McuSdCardKind kind, const char* image_path, uint32_t blocks) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    s.card_ready = true;
    std::string path;
    if (image_path != nullptr) {
        path = image_path;
    } else if (mcu_board_dir() != nullptr) {
        path = std::string(mcu_board_dir()) + "/emmc.img";
    }
    return open_card(s.card, kind, path.empty() ? nullptr : path.c_str(), blocks);
}

// Marks the slot as handled so that the next access does not bring the default card back.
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

// May differ from the count asked for at insertion, since the size is fitted to the card
// registers.
uint32_t mcu_sd_card_blocks(void) {
    mcu::Guard guard(mcu::lock());
    ensure_card(sd());
    return sd().card.blocks;
}

void mcu_sd_card_set_fault(McuSdFault fault, uint32_t count) {
    mcu::Guard guard(mcu::lock());
    sd().fault = fault;
    sd().fault_count = count;
}

// Reaches the storage directly, past power, card state and injected faults. False means no card, a
// block out of range or a failed file read.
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

// Copies at most max entries but returns the full log length, so a result above max shows that the
// copy was cut.
size_t mcu_sd_card_commands(uint8_t* commands, size_t max) {
    mcu::Guard guard(mcu::lock());
    const auto& log = sd().card.log;
    for (size_t i = 0; i < max && i < log.size(); i++)
        commands[i] = log[i];
    return log.size();
}

void mcu_sd_card_commands_clear(void) {
    mcu::Guard guard(mcu::lock());
    sd().card.log.clear();
}

// Returns to the initial state, after which the next use inserts the default card again. An image
// file keeps its contents; blocks held in memory are lost.
void mcu_sdmmc_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    close_card(s.card);
    s.config = McuSdmmcConfig{};
    s.status = 0;
    s.mask = 0;
    s.data_length = 0;
    s.dma = nullptr;
    s.data_armed = false;
    s.fifo.clear();
    s.fault = McuSdFaultNone;
    s.fault_count = 0;
    s.card_ready = false;
}
