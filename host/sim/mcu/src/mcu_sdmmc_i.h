/**
 * @file mcu_sdmmc_i.h
 * What the parts of the SDMMC model share: the controller's and the card's
 * state, and the calls from the command decoder into the eMMC, SD card and
 * block parts.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcu_sdmmc.h"

namespace mcu::sdmmc {

constexpr uint32_t block_size = 512;

// Card status bits of an R1 response.
constexpr uint32_t status_out_of_range = 1U << 31;
constexpr uint32_t status_illegal_command = 1U << 22;
constexpr uint32_t status_ready_for_data = 1U << 8;
constexpr uint32_t status_switch_error = 1U << 7;
constexpr uint32_t status_app_cmd = 1U << 5;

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

struct Card {
    McuSdCardKind kind = McuSdCardNone;
    uint32_t blocks = 0;
    std::string path;
    int fd = -1;
    std::unordered_map<uint32_t, std::array<uint8_t, block_size>> memory;
    State state = State::Idle;
    uint16_t rca = 0;
    bool app_cmd = false;
    int power_up_polls = 0;
    bool selected_v2 = false;
    uint32_t latched_errors = 0;
    bool switch_error = false;
    std::array<uint8_t, 512> ext_csd{};
    std::array<uint32_t, 4> cid{};
    std::array<uint32_t, 4> csd{};
    uint32_t programming_polls = 0;
    bool multi = false;
    std::vector<uint8_t> log;
};

struct Controller {
    McuSdmmcConfig config{};
    uint32_t status = 0;
    uint32_t mask = 0;
    uint32_t data_length = 0;
    bool data_to_card = false;
    void* dma = nullptr;
    bool data_armed = false;
    std::deque<uint32_t> fifo;
    McuSdFault fault = McuSdFaultNone;
    uint32_t fault_count = 0;
    Card card;
    bool card_ready = false; // the default card was put in
};

/** The one controller and its card; under mcu::lock(). */
Controller& sd();
bool high_capacity(const Card& c);
bool is_mmc(const Card& c);
/** CID and CSD for the card's kind and size (rounding the size to what the CSD can say). */
void make_registers(Card& c);
/** Sets flags; a masked-in one raises the interrupt. */
void raise(Controller& s, uint32_t flags);
/** The R1 card status; reading it clears the latched errors. */
uint32_t card_status(Card& c);
/** True (and counted down) when the injected fault is this one. */
bool take_fault(Controller& s, McuSdFault fault);
/** Bytes of a data phase towards the host: into the DMA buffer or the FIFO. */
void deliver(Controller& s, const uint8_t* data, size_t size);
/** The data phase ended: DATAEND, or a CRC failure. */
void end_data(Controller& s, bool ok);
/** A register read (extended CSD, SD status, SCR) as a data phase. */
void read_data(Controller& s, const uint8_t* data, size_t size);

// eMMC (mcu_sdmmc_emmc.cpp).
void mmc_make_ext_csd(Card& c);
std::optional<bool> mmc_card_command(Controller& s, uint8_t index, uint32_t arg,
                                     uint32_t response[4]);

// SD card (mcu_sdmmc_sd.cpp).
std::optional<bool> sd_app_command(Controller& s, uint8_t index, uint32_t arg,
                                   uint32_t response[4]);
std::optional<bool> sd_card_command(Controller& s, uint8_t index, uint32_t arg,
                                    uint32_t response[4]);

// Blocks and the image file (mcu_sdmmc_block.cpp).
void close_card(Card& c);
bool open_card(Card& c, McuSdCardKind kind, const char* path, uint32_t blocks);
/** Puts in the default eMMC the first time the card is needed. */
void ensure_card(Controller& s);
std::optional<bool> block_card_command(Controller& s, uint8_t index, uint32_t arg,
                                       uint32_t response[4]);

} // namespace mcu::sdmmc
