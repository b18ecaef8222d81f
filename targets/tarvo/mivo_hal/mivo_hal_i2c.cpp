/*
 * Runs polled I2C transfers on a bus that one handle at a time may use. Acquire locks the bus,
 * records the handle, opens the clock gate and sets up pins and peripheral; release undoes these
 * steps in reverse order. The bus callback does the locking and clocking, the handle callback the
 * pins and registers. Every transfer call ends in transaction, which checks that its handle is the
 * recorded one, cuts the data into chunks and moves each with move_chunk under a single deadline.
 * The early init creates the mutex and so has to run before the first acquire.
 */
#include "mivo_hal_i2c.h"

#include <algorithm>

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "mcu_i2c.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_gpio.h"

namespace {

constexpr const char* TAG = "MivoHalI2c";
// The chunk length is passed on as a uint8_t, so 255 is the largest that fits; 256 would be cast
// to 0.
constexpr size_t chunk_max = 255;
constexpr uint32_t timing_fast_mode = 0x10F02A89; // about 400 kHz from 160 MHz

// Exists only between the Init and Deinit events; the Lock and Unlock events depend on it.
MivoMutex* bus_1_mutex = nullptr;

void bus_1_event(MivoHalI2cBus* bus, MivoHalI2cBusEvent event) {
    (void)bus;
    switch(event) {
        case MivoHalI2cBusEventInit:
            bus_1_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
            mivo_hal_i2c_bus_1.current_handle = nullptr;
            break;
        case MivoHalI2cBusEventDeinit:
            mivo_mutex_free(bus_1_mutex);
            bus_1_mutex = nullptr;
            break;
        case MivoHalI2cBusEventLock:
            // Waits for the bus without limit. The time-out of a transfer starts later and does
            // not cover this wait.
            mivo_check(mivo_mutex_acquire(bus_1_mutex, MivoWaitForever) == MivoStatusOk);
            break;
        case MivoHalI2cBusEventUnlock:
            mivo_check(mivo_mutex_release(bus_1_mutex) == MivoStatusOk);
            break;
        case MivoHalI2cBusEventActivate: {
            // The kernel clock is the APB clock; only the gate is modelled.
            mivo_hal::Critical critical;
            mivo_hal_bus_enable(MivoHalBusI2C1);
            break;
        }
        // The critical object lives until the closing brace, so the change to the clock gate
        // happens inside the critical section.
        case MivoHalI2cBusEventDeactivate: {
            mivo_hal::Critical critical;
            mivo_hal_bus_disable(MivoHalBusI2C1);
            break;
        }
    }
}

// Runs with the clock gate open in both directions: acquire opens it before the Activate event,
// and release closes it after the Deactivate event.
void handle_1_event(MivoHalI2cBusHandle* handle, MivoHalI2cBusHandleEvent event) {
    McuI2cConfig* i2c = mcu_i2c(handle->bus->i2c);
    if(event == MivoHalI2cBusHandleEventActivate) {
        // I2C lines are shared and devices only pull them low, hence open-drain: a push-pull
        // output could drive high against a device holding the line low.
        mivo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow,
                              GpioAltFn4I2C1);
        mivo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow,
                              GpioAltFn4I2C1);
        *i2c = McuI2cConfig{};
        i2c->timing = timing_fast_mode;
        i2c->analog_filter = true;
        i2c->digital_filter = 0;
        i2c->own_address = 0;
        i2c->ack = true;
        i2c->autoend_default = true;
        i2c->own_address2 = false;
        i2c->general_call = false;
        i2c->no_stretch = false;
        // Set last, when timing and filters are already in place.
        i2c->enabled = true;
    } else {
        // The peripheral goes off before its pins change, so it is not working the lines while
        // they turn analog.
        i2c->enabled = false;
        mivo_hal_gpio_write(&gpio_i2c_sda, true);
        mivo_hal_gpio_write(&gpio_i2c_scl, true);
        mivo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        mivo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

// Catches a transfer or release without a matching acquire. It compares handles, not threads, so
// the thread that acquired the handle has to be the one that uses and releases it.
void check_current(const MivoHalI2cBusHandle* handle) {
    mivo_check(handle != nullptr);
    mivo_check(handle->bus->current_handle == handle);
}

// Tests the condition before the timer, so a condition that already holds succeeds even with an
// expired timer. It spins without sleeping.
template <typename Condition> bool wait_for(MivoHalCortexTimer timer, Condition condition) {
    while(!condition()) {
        if(mivo_hal_cortex_timer_is_expired(timer))
            return false;
    }
    return true;
}

// Moves one chunk byte by byte. A stop without transfer-complete means the
// address or a byte was not acknowledged.
bool move_chunk(unsigned i2c, bool read, uint8_t* data, size_t size, MivoHalCortexTimer timer) {
    // With size 0 the loop is skipped, and the result rests on the flags that transaction checks
    // afterwards.
    for(size_t i = 0; i < size; i++) {
        const uint32_t ready = read ? MCU_I2C_RXNE : MCU_I2C_TXIS;
        for(;;) {
            const uint32_t status = mcu_i2c_status(i2c);
            // Readiness is tested before the stop: at the end of an auto-end read the stop can
            // already be flagged while the last byte still waits to be collected.
            if(status & ready)
                break;
            if((status & MCU_I2C_STOPF) && !(status & (MCU_I2C_TC | MCU_I2C_TCR)))
                return false;
            if(mivo_hal_cortex_timer_is_expired(timer))
                return false;
        }
        if(read) {
            data[i] = mcu_i2c_read_data(i2c);
        } else {
            mcu_i2c_write_data(i2c, data[i]);
        }
    }
    return true;
}

bool transaction(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, bool read,
                 uint8_t* data, size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end,
                 uint32_t timeout) {
    check_current(handle);
    mivo_check(begin <= MivoHalI2cBeginResume && end <= MivoHalI2cEndPause);
    const unsigned i2c = handle->bus->i2c;
    // Milliseconds to microseconds: 50 becomes 50000. The product is 32 bits wide, so 4294967 ms
    // is the largest time-out that fits. The one timer covers the wait for a free bus and all
    // chunks.
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(timeout * 1000U);

    // Only a fresh start waits for an idle bus. After AwaitRestart or Pause the bus is still held
    // by this peripheral, so waiting for it to go idle would run into the time-out.
    if(begin == MivoHalI2cBeginStart &&
       !wait_for(timer, [i2c] { return !(mcu_i2c_status(i2c) & MCU_I2C_BUSY); })) {
        return false;
    }

    size_t done = 0;
    bool first = true;
    // The body runs at least once, so size 0 still sends the address with an empty chunk, and the
    // result tells whether a device acknowledged it.
    do {
        // For 600 bytes the chunks are 255, 255 and 90; last becomes true only at the third, where
        // 510 + 90 reaches 600.
        const size_t chunk = std::min(size - done, chunk_max);
        const bool last = done + chunk >= size;
        // Reload stays in force for chunks with more to follow and for a final chunk that ends in
        // Pause; in both cases the peripheral holds the bus and expects another program call.
        McuI2cEnd mode = McuI2cEndReload;
        if(last && end == MivoHalI2cEndStop)
            mode = McuI2cEndAuto;
        if(last && end == MivoHalI2cEndAwaitRestart)
            mode = McuI2cEndSoftware;
        // A ten-bit repeated-start read sends its read header; the model
        // takes it as the start of a read.
        mcu_i2c_program(i2c, address, ten_bit, read, static_cast<uint8_t>(chunk), mode,
                        first && begin != MivoHalI2cBeginResume);

        bool ok = move_chunk(i2c, read, data + done, chunk, timer);
        if(ok) {
            // The flag to wait for depends on the end mode: automatic end finishes with a stop,
            // software end with TC, and reload with TCR.
            const uint32_t done_flags =
                mode == McuI2cEndAuto ? MCU_I2C_STOPF : (MCU_I2C_TC | MCU_I2C_TCR);
            ok = wait_for(timer,
                          [i2c, done_flags] { return (mcu_i2c_status(i2c) & done_flags) != 0; });
        }
        // A not-acknowledged last byte also ends in a stop: never report it as
        // a success.
        if(mcu_i2c_status(i2c) & MCU_I2C_NACKF)
            ok = false;
        // A leftover stop flag would make move_chunk take the next transfer for a refused one, so
        // the flags are cleared on failure too.
        mcu_i2c_clear(i2c, MCU_I2C_STOPF | MCU_I2C_NACKF);
        if(!ok)
            return false;
        done += chunk;
        // Later chunks continue the same transfer; another start would send the address again in
        // the middle of the data.
        first = false;
    } while(done < size);
    return true;
}

} // namespace

MivoHalI2cBus mivo_hal_i2c_bus_1 = {0, nullptr, bus_1_event};
MivoHalI2cBusHandle mivo_hal_i2c_handle_1 = {&mivo_hal_i2c_bus_1, handle_1_event};

void mivo_hal_i2c_init_early(void) {
    mivo_hal_i2c_bus_1.callback(&mivo_hal_i2c_bus_1, MivoHalI2cBusEventInit);
}

// The bus has to be released by then, because its mutex is freed here.
void mivo_hal_i2c_deinit_early(void) {
    mivo_hal_i2c_bus_1.callback(&mivo_hal_i2c_bus_1, MivoHalI2cBusEventDeinit);
}

void mivo_hal_i2c_init(void) {
    MIVO_LOG_I(TAG, "Init OK");
}

void mivo_hal_i2c_acquire(MivoHalI2cBusHandle* handle) {
    mivo_check(handle != nullptr);
    MivoHalI2cBus* bus = handle->bus;
    bus->callback(bus, MivoHalI2cBusEventLock);
    // Release clears the field before unlocking, so a handle found here after the lock means the
    // pairing was broken.
    mivo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, MivoHalI2cBusEventActivate);
    handle->callback(handle, MivoHalI2cBusHandleEventActivate);
}

void mivo_hal_i2c_release(MivoHalI2cBusHandle* handle) {
    check_current(handle);
    MivoHalI2cBus* bus = handle->bus;
    handle->callback(handle, MivoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, MivoHalI2cBusEventDeactivate);
    // Cleared while the mutex is still held; otherwise a waiting thread could get the lock and
    // fail the check in acquire.
    bus->current_handle = nullptr;
    bus->callback(bus, MivoHalI2cBusEventUnlock);
}

bool mivo_hal_i2c_tx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit,
                         const uint8_t* data, size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end,
                         uint32_t timeout) {
    // A null buffer is accepted only for an address-only transfer.
    mivo_check(data != nullptr || size == 0);
    // The transfer only reads the buffer.
    return transaction(handle, address, ten_bit, false, const_cast<uint8_t*>(data), size, begin,
                       end, timeout);
}

bool mivo_hal_i2c_rx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout) {
    mivo_check(data != nullptr || size == 0);
    return transaction(handle, address, ten_bit, true, data, size, begin, end, timeout);
}

bool mivo_hal_i2c_tx(MivoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout) {
    mivo_check(timeout > 0);
    return mivo_hal_i2c_tx_ext(handle, address, false, data, size, MivoHalI2cBeginStart,
                               MivoHalI2cEndStop, timeout);
}

// The read is skipped when the write fails. Each half starts its own timer, so a time-out of 10 ms
// allows up to about 20 ms in total. A stop separates the halves.
bool mivo_hal_i2c_trx(MivoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data,
                      size_t tx_size, uint8_t* rx_data, size_t rx_size, uint32_t timeout) {
    return mivo_hal_i2c_tx_ext(handle, address, false, tx_data, tx_size, MivoHalI2cBeginStart,
                               MivoHalI2cEndStop, timeout) &&
           mivo_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, MivoHalI2cBeginStart,
                               MivoHalI2cEndStop, timeout);
}

bool mivo_hal_i2c_read_reg_8(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                             uint8_t* data, uint32_t timeout) {
    return mivo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout);
}

// The start register is sent once, so reading several bytes relies on the device advancing its
// register address by itself.
bool mivo_hal_i2c_read_mem(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t start_reg,
                           uint8_t* data, size_t length, uint32_t timeout) {
    return mivo_hal_i2c_trx(handle, address, &start_reg, 1, data, length, timeout);
}

bool mivo_hal_i2c_write_reg_8(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                              uint8_t data, uint32_t timeout) {
    // Register and value go out in one transaction, with no stop between them.
    const uint8_t bytes[2] = {reg, data};
    return mivo_hal_i2c_tx(handle, address, bytes, sizeof(bytes), timeout);
}

bool mivo_hal_i2c_write_reg_16(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                               uint16_t data, uint32_t timeout) {
    // 0x1234 is sent as 0x12, then 0x34.
    const uint8_t bytes[3] = {reg, static_cast<uint8_t>(data >> 8),
                              static_cast<uint8_t>(data & 0xFF)};
    return mivo_hal_i2c_tx(handle, address, bytes, sizeof(bytes), timeout);
}
