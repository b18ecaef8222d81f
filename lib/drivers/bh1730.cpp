/*
 * Sets up an ambient light sensor over I2C and reads its two 16-bit channels, raw or converted to
 * lux from the ratio between them. The bh1730_ functions do the work, and the
 * mivo_hal_light_sensor_ functions forward to them, picking a channel by wavelength. Nothing is
 * remembered between calls. The lux formula assumes the gain and integration time that bh1730_init
 * writes, so init has to succeed before a reading means anything.
 */
#include "bh1730.h"

#include "core/check.h"
#include "mivo_hal_light_sensor.h"

namespace {

constexpr uint32_t timeout_ms = 50;
// ORed into each register number on its way out: RegData0, 0x14, is sent as 0x94.
constexpr uint8_t command = 0x80;

enum : uint8_t {
    RegControl = 0x00,
    RegTiming = 0x01,
    RegGain = 0x07,
    RegData0 = 0x14,
    RegData1 = 0x16,
};

constexpr uint8_t control_start = 0x03; // power on, ADC on, continuous
// integration_ms is worked out from this code, so the two have to change together or lux is scaled
// wrongly.
constexpr uint8_t timing_code = 0xDA;   // 218
constexpr uint8_t gain_x1 = 0x00;

// 2.8 us x 964 x (256 - 218) / 1000
constexpr float integration_ms = 102.5696f;

// Does not take the bus; bh1730_init holds it across its three writes.
bool write(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return mivo_hal_i2c_write_reg_8(handle, BH1730_ADDRESS, static_cast<uint8_t>(command | reg),
                                    value, timeout_ms);
}

// Takes the bus itself, and keeps the result in a local so that the release also happens after a
// failed transfer.
bool read(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    mivo_check(handle != nullptr);
    mivo_check(data != nullptr);
    mivo_hal_i2c_acquire(handle);
    const bool ok = mivo_hal_i2c_read_mem(
        handle, BH1730_ADDRESS, static_cast<uint8_t>(command | reg), data, size, timeout_ms);
    mivo_hal_i2c_release(handle);
    return ok;
}

// The low byte comes first: 0x34, 0x12 gives 0x1234. On failure *value is left as it was.
bool read16(MivoHalI2cBusHandle* handle, uint8_t reg, uint16_t* value) {
    mivo_check(value != nullptr);
    uint8_t bytes[2];
    if(!read(handle, reg, bytes, sizeof(bytes)))
        return false;
    *value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

} // namespace

bool bh1730_init(MivoHalI2cBusHandle* handle) {
    mivo_check(handle != nullptr);
    mivo_hal_i2c_acquire(handle);
    const bool ok = write(handle, RegControl, control_start) &&
                    write(handle, RegTiming, timing_code) && write(handle, RegGain, gain_x1);
    mivo_hal_i2c_release(handle);
    return ok;
}

bool bh1730_read_raw_data0(MivoHalI2cBusHandle* handle, uint16_t* value) {
    return read16(handle, RegData0, value);
}

bool bh1730_read_raw_data1(MivoHalI2cBusHandle* handle, uint16_t* value) {
    return read16(handle, RegData1, value);
}

float bh1730_lux_from_raw(uint16_t data0, uint16_t data1) {
    // Keeps the division below from dividing by zero.
    if(data0 == 0)
        return 0.0f;
    const float d0 = data0;
    const float d1 = data1;
    const float ratio = d1 / d0;
    float c0 = 0;
    float c1 = 0;
    // Each range of the ratio has its own pair of weights. With data0 = 1000 and data1 = 400 the
    // ratio is 0.4, the second range applies, and 795 - 343.6 gives about 451.5 lux.
    if(ratio < 0.26f) {
        c0 = 1.29f;
        c1 = 2.733f;
    } else if(ratio < 0.55f) {
        c0 = 0.795f;
        c1 = 0.859f;
    } else if(ratio < 1.09f) {
        c0 = 0.51f;
        c1 = 0.345f;
    } else if(ratio < 2.13f) {
        c0 = 0.276f;
        c1 = 0.13f;
    } else {
        return 0.0f;
    }
    const float lux = (c0 * d0 - c1 * d1) * 102.6f / integration_ms;
    // Near the top of the last range the formula dips below zero.
    return lux > 0.0f ? lux : 0.0f;
}

bool bh1730_read_lux(MivoHalI2cBusHandle* handle, float* lux) {
    mivo_check(lux != nullptr);
    uint8_t bytes[4];
    // Four bytes from 0x14 run on through RegData1 at 0x16, so one transfer fetches both channels.
    if(!read(handle, RegData0, bytes, sizeof(bytes)))
        return false;
    const uint16_t data0 = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    const uint16_t data1 = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    *lux = bh1730_lux_from_raw(data0, data1);
    return true;
}

bool mivo_hal_light_sensor_init(MivoHalI2cBusHandle* handle) {
    return bh1730_init(handle);
}

bool mivo_hal_light_sensor_read_raw(MivoHalI2cBusHandle* handle,
                                    MivoHalLightSensorLightWavelength wavelength, uint16_t* value) {
    switch(wavelength) {
        case MivoHalLightSensorLightWavelength600nm:
            return bh1730_read_raw_data0(handle, value);
        case MivoHalLightSensorLightWavelength840nm:
            return bh1730_read_raw_data1(handle, value);
    }
    // Reached for a value outside the enum; *value is not written.
    return false;
}

bool mivo_hal_light_sensor_read_lux(MivoHalI2cBusHandle* handle, float* lux) {
    return bh1730_read_lux(handle, lux);
}
