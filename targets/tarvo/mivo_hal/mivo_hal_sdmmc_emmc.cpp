/**
 * @file mivo_hal_sdmmc_emmc.cpp
 * Bringing up an eMMC: identification, wide bus, high speed and DDR.
 */
#include "mivo_hal_sdmmc_i.h"

#include <cinttypes>

#include "core/log.h"
#include "mivo_hal_registers.h"

namespace mivo_hal::sdmmc_detail {

// Resets the card with CMD0 and repeats CMD1 until bit 31 of the answer says that power-up is
// done. A card that doesn't answer CMD1 fails at once as unsupported, which is how a card that is
// not an eMMC drops out early. One that stays busy for poll_limit attempts gives InvalidVoltRange.
static uint32_t sdmmc_mmc_power_on() {
    send(0, 0, McuSdmmcResponseNone, nullptr);
    for(uint32_t attempt = 0; attempt < poll_limit; attempt++) {
        uint32_t response[4] = {};
        if(send(1, 0xC0FF8000U, McuSdmmcResponseShortNoCrc, response) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
        if(response[0] & (1U << 31)) {
            // A top byte of 0xC0 is the ready bit together with bit 30, which marks addressing by
            // sector. An answer of 0x80FF8080 would be low capacity, and card_argument would then
            // use byte offsets.
            if((response[0] >> 24) == 0xC0) {
                sdmmc.info.type = MivoHalSdTypeMMCHighCapacity;
                MIVO_LOG_D(TAG, "Found high capacity MMC");
            } else {
                sdmmc.info.type = MivoHalSdTypeMMCLowCapacity;
                MIVO_LOG_D(TAG, "Found low capacity MMC");
            }
            return MivoHalSdErrorNone;
        }
    }
    return MivoHalSdErrorInvalidVoltRange;
}

// Takes the card from identification to the transfer state. The order is fixed by the card's
// states: CMD2 and CMD3 give it an address, CMD9 reads the CSD while it is in standby, and CMD7
// selects it. The extended CSD comes after that because it is a data transfer, which needs a
// selected card.
static uint32_t sdmmc_mmc_init_card() {
    if(!controller_powered())
        return MivoHalSdErrorRequestNotApplicable;
    uint32_t error = send(2, 0, McuSdmmcResponseLong, sdmmc.cid_raw);
    if(error != MivoHalSdErrorNone)
        return error;
    // The host chooses the address of an eMMC, unlike an SD card, which proposes its own. Commands
    // carry it in the upper half of the argument, so 2 becomes 0x00020000.
    sdmmc.card_rca = mmc_rca;
    error = cmd_r1(3, static_cast<uint32_t>(mmc_rca) << 16);
    if(error != MivoHalSdErrorNone)
        return error;
    error = send(9, static_cast<uint32_t>(mmc_rca) << 16, McuSdmmcResponseLong, sdmmc.csd_raw);
    if(error != MivoHalSdErrorNone)
        return error;
    error = cmd_r1(7, static_cast<uint32_t>(mmc_rca) << 16);
    if(error != MivoHalSdErrorNone)
        return error;
    uint32_t status = 0;
    error = cmd_send_status(&status);
    if(error != MivoHalSdErrorNone)
        return error;
    error = read_ext_csd();
    if(error != MivoHalSdErrorNone)
        return error;
    decode_csd();
    decode_cid();
    return cmd_send_status(&status);
}

// Polls the status until the card is ready for data; `switch_error` is the
// error a refused switch gives.
static uint32_t poll_ready(uint32_t switch_error) {
    // Bounded by attempts, not by time. The switch error bit is judged only once the card is
    // ready, so a refusal is seen after the card has finished with the switch.
    for(uint32_t i = 0; i < poll_limit; i++) {
        uint32_t status = 0;
        const uint32_t error = cmd_send_status(&status);
        if(error != MivoHalSdErrorNone)
            return error;
        if(status & r1_ready_for_data)
            return (status & r1_switch_error) ? switch_error : MivoHalSdErrorNone;
    }
    return MivoHalSdErrorTimeout;
}

// Writes one byte of the extended CSD with CMD6 and waits until the card has taken it. Setting
// ext_hs_timing (185) to 1 gives the argument 0x03B90100: access mode 3, byte 0xB9, value 1. The
// copy in ext_csd_reg is not updated here.
static uint32_t mmc_switch(unsigned byte, uint8_t value, uint32_t switch_error) {
    const uint32_t argument = (3U << 24) | (byte << 16) | (static_cast<uint32_t>(value) << 8);
    const uint32_t error = cmd_r1(6, argument);
    if(error != MivoHalSdErrorNone)
        return error;
    return poll_ready(switch_error);
}

static uint32_t mmc_update_power_class(uint8_t width) {
    const unsigned field = sdmmc.ddr          ? ext_power_class_ddr_52
                           : sdmmc.high_speed ? ext_power_class_52
                                              : ext_power_class_26;
    const uint8_t value = sdmmc.ext_csd_reg[field];
    // One byte holds two classes: 0x53 means 5 for the 8-bit bus and 3 for the 4-bit bus.
    const uint8_t power_class =
        width == 8 ? static_cast<uint8_t>(value >> 4) : static_cast<uint8_t>(value & 0x0F);
    if(sdmmc.ext_csd_reg[ext_power_class] == power_class)
        return MivoHalSdErrorNone;
    uint32_t error = mmc_switch(ext_power_class, power_class, MivoHalSdErrorGeneralUnknownErr);
    if(error != MivoHalSdErrorNone)
        return error;
    // Read again so the copy holds the new class and a later call can skip the switch.
    return read_ext_csd();
}

static uint32_t sdmmc_mmc_wide_bus_mode() {
    uint32_t error = mmc_update_power_class(4);
    if(error != MivoHalSdErrorNone)
        return error;
    // The card changes first and the controller follows only after success, so a refused switch
    // leaves both on the old width.
    error = mmc_switch(ext_bus_width, 1, MivoHalSdErrorGeneralUnknownErr);
    if(error != MivoHalSdErrorNone)
        return error;
    {
        mivo_hal::Registers registers;
        mcu_sdmmc()->bus_width = 4;
    }
    sdmmc.bus_width = 4;
    return MivoHalSdErrorNone;
}

static uint32_t mmc_high_speed() {
    uint32_t error = mmc_update_power_class(sdmmc.bus_width);
    if(error != MivoHalSdErrorNone)
        return error;
    error = mmc_switch(ext_hs_timing, 1, MivoHalSdErrorUnsupportedFeature);
    if(error != MivoHalSdErrorNone)
        return error;
    // Adding 1 keeps the divider above zero, which mmc_ddr depends on. A 160 MHz kernel clock
    // gives 1 + 1 = 2, and 160 / (2 x 2) is 40 MHz, within the 52 MHz of high speed.
    const uint32_t divider = kernel_clock() / 104000000U + 1U;
    {
        McuSdmmcConfig* c = mcu_sdmmc();
        mivo_hal::Registers registers;
        c->bus_width = sdmmc.bus_width;
        c->power_save = true;
        c->hardware_flow_control = true;
        c->clock_divider = divider;
        c->bus_speed = true;
    }
    sdmmc.high_speed = true;
    return MivoHalSdErrorNone;
}

static uint32_t mmc_ddr() {
    uint32_t error = mmc_update_power_class(sdmmc.bus_width);
    if(error != MivoHalSdErrorNone)
        return error;
    // The bus width byte also selects DDR: 5 is 4-bit DDR and 6 is 8-bit DDR. High speed timing
    // must be on before, so this runs after mmc_high_speed.
    error =
        mmc_switch(ext_bus_width, sdmmc.bus_width == 8 ? 6 : 5, MivoHalSdErrorUnsupportedFeature);
    if(error != MivoHalSdErrorNone)
        return error;
    {
        mivo_hal::Registers registers;
        mcu_sdmmc()->ddr = true;
    }
    sdmmc.ddr = true;
    return MivoHalSdErrorNone;
}

// Picks the fastest mode the device type byte offers. Bit 2 stands for DDR at 52 MHz and needs a
// bus wider than one line, bit 1 for plain high speed. With neither bit the timing stays as it is,
// and only the wait for the transfer state remains.
static uint32_t sdmmc_mmc_config_speed_bus_mode() {
    const uint8_t device_type = sdmmc.ext_csd_reg[ext_device_type];
    uint32_t error = MivoHalSdErrorNone;
    if(sdmmc.bus_width > 1 && (device_type & 0x04)) {
        error = mmc_high_speed();
        const McuSdmmcConfig* c = mcu_sdmmc();
        if(error == MivoHalSdErrorNone &&
           mivo_hal::read_registers([c] { return c->clock_divider; }) != 0)
            error = mmc_ddr();
    } else if(device_type & 0x02) {
        error = mmc_high_speed();
    }
    if(error != MivoHalSdErrorNone)
        return error;
    return sdmmc_wait_for_transfer_state(state_timeout_ms) ? MivoHalSdErrorNone
                                                           : MivoHalSdErrorTimeout;
}

// Runs the whole eMMC bring-up and stops at the first failing step. The bus is widened before the
// speed step, because DDR is considered only for a width above 1. The info's version and speed are
// filled in at the end, so a failed attempt doesn't set them here.
bool sdmmc_init_mmc() {
    controller_low_speed();
    uint32_t error = sdmmc_mmc_power_on();
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08" PRIx32, error);
        return false;
    }
    error = sdmmc_mmc_init_card();
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08" PRIx32, error);
        return false;
    }
    error = cmd_r1(16, block_size);
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08" PRIx32, error);
        return false;
    }
    if(sdmmc_mmc_wide_bus_mode() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if(sdmmc_mmc_config_speed_bus_mode() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    sdmmc.info.version = MivoHalSdVersion2x;
    sdmmc.info.speed = MivoHalSdSpeedHigh;
    return true;
}

} // namespace mivo_hal::sdmmc_detail
