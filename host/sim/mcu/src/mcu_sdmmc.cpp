/**
 * @file mcu_sdmmc.cpp
 * The SDMMC1 controller: configuration, command decoding, data path, FIFO, flags and interrupt.
 */
#include "mcu_sdmmc_i.h"

#include <algorithm>
#include <cstring>

#include "host_kernel.h"
#include "mcu_lock.h"
#include "mcu_nvic.h"

namespace mcu::sdmmc {

// Built on the first call and never deleted, so it does not depend on the order of static
// initialisation and stays valid while the process exits.
Controller& sd() {
    static auto* state = new Controller;
    return *state;
}

// Writes a field of a 128-bit register whose word 0 holds bits 127 to 96, so fields may cross
// words. For the field 69..48, bit 48 lands in word 2 at bit 16 and bit 69 in word 1 at bit 5.
// Zero bits of the value are cleared too, so a field can be rewritten. A field must not be wider
// than the 32 bits of the value.
static void set_bits(std::array<uint32_t, 4>& words, unsigned msb, unsigned lsb, uint32_t value) {
    for(unsigned bit = lsb; bit <= msb; bit++) {
        const unsigned word = 3 - bit / 32;
        const uint32_t mask = 1U << (bit % 32);
        if(value & (1U << (bit - lsb))) {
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

// Needs kind and blocks set beforehand and may change blocks, so anything sized from the card has
// to come afterwards, as open_card does with the image file.
void make_registers(Card& c) {
    c.cid = {};
    set_bits(c.cid, 127, 120, 0x9B);             // manufacturer
    set_bits(c.cid, 119, 104, ('O' << 8) | 'R'); // OEM
    const char* name = is_mmc(c) ? "ORLMC" : "ORLSD";
    for(unsigned i = 0; i < 5; i++)
        set_bits(c.cid, 103 - 8 * i, 96 - 8 * i, static_cast<uint8_t>(name[i]));
    set_bits(c.cid, 63, 56, 0x12);       // revision 1.2
    set_bits(c.cid, 55, 24, 0x1234ABCD); // serial number
    set_bits(c.cid, 19, 12, 24);         // year 2024
    set_bits(c.cid, 11, 8, 6);           // June
    set_bits(c.cid, 0, 0, 1);

    c.csd = {};
    set_bits(c.csd, 0, 0, 1);
    if(c.kind == McuSdCardSdhc) {
        set_bits(c.csd, 127, 126, 1);
        set_bits(c.csd, 83, 80, 9);
        // The CSD counts in steps of 1024 blocks, and the rest is dropped so that the card and its
        // register agree: 1000000 blocks become 976 * 1024 = 999424, stored as 975.
        c.blocks = c.blocks / 1024 * 1024;
        set_bits(c.csd, 69, 48, c.blocks / 1024 - 1);
    } else if(c.kind == McuSdCardMmcHighCapacity) {
        set_bits(c.csd, 127, 126, 3);
        set_bits(c.csd, 83, 80, 9);
        // The largest C_SIZE tells the host to take the capacity from the sector count in the
        // extended CSD, so blocks needs no rounding here.
        set_bits(c.csd, 73, 62, 0xFFF);
        set_bits(c.csd, 49, 47, 7);
    } else {
        // (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN bytes, with the
        // smallest block length that reaches the size.
        unsigned read_bl_len = 9;
        uint32_t unit = 512; // blocks per C_SIZE step at multiplier 7
        // With 4194304 blocks the first unit gives 8192 steps, too many for the 12-bit field. One
        // doubling gives 1024 blocks per step and 4096 steps, stored as 4095.
        while(c.blocks / unit > 4096 && read_bl_len < 11) {
            read_bl_len++;
            unit *= 2;
        }
        uint32_t steps = c.blocks / unit;
        if(steps > 4096)
            steps = 4096;
        // The field holds steps - 1, which would wrap at zero. A card of fewer than 512 blocks
        // therefore grows to 512.
        if(steps == 0)
            steps = 1;
        c.blocks = steps * unit;
        set_bits(c.csd, 127, 126, is_mmc(c) ? 2 : 0);
        set_bits(c.csd, 83, 80, read_bl_len);
        set_bits(c.csd, 73, 62, steps - 1);
        set_bits(c.csd, 49, 47, 7);
    }

    mmc_make_ext_csd(c);
}

// The test covers the whole status, so an older flag that is still up and masked in pends the
// interrupt again even when the new flags are masked out.
void raise(Controller& s, uint32_t flags) {
    s.status |= flags;
    if(s.status & s.mask)
        mcu_nvic_set_pending(MCU_IRQ_SDMMC1);
}

// A card in Transfer with no errors reports 4 << 9 | 0x100 = 0x900. The switch error is not
// cleared by reading; it lasts until the next SWITCH or CMD0.
uint32_t card_status(Card& c) {
    uint32_t status = (static_cast<uint32_t>(c.state) << 9) | c.latched_errors;
    if(c.state == State::Transfer)
        status |= status_ready_for_data;
    if(c.switch_error)
        status |= status_switch_error;
    if(c.app_cmd)
        status |= status_app_cmd;
    c.latched_errors = 0;
    return status;
}

bool take_fault(Controller& s, McuSdFault fault) {
    if(s.fault != fault)
        return false;
    // A count of 2 makes the fault strike twice and then disarm. A count of 0 is never
    // decremented, so that fault stays until it is replaced or reset.
    if(s.fault_count > 0 && --s.fault_count == 0)
        s.fault = McuSdFaultNone;
    return true;
}

// Bytes of a data phase towards the host: into the DMA buffer or the FIFO.
void deliver(Controller& s, const uint8_t* data, size_t size) {
    if(s.dma != nullptr) {
        std::memcpy(s.dma, data, size);
        return;
    }
    // Words are packed with the first byte lowest, so 02 05 80 00 becomes 0x00800502. A short last
    // word is padded with zeros.
    for(size_t i = 0; i < size; i += 4) {
        uint32_t word = 0;
        for(size_t b = 0; b < 4 && i + b < size; b++)
            word |= static_cast<uint32_t>(data[i + b]) << (8 * b);
        s.fifo.push_back(word);
    }
}

// Disarming here means each data phase needs its own mcu_sdmmc_data_setup call.
void end_data(Controller& s, bool ok) {
    s.data_armed = false;
    if(ok) {
        raise(s, MCU_SDMMC_DATAEND | MCU_SDMMC_DBCKEND | (s.fifo.empty() ? 0 : MCU_SDMMC_RXFIFONE));
    } else {
        raise(s, MCU_SDMMC_DCRCFAIL);
    }
}

void read_data(Controller& s, const uint8_t* data, size_t size) {
    if(!s.data_armed || s.data_to_card)
        return;
    // A stall raises no flag and leaves the phase armed, so the host only notices through its own
    // timeout.
    if(take_fault(s, McuSdFaultDataStall))
        return;
    if(take_fault(s, McuSdFaultReadCrc)) {
        end_data(s, false);
        return;
    }
    deliver(s, data, size < s.data_length ? size : s.data_length);
    end_data(s, true);
}

// The card's answer to one command; false when it does not respond.
static bool card_command(Controller& s, uint8_t index, uint32_t arg, uint32_t response[4]) {
    Card& c = s.card;
    const bool app = c.app_cmd;
    // The application prefix holds for one command. It is dropped before decoding, so the status
    // bit shows only in the answer to CMD55, which sets it again.
    c.app_cmd = false;
    // Bit 6 marks application commands in the log: ACMD41 is stored as 0x69, a plain CMD41 as
    // 0x29.
    c.log.push_back(static_cast<uint8_t>(app ? (0x40 | index) : index));
    const bool mmc = is_mmc(c);
    const bool addressed = (arg >> 16) == c.rca;

    if(app && !mmc) {
        if(const auto answer = sd_app_command(s, index, arg, response))
            return *answer;
    }
    // An empty optional passes the command on to the next decoder, while false ends the search
    // with no response. The card's own decoder goes first so that it can override shared commands
    // such as CMD6 or CMD8.
    if(const auto answer = mmc ? mmc_card_command(s, index, arg, response)
                               : sd_card_command(s, index, arg, response))
        return *answer;
    if(const auto answer = block_card_command(s, index, arg, response))
        return *answer;

    switch(index) {
        case 0:
            c.state = State::Idle;
            c.rca = 0;
            c.power_up_polls = 0;
            c.switch_error = false;
            c.programming_polls = 0;
            return true;
        case 2:
            if(c.state != State::Ready)
                return false;
            c.state = State::Ident;
            std::copy(c.cid.begin(), c.cid.end(), response);
            return true;
        case 7:
            // Selecting another address deselects this card. It still counts as answered, with the
            // response words left at zero.
            if(!addressed) {
                if(c.state == State::Transfer)
                    c.state = State::Standby;
                return true;
            }
            if(c.state != State::Standby && c.state != State::Transfer)
                return false;
            // Taken before the state changes, so a card selected from Standby reports Standby here
            // and Transfer only in the next status.
            response[0] = card_status(c);
            c.state = State::Transfer;
            return true;
        case 9:
            if(!addressed || c.state != State::Standby)
                return false;
            std::copy(c.csd.begin(), c.csd.end(), response);
            return true;
        case 13:
            if(!addressed)
                return false;
            // A single-block write leaves the card in Programming until the first CMD13, which
            // already reports Transfer. The all-ones value comes from the busy fault and keeps the
            // card in Programming through every poll.
            if(c.state == State::Programming && c.programming_polls != 0xFFFFFFFFU)
                c.state = State::Transfer;
            response[0] = card_status(c);
            return true;
        case 16:
            response[0] = card_status(c);
            return true;
        default:
            // The command itself gets no response, so the error is latched and shows up in the
            // next status the card returns.
            c.latched_errors |= status_illegal_command;
            return false;
    }
}

} // namespace mcu::sdmmc

using namespace mcu::sdmmc;

// Points at the live configuration, whose powered field gates every command. A reset assigns to it
// in place, so the pointer stays valid.
McuSdmmcConfig* mcu_sdmmc(void) {
    return &sd().config;
}

uint32_t mcu_sdmmc_command(uint8_t index, uint32_t argument, McuSdmmcResponse type,
                           uint32_t response[4]) {
    mcu::Guard guard(mcu::lock());
    Controller& s = sd();
    ensure_card(s);
    uint32_t local[4] = {};
    uint32_t* out = response != nullptr ? response : local;
    out[0] = out[1] = out[2] = out[3] = 0;
    // Without power or a card the command is not decoded at all, so it does not reach the command
    // log either.
    const bool answered =
        s.config.powered && s.card.kind != McuSdCardNone && card_command(s, index, argument, out);
    uint32_t flags = 0;
    // With no response expected, silence cannot be told from success, so the command counts as
    // sent even without a card.
    if(type == McuSdmmcResponseNone) {
        flags = MCU_SDMMC_CMDSENT;
    } else if(!answered) {
        flags = MCU_SDMMC_CTIMEOUT;
    } else {
        flags = MCU_SDMMC_CMDREND;
    }
    // Any data phase already ran inside card_command, so its flags may be up before the command's
    // own. The return value carries only the command flag.
    raise(s, flags);
    return flags;
}

// Has to come before the command that moves the data, because the transfer runs inside that
// command and multi-block commands take their block count from length. The buffer must stay valid
// until then.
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
    if(s.fifo.empty())
        return false;
    *word = s.fifo.front();
    s.fifo.pop_front();
    if(s.fifo.empty())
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
    // RXFIFONE follows the FIFO's contents and cannot be acknowledged; it drops when the last word
    // is read or the FIFO is flushed.
    sd().status &= ~(flags & ~MCU_SDMMC_RXFIFONE);
}

void mcu_sdmmc_set_mask(uint32_t mask) {
    // Carried out of the inner block so that the lock is released before the wait; a handler that
    // reads the status needs the same lock.
    bool raised = false;
    {
        mcu::Guard guard(mcu::lock());
        Controller& s = sd();
        s.mask = mask;
        raised = (s.status & s.mask) != 0;
        if(raised)
            mcu_nvic_set_pending(MCU_IRQ_SDMMC1);
    }
    // The core takes an unmasked flag that is already up before the next
    // instruction: the handler has run when the write returns, so a driver
    // that starts timing its wait afterwards never counts the host's delay
    // in dispatching it. Masked code and handlers leave it pending.
    if(raised && host_kernel_get_irq_number() < 0 && !host_kernel_is_irq_masked())
        mcu_nvic_wait_handled(MCU_IRQ_SDMMC1);
}

uint32_t mcu_sdmmc_get_mask(void) {
    mcu::Guard guard(mcu::lock());
    return sd().mask;
}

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
    // Makes the next ensure_card put the default card in again. Blocks held in memory are gone by
    // then, while an image file keeps its contents.
    s.card_ready = false;
}
