/**
 * @file mcu_sdmmc_emmc.cpp
 * The eMMC on SDMMC1: its extended CSD and the commands it answers its own way.
 */
#include "mcu_sdmmc_i.h"

namespace mcu::sdmmc {

void mmc_make_ext_csd(Card& c) {
    c.ext_csd.fill(0);
    if(!is_mmc(c))
        return;
    c.ext_csd[ExtDeviceType] = 0x07; // 26 MHz, 52 MHz, DDR 52 MHz
    c.ext_csd[ExtPowerClass26] = 0x21;
    c.ext_csd[ExtPowerClass52] = 0x32;
    c.ext_csd[ExtPowerClassDdr52] = 0x43;
    const uint32_t sectors = c.kind == McuSdCardMmcHighCapacity ? c.blocks : 0;
    for(unsigned i = 0; i < 4; i++)
        c.ext_csd[ExtSecCount + i] = static_cast<uint8_t>(sectors >> (8 * i));
}

// The eMMC's own commands and its answers to the shared ones it treats
// its own way; nothing for the others.
std::optional<bool> mmc_card_command(Controller& s, uint8_t index, uint32_t arg,
                                     uint32_t response[4]) {
    Card& c = s.card;
    switch(index) {
        case 1: { // SEND_OP_COND (eMMC)
            uint32_t ocr = c.kind == McuSdCardMmcHighCapacity ? 0x40FF8000U : 0x00FF8000U;
            if(++c.power_up_polls >= 2) {
                ocr |= 1U << 31;
                c.state = State::Ready;
            }
            response[0] = ocr;
            return true;
        }
        case 3:
            if(c.state != State::Ident && c.state != State::Standby)
                return false;
            c.state = State::Standby;
            c.rca = static_cast<uint16_t>(arg >> 16);
            response[0] = card_status(c);
            return true;
        case 6: // SWITCH (eMMC)
            if(c.state != State::Transfer)
                return false;
            {
                const unsigned access = (arg >> 24) & 3;
                const unsigned byte = (arg >> 16) & 0xFF;
                const uint8_t value = static_cast<uint8_t>((arg >> 8) & 0xFF);
                bool ok = access == 3;
                if(byte == ExtBusWidth)
                    ok = ok && (value <= 2 || value == 5 || value == 6);
                else if(byte == ExtHsTiming)
                    ok = ok && value <= 1;
                else if(byte == ExtPowerClass)
                    ok = ok && value <= 15;
                else
                    ok = false;
                c.switch_error = !ok;
                if(ok)
                    c.ext_csd[byte] = value;
            }
            response[0] = card_status(c);
            return true;
        case 8:
            if(c.state != State::Transfer)
                return false;
            response[0] = card_status(c);
            read_data(s, c.ext_csd.data(), c.ext_csd.size());
            return true;
        case 55: // an eMMC has no application commands
            return false;
        default:
            return std::nullopt;
    }
}

} // namespace mcu::sdmmc
