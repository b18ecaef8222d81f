/*
 * Configures and monitors a battery charger through its I2C registers: identification, start
 * settings, limits, charge and power switching, status, faults, flags and measurements. Calls go
 * through read, write8, write16 or modify, and none of these takes the bus, so the caller has to
 * hold it, above all across the separate read and write inside modify. Settings live in the chip
 * and no copy is kept here. A multi-step call stops at its first failed transfer and leaves the
 * earlier steps in effect.
 */
#include "bq25798.h"

#include <cstring>

#include "core/check.h"
#include "core/log.h"

namespace {

constexpr const char* TAG = "bq25798";
constexpr uint32_t timeout_ms = 50;

// For blocks read in one transfer only the first register is named; five bytes from RegStatus0,
// for example, cover 0x1B to 0x1F.
enum : uint8_t {
    RegChargeVoltageLimit = 0x01,
    RegChargeCurrentLimit = 0x03,
    RegInputCurrentLimit = 0x06,
    RegTermination = 0x09,
    RegChargerControl0 = 0x0F,
    RegChargerControl1 = 0x10,
    RegChargerControl2 = 0x11,
    RegChargerControl3 = 0x12,
    RegChargerControl5 = 0x14,
    RegTemperatureControl = 0x17,
    RegNtcControl0 = 0x18,
    RegStatus0 = 0x1B,
    RegFault0 = 0x20,
    RegFlag0 = 0x22,
    RegMask0 = 0x28,
    RegMask1 = 0x29,
    RegMask2 = 0x2A,
    RegMask3 = 0x2B,
    RegAdcControl = 0x2E,
    RegIbusAdc = 0x31,
    RegVbatAdc = 0x3B,
    RegPartInformation = 0x48,
};

constexpr uint8_t termination_reg_reset = 1U << 6;
constexpr uint8_t control0_en_chg = 1U << 5;
constexpr uint8_t control1_wd_rst = 1U << 3;
constexpr uint8_t control1_watchdog_mask = 0x07;
constexpr uint8_t control2_sdrv_dly = 1U << 0; // act now, without the chip's 10 s delay
constexpr uint8_t control2_sdrv_ctrl_shift = 1;
constexpr uint8_t control2_sdrv_ctrl_mask = 0x03U << control2_sdrv_ctrl_shift;
constexpr uint8_t control3_dis_fwd_ooa_pfm = 1U << 4;
constexpr uint8_t control5_en_ilim = 1U << 1;
constexpr uint8_t control5_en_ibat = 1U << 5;
constexpr uint8_t control5_sfet_present = 1U << 7;

bool read(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    return mivo_hal_i2c_read_mem(handle, BQ25798_ADDRESS, reg, data, size, timeout_ms);
}

bool write8(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return mivo_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, value, timeout_ms);
}

bool write16(MivoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    return mivo_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg, value, timeout_ms);
}

// A control register is written back only when its current value could be
// read: a failed read must not push garbage into it.
bool modify(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    if(!mivo_hal_i2c_read_reg_8(handle, BQ25798_ADDRESS, reg, &value, timeout_ms))
        return false;
    // Clearing comes before setting, so a bit in both masks ends up set. With clear 0x07 and set
    // 0x08, a register holding 0x85 becomes 0x88.
    value = static_cast<uint8_t>((value & ~clear) | set);
    return write8(handle, reg, value);
}

// The chip's measurements arrive high byte first: 0x12, 0x34 gives 0x1234.
uint16_t be16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

} // namespace

bool bq25798_init(MivoHalI2cBusHandle* handle) {
    mivo_check(handle != nullptr);
    uint8_t info = 0;
    const bool ret = read(handle, RegPartInformation, &info, 1);
    // Bits 5 to 3 hold the part number and bits 2 to 0 the revision: 0x19 reads as part 3,
    // revision 1.
    const unsigned part_number = (info >> 3) & 0x07;
    const unsigned revision = info & 0x07;
    MIVO_LOG_I(TAG, "ret: %u pn: %u rev: %u", ret ? 1U : 0U, part_number, revision);
    return ret && part_number == 3;
}

bool bq25798_reset(MivoHalI2cBusHandle* handle) {
    mivo_check(handle != nullptr);
    // Written whole, with no read beforehand. A reset also undoes bq25798_set_cfg, which then has
    // to run again.
    return write8(handle, RegTermination, termination_reg_reset);
}

// The && chain fixes the order and ends at the first failure, so a false result can leave the chip
// partly configured. Charge current, charge voltage and charge enable are not touched here; they
// have their own setters.
bool bq25798_set_cfg(MivoHalI2cBusHandle* handle) {
    mivo_check(handle != nullptr);
    // Watchdog off (and kicked once so the change takes).
    return modify(handle, RegChargerControl1, control1_watchdog_mask, control1_wd_rst) &&
           // Only the VBUS-present interrupt stays unmasked.
           write8(handle, RegMask0, 0xFE) && write8(handle, RegMask1, 0xFF) &&
           write8(handle, RegMask2, 0xFF) && write8(handle, RegMask3, 0xFF) &&
           // ADC on, continuous, 15 bits, no averaging.
           write8(handle, RegAdcControl, 0x80) &&
           // Ship FET idle, no high-voltage adapter negotiation, no automatic
           // input detection.
           write8(handle, RegChargerControl2, 0x00) &&
           modify(handle, RegChargerControl3, 0, control3_dis_fwd_ooa_pfm) &&
           modify(handle, RegChargerControl5, control5_en_ilim,
                  control5_en_ibat | control5_sfet_present) &&
           // JEITA: voltage setting 3, warm current 2, cool current 1.
           write8(handle, RegTemperatureControl, 0x72) &&
           // Thresholds cool 5, warm 55, hot 60, cold -10 degrees; thermistor used.
           write8(handle, RegNtcControl0, 0x34) && bq25798_set_input_current_limit(handle, 500);
}

bool bq25798_adc_enable(MivoHalI2cBusHandle* handle, bool enable) {
    mivo_check(handle != nullptr);
    // Replaces the whole register, so enabling restores the same ADC mode that bq25798_set_cfg
    // chose.
    return write8(handle, RegAdcControl, enable ? 0x80 : 0x00);
}

bool bq25798_get_charger_status(MivoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    mivo_check(handle != nullptr);
    mivo_check(status != nullptr);
    // The bytes are copied straight over the bit-fields, so the struct has to be exactly as long
    // as the five registers. In the second byte, 0x06 gives vbus_stat 3 (DCP), because the field
    // starts at bit 1.
    static_assert(sizeof(Bq25798ChargerStatus) == 5);
    uint8_t bytes[5];
    // Reading into a local buffer leaves *status unchanged when the transfer fails.
    if(!read(handle, RegStatus0, bytes, sizeof(bytes)))
        return false;
    std::memcpy(status, bytes, sizeof(bytes));
    return true;
}

bool bq25798_get_charger_fault(MivoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    mivo_check(handle != nullptr);
    mivo_check(fault != nullptr);
    // Same direct copy as for the status: one struct byte for each of the two fault registers.
    static_assert(sizeof(Bq25798ChargerFault) == 2);
    uint8_t bytes[2];
    if(!read(handle, RegFault0, bytes, sizeof(bytes)))
        return false;
    std::memcpy(fault, bytes, sizeof(bytes));
    return true;
}

bool bq25798_get_charger_irq_flags(MivoHalI2cBusHandle* handle, uint32_t* flags) {
    mivo_check(handle != nullptr);
    mivo_check(flags != nullptr);
    // Combined low register first, so bytes 0x01, 0x00, 0x20, 0x00 give 0x00200001: VbusPresent
    // and AdcDone. Each byte is widened before its shift, as shifting a promoted int by 24 could
    // run into the sign bit. Since the read clears the flags, the caller has to handle every bit
    // it cares about from this one word.
    uint8_t bytes[4];
    if(!read(handle, RegFlag0, bytes, sizeof(bytes)))
        return false;
    *flags = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
             (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool bq25798_get_adc_values(MivoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    mivo_check(handle != nullptr);
    mivo_check(values != nullptr);
    // Three 16-bit registers from 0x31 up to 0x36. The registers from 0x37 to 0x3A are not needed,
    // hence the second read at 0x3B.
    uint8_t bus[6];
    if(!read(handle, RegIbusAdc, bus, sizeof(bus)))
        return false;
    values->usb_i = be16(&bus[0]);
    // The cast restores the sign: 0xFF38 becomes -200, a discharge of 200 mA.
    values->bat_i = static_cast<int16_t>(be16(&bus[2]));
    values->usb_v = be16(&bus[4]);
    uint8_t bat[8];
    // When this read fails, the USB fields and bat_i already hold new values while the others keep
    // their old ones, so use the struct only after a true result.
    if(!read(handle, RegVbatAdc, bat, sizeof(bat)))
        return false;
    values->bat_v = be16(&bat[0]);
    values->sys_v = be16(&bat[2]);
    // One step is 100/1024 percent, so a raw 512 is 50 percent.
    values->temp_bat_pct = static_cast<float>(be16(&bat[4])) * 0.0976563f;
    // Signed half degrees: 50 is 25.0 and 0xFFF6, which is -10, is -5.0.
    values->temp_charger = static_cast<float>(static_cast<int16_t>(be16(&bat[6]))) * 0.5f;
    return true;
}

bool bq25798_set_input_current_limit(MivoHalI2cBusHandle* handle, uint16_t current_ma) {
    mivo_check(handle != nullptr);
    // A power-delivery contract may offer more than the register takes.
    if(current_ma > 3300)
        current_ma = 3300;
    // The register counts in 10 mA steps and the division rounds down: 500 becomes 50, and so does
    // 505.
    return write16(handle, RegInputCurrentLimit, static_cast<uint16_t>(current_ma / 10));
}

bool bq25798_set_charge_current_limit(MivoHalI2cBusHandle* handle, uint16_t current_ma) {
    mivo_check(handle != nullptr);
    // Checked rather than clamped, unlike the input limit: asking for too much charge current
    // counts as a caller's error.
    mivo_check(current_ma <= 5000);
    return write16(handle, RegChargeCurrentLimit, static_cast<uint16_t>(current_ma / 10));
}

bool bq25798_set_charge_voltage_limit(MivoHalI2cBusHandle* handle, uint16_t voltage_mv) {
    mivo_check(handle != nullptr);
    mivo_check(voltage_mv <= 4200);
    // In 10 mV steps, rounded down so the limit never ends above the request: 4200 becomes 420,
    // 4195 becomes 419.
    return write16(handle, RegChargeVoltageLimit, static_cast<uint16_t>(voltage_mv / 10));
}

bool bq25798_charge_enable(MivoHalI2cBusHandle* handle, bool enable) {
    mivo_check(handle != nullptr);
    // The enable bit is cleared in both cases and set again only to enable; the register's other
    // bits survive.
    return modify(handle, RegChargerControl0, control0_en_chg, enable ? control0_en_chg : 0);
}

bool bq25798_power_switch(MivoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    mivo_check(handle != nullptr);
    // The mode has to fit its two-bit field, or the shift below would spill into neighbouring
    // bits. The unsigned cast makes a negative value fail too.
    mivo_check(static_cast<unsigned>(mode) <= Bq25798PowerReset);
    // Bits 2 to 0 are replaced and the rest kept. For Bq25798PowerOff they become (2 << 1) | 1 =
    // 5, which also skips the chip's delay.
    return modify(handle, RegChargerControl2, control2_sdrv_ctrl_mask | control2_sdrv_dly,
                  static_cast<uint8_t>(control2_sdrv_dly |
                                       (static_cast<unsigned>(mode) << control2_sdrv_ctrl_shift)));
}
