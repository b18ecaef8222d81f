/**
 * @file mcu_sdmmc_sd.cpp
 * The SD card on SDMMC1: its application commands and the commands it answers its own way.
 */
#include "mcu_sdmmc_i.h"

namespace mcu::sdmmc {

// Application commands (after CMD55).
std::optional<bool> sd_app_command(Controller& s, uint8_t index, uint32_t arg,
                                   uint32_t response[4]) {
    Card& c = s.card;
    switch(index) {
        case 41: { // SD_SEND_OP_COND
            if(c.state != State::Idle && c.state != State::Ready)
                return false;
            uint32_t ocr = 0x00FF8000U;
            if(++c.power_up_polls >= 2) {
                ocr |= 1U << 31;
                if(c.kind == McuSdCardSdhc && (arg & (1U << 30)))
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
            return std::nullopt;
    }
}

// The SD card's own commands and its answers to the shared ones it treats
// its own way; nothing for the others.
std::optional<bool> sd_card_command(Controller& s, uint8_t index, uint32_t arg,
                                    uint32_t response[4]) {
    Card& c = s.card;
    switch(index) {
        case 1: // SEND_OP_COND is the eMMC's
        case 6: // so is SWITCH
            return false;
        case 3:
            if(c.state != State::Ident && c.state != State::Standby)
                return false;
            c.state = State::Standby;
            c.rca = 0xB368;
            response[0] =
                (static_cast<uint32_t>(c.rca) << 16) | (static_cast<uint32_t>(State::Standby) << 9);
            return true;
        case 8:
            if(c.kind != McuSdCardSdhc || c.state != State::Idle)
                return false; // version 1 cards stay silent
            response[0] = arg & 0xFFF;
            return true;
        case 55:
            c.app_cmd = true;
            response[0] = card_status(c);
            return true;
        default:
            return std::nullopt;
    }
}

} // namespace mcu::sdmmc
