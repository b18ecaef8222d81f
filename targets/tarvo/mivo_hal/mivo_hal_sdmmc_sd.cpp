/**
 * @file mivo_hal_sdmmc_sd.cpp
 * Bringing up an SD card: identification, status and wide bus.
 */
#include "mivo_hal_sdmmc_i.h"

#include <cinttypes>

#include "core/log.h"
#include "mivo_hal_registers.h"

namespace mivo_hal::sdmmc_detail {

// Resets the card, finds its version with CMD8, then repeats ACMD41 until the card has powered up.
// The version and type it stores decide later how blocks are addressed and which speed is
// reported. A card still busy after the last attempt gives InvalidVoltRange.
static uint32_t sdmmc_power_on() {
    send(0, 0, McuSdmmcResponseNone, nullptr);
    uint32_t response[4] = {};
    if(send(8, 0x1AA, McuSdmmcResponseShort, response) != MivoHalSdErrorNone) {
        MIVO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        sdmmc.info.version = MivoHalSdVersion1x;
        // A card that rejected CMD8 is reset again so it starts ACMD41 from the idle state.
        send(0, 0, McuSdmmcResponseNone, nullptr);
    } else {
        MIVO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        sdmmc.info.version = MivoHalSdVersion2x;
        if(cmd_r1(55, 0) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
    }
    for(uint32_t attempt = 0; attempt < 0xFFFE; attempt++) {
        // CMD55 must come right before each application command. The card has no address yet, so
        // the argument is 0.
        if(cmd_r1(55, 0) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
        if(send(41, 0xC1100000U, McuSdmmcResponseShortNoCrc, response) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
        if(response[0] & (1U << 31)) {
            // Bit 30 is valid only together with the ready bit tested above. When set, the card
            // takes block numbers, otherwise byte offsets.
            sdmmc.info.type = (response[0] & (1U << 30)) ? MivoHalSdTypeHCXC : MivoHalSdTypeSC;
            return MivoHalSdErrorNone;
        }
    }
    return MivoHalSdErrorInvalidVoltRange;
}

// Gives the card an address, reads its registers and selects it. The CSD has to be read before
// CMD7, since the card answers CMD9 only in standby. The closing CMD16 sets 512-byte blocks for
// cards whose block length can change.
static uint32_t sdmmc_init_card() {
    if(!controller_powered())
        return MivoHalSdErrorRequestNotApplicable;
    uint32_t error = send(2, 0, McuSdmmcResponseLong, sdmmc.cid_raw);
    if(error != MivoHalSdErrorNone)
        return error;
    uint16_t rca = 0;
    // The card proposes its own address. An address of 0 can't be used, because CMD7 with 0
    // deselects the card, so CMD3 is repeated until another value comes or the time is up.
    const bool got = wait_ms(state_timeout_ms, [&] {
        uint32_t response[4] = {};
        if(send(3, 0, McuSdmmcResponseShort, response) != MivoHalSdErrorNone)
            return false;
        rca = static_cast<uint16_t>(response[0] >> 16);
        return rca != 0;
    });
    if(!got)
        return MivoHalSdErrorTimeout;
    sdmmc.card_rca = rca;
    error = send(9, static_cast<uint32_t>(rca) << 16, McuSdmmcResponseLong, sdmmc.csd_raw);
    if(error != MivoHalSdErrorNone)
        return error;
    decode_csd();
    decode_cid();
    error = cmd_r1(7, static_cast<uint32_t>(rca) << 16);
    if(error != MivoHalSdErrorNone)
        return error;
    return cmd_r1(16, block_size);
}

// Reads a small register of the card over the data lines by polling the FIFO, without DMA. The
// register goes as a single block, so the block length is set to its size first: 64 bytes for the
// SD status, 8 for the SCR.
static uint32_t app_read(uint8_t index, uint8_t* out, uint32_t size) {
    uint32_t error = cmd_r1(16, size);
    if(error != MivoHalSdErrorNone)
        return error;
    error = cmd_r1(55, static_cast<uint32_t>(sdmmc.card_rca) << 16);
    if(error != MivoHalSdErrorNone)
        return error;
    mcu_sdmmc_fifo_flush();
    // Armed before the command so the first bytes find the data path open. No buffer is passed,
    // since read_fifo fetches the data.
    mcu_sdmmc_data_setup(size, size, false, nullptr);
    error = cmd_r1(index, 0);
    if(error != MivoHalSdErrorNone) {
        mcu_sdmmc_data_clear();
        return error;
    }
    error = read_fifo(out, size);
    // The block length goes back to 512 even when the read failed. The read error takes precedence
    // over one from this command.
    const uint32_t restore = cmd_r1(16, block_size);
    return error != MivoHalSdErrorNone ? error : restore;
}

// Reads the SD status and derives the reported speed from it. A locked card is turned away first,
// because it refuses data commands.
static uint32_t sd_mmc_get_card_status() {
    uint32_t status = 0;
    uint32_t error = cmd_send_status(&status);
    if(error != MivoHalSdErrorNone)
        return error;
    if(status & r1_card_is_locked)
        return MivoHalSdErrorLockUnlockFailed;
    uint8_t sd_status[64] = {};
    error = app_read(13, sd_status, sizeof(sd_status));
    if(error != MivoHalSdErrorNone)
        return error;
    // Byte 14 packs two fields: 0x19 is speed grade 1 and allocation unit code 9.
    sdmmc.status.uhs_speed_grade = static_cast<uint8_t>(sd_status[14] >> 4);
    sdmmc.status.uhs_au_size = static_cast<uint8_t>(sd_status[14] & 0x0F);
    if(sdmmc.info.type == MivoHalSdTypeHCXC) {
        // Either field being nonzero marks a UHS card. This describes what the card can do, not
        // the clock in use.
        sdmmc.info.speed = (sdmmc.status.uhs_speed_grade != 0 || sdmmc.status.uhs_au_size != 0)
                               ? MivoHalSdSpeedUltraHigh
                               : MivoHalSdSpeedHigh;
    } else {
        sdmmc.info.speed = MivoHalSdSpeedNormal;
    }
    return MivoHalSdErrorNone;
}

// Asks the card's SCR whether it has a 4-bit bus and then switches the card to it with ACMD6. Only
// the card changes here. The controller follows in sdmmc_config_wide_bus_operation.
static uint32_t sdmmc_wide_bus_enable() {
    uint32_t status = 0;
    uint32_t error = cmd_send_status(&status);
    if(error != MivoHalSdErrorNone)
        return error;
    if(status & r1_card_is_locked) {
        MIVO_LOG_E(TAG, "SD Card unlock failed");
        return MivoHalSdErrorLockUnlockFailed;
    }
    uint8_t scr[8] = {};
    error = app_read(51, scr, sizeof(scr));
    if(error == MivoHalSdErrorTimeout)
        MIVO_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
    if(error == MivoHalSdErrorDataTimeout)
        MIVO_LOG_E(TAG, "SDTIMEOUT");
    if(error == MivoHalSdErrorDataCrcFail)
        MIVO_LOG_E(TAG, "SDCRCFAIL");
    if(error != MivoHalSdErrorNone)
        return error;
    // SD_BUS_WIDTHS: bit 2 of the low nibble of the second byte is the 4-bit bus.
    if(!(scr[1] & 0x04))
        return MivoHalSdErrorRequestNotApplicable;
    error = cmd_r1(55, static_cast<uint32_t>(sdmmc.card_rca) << 16);
    if(error != MivoHalSdErrorNone)
        return error;
    // An argument of 2 selects four data lines, 0 would select one.
    return cmd_r1(6, 2);
}

static bool sdmmc_config_wide_bus_operation() {
    const uint32_t error = sdmmc_wide_bus_enable();
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08" PRIx32, error);
        return false;
    }
    // No speed switch is issued: the card stays in default speed, at most
    // 25 MHz. 160 MHz / (2 x 4) gives 20 MHz.
    const uint32_t divider = (kernel_clock() + 2U * 25000000U - 1U) / (2U * 25000000U);
    {
        McuSdmmcConfig* c = mcu_sdmmc();
        mivo_hal::Registers registers;
        c->bus_width = 4;
        c->power_save = true;
        c->hardware_flow_control = true;
        c->clock_divider = divider;
    }
    sdmmc.bus_width = 4;
    return cmd_r1(16, block_size) == MivoHalSdErrorNone;
}

// Runs the SD bring-up in order and stops at the first failure. The status read comes before the
// wide bus, so it still uses the bus set by controller_low_speed. The final wait makes sure the
// card can take a block command when this returns true.
bool sdmmc_init_sd() {
    controller_low_speed();
    uint32_t error = sdmmc_power_on();
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08" PRIx32, error);
        return false;
    }
    error = sdmmc_init_card();
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08" PRIx32, error);
        return false;
    }
    if(sd_mmc_get_card_status() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if(!sdmmc_config_wide_bus_operation()) {
        MIVO_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if(!sdmmc_wait_for_transfer_state(state_timeout_ms)) {
        MIVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

} // namespace mivo_hal::sdmmc_detail
