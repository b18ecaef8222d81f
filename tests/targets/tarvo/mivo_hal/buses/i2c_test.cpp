/*
 * Runs the HAL's I2C transfers against a modelled peripheral and checks both the data and the
 * traffic on the bus. A case acquires the handle, exchanges bytes with a Memory device attached to
 * the model, releases the handle, and compares the recorded events, written as a short string by
 * shape, with the expected sequence. Cases that compare traffic clear the trace after the acquire,
 * so it holds just their own transfers. Transfers need an acquired handle and a non-zero timeout;
 * otherwise the HAL halts.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

constexpr uint8_t device_address = 0x90;

// A register-file device: the first written byte sets the pointer, later
// bytes write and reads auto-increment. It can refuse a byte by position.
struct Memory {
    // Larger than the one-byte pointer can address: a transfer starts within 0 to 255, but a long
    // one runs on past 255, as the 300-byte read does.
    uint8_t regs[512] = {};
    size_t pointer = 0;
    bool pointer_set = false;
    // The count starts at 0, so -1 matches no byte and nothing is refused.
    int nack_at_write = -1; // index of the written byte to refuse
    int written = 0;

    // A start for writing expects a new pointer byte and restarts the count. A start for reading
    // leaves the pointer alone, which is how a read continues from the register the preceding
    // write selected.
    static bool start(void* context, bool read) {
        auto* m = static_cast<Memory*>(context);
        if(!read) {
            m->pointer_set = false;
            m->written = 0;
        }
        return true;
    }
    static bool write(void* context, uint8_t byte) {
        auto* m = static_cast<Memory*>(context);
        // The increment happens for a refused byte too. Index 0 is the pointer byte, so data bytes
        // count from 1.
        if(m->written++ == m->nack_at_write)
            return false;
        if(!m->pointer_set) {
            m->pointer = byte;
            m->pointer_set = true;
        } else {
            // The modulo keeps the access inside the array while the pointer itself goes on
            // growing.
            m->regs[m->pointer++ % sizeof(m->regs)] = byte;
        }
        return true;
    }
    static uint8_t read(void* context) {
        auto* m = static_cast<Memory*>(context);
        return m->regs[m->pointer++ % sizeof(m->regs)];
    }
};

const McuI2cDeviceOps memory_ops = {Memory::start, Memory::write, Memory::read, nullptr};

// Writes events as text: S(W) or S(R) for a start, C and a count for a chunk, N for a refusal, P
// for a stop. The letter after the count is the chunk's end: r for reload, a for automatic, s for
// any other. With bytes, "S(W) C1a 10 P" is a one-byte write of 0x10.
std::string shape(const std::vector<McuI2cEvent>& events, bool with_bytes = false) {
    std::string text;
    for(const McuI2cEvent& e : events) {
        // A byte that is not going to be printed must not leave a stray space behind.
        if(!text.empty() && (with_bytes || e.type != McuI2cEventByte))
            text += ' ';
        switch(e.type) {
            case McuI2cEventStart:
                text += (e.value & 1) ? "S(R)" : "S(W)";
                break;
            case McuI2cEventChunk:
                text += "C" + std::to_string(e.value) +
                        (e.end == McuI2cEndReload ? "r"
                         : e.end == McuI2cEndAuto ? "a"
                                                  : "s");
                break;
            case McuI2cEventByte:
                if(with_bytes) {
                    char hex[8];
                    std::snprintf(hex, sizeof(hex), "%02X", e.value);
                    text += hex;
                }
                break;
            case McuI2cEventNack:
                text += "N";
                break;
            case McuI2cEventStop:
                text += "P";
                break;
        }
    }
    return text;
}

class I2cTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        // Attached after the base set-up, which resets the bus model.
        mcu_i2c_attach(0, device_address, &memory_ops, &memory);
        // Gives neighbouring registers different values: register 0x10 holds 16 x 7 + 1 = 0x71,
        // then come 0x78 and 0x7F. The pattern repeats after 256 registers.
        for(size_t i = 0; i < sizeof(memory.regs); i++)
            memory.regs[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    void TearDown() override {
        mcu_i2c_detach(0, device_address);
    }
    std::vector<McuI2cEvent> trace() {
        // The first call passes no buffer and returns the number of events, which sizes the vector
        // for the second.
        std::vector<McuI2cEvent> events(mcu_i2c_trace(0, nullptr, 0));
        mcu_i2c_trace(0, events.data(), events.size());
        return events;
    }
    Memory memory;
    MivoHalI2cBusHandle* const handle = &mivo_hal_i2c_handle_1;
};

// A chunk's count goes up to 255, so 300 bytes become 255 and 45. The first chunk ends in reload,
// which keeps the transaction open without a second start. No pointer is written, so the read
// begins at register 0.
TEST_F(I2cTest, LongReadIsChunkedUnderOneStartAndOneStop) {
    mivo_hal_i2c_acquire(handle);
    uint8_t data[300] = {};
    mcu_i2c_trace_clear(0);
    ASSERT_TRUE(mivo_hal_i2c_rx_ext(handle, device_address, false, data, sizeof(data),
                                    MivoHalI2cBeginStart, MivoHalI2cEndStop, 50));
    mivo_hal_i2c_release(handle);
    EXPECT_EQ(shape(trace()), "S(R) C255r C45a P");
    for(size_t i = 0; i < sizeof(data); i++)
        ASSERT_EQ(data[i], static_cast<uint8_t>(i * 7 + 1)) << i;
}

// The pointer byte 0x10 goes out in a transaction of its own. The device keeps it across the stop,
// so the read returns registers 0x10 to 0x12.
TEST_F(I2cTest, WriteThenReadAreTwoTransactionsWithAStopBetween) {
    mivo_hal_i2c_acquire(handle);
    uint8_t data[3] = {};
    const uint8_t reg = 0x10;
    mcu_i2c_trace_clear(0);
    ASSERT_TRUE(mivo_hal_i2c_trx(handle, device_address, &reg, 1, data, sizeof(data), 50));
    mivo_hal_i2c_release(handle);
    EXPECT_EQ(shape(trace(), true), "S(W) C1a 10 P S(R) C3a 71 78 7F P");
    EXPECT_EQ(data[0], 0x71);
    EXPECT_EQ(data[2], 0x7F);
}

// 0x1234 goes out as 12 then 34, so register 0x20 gets 0x12 and 0x21 gets 0x34. Reading 0x21 back
// on its own confirms the order from the device's side.
TEST_F(I2cTest, Register16IsSentHighByteFirst) {
    mivo_hal_i2c_acquire(handle);
    mcu_i2c_trace_clear(0);
    ASSERT_TRUE(mivo_hal_i2c_write_reg_16(handle, device_address, 0x20, 0x1234, 50));
    ASSERT_TRUE(mivo_hal_i2c_write_reg_8(handle, device_address, 0x22, 0xAB, 50));
    uint8_t value = 0;
    ASSERT_TRUE(mivo_hal_i2c_read_reg_8(handle, device_address, 0x21, &value, 50));
    mivo_hal_i2c_release(handle);
    EXPECT_EQ(shape(trace(), true),
              "S(W) C3a 20 12 34 P S(W) C2a 22 AB P S(W) C1a 21 P S(R) C1a 34 P");
    EXPECT_EQ(memory.regs[0x20], 0x12);
    EXPECT_EQ(value, 0x34);
}

struct ShapeCase {
    const char* name;
    // How the first write ends and how the second transfer begins have to fit together:
    // await-restart with restart, pause with resume.
    MivoHalI2cEnd first_end;
    MivoHalI2cBegin second_begin;
    const char* expected;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class I2cShapeTest : public I2cTest, public ::testing::WithParamInterface<ShapeCase> {};

// A write that does not stop, continued by a repeated start read or by a
// resumed write.
TEST_P(I2cShapeTest, BeginAndEndModesShapeTheTransaction) {
    const ShapeCase& c = GetParam();
    mivo_hal_i2c_acquire(handle);
    mcu_i2c_trace_clear(0);
    const uint8_t first[2] = {0x40, 0x01};
    ASSERT_TRUE(mivo_hal_i2c_tx_ext(handle, device_address, false, first, sizeof(first),
                                    MivoHalI2cBeginStart, c.first_end, 50));
    uint8_t second[2] = {0x02, 0x03};
    // A restart sends a new start and may turn the direction round, so it reads. A resume
    // continues the open write, so it sends more bytes and the trace shows no second start.
    if(c.second_begin == MivoHalI2cBeginRestart) {
        ASSERT_TRUE(mivo_hal_i2c_rx_ext(handle, device_address, false, second, sizeof(second),
                                        c.second_begin, MivoHalI2cEndStop, 50));
    } else {
        ASSERT_TRUE(mivo_hal_i2c_tx_ext(handle, device_address, false, second, sizeof(second),
                                        c.second_begin, MivoHalI2cEndStop, 50));
    }
    mivo_hal_i2c_release(handle);
    EXPECT_EQ(shape(trace()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, I2cShapeTest,
                         ::testing::Values(ShapeCase{"RepeatedStartRead", MivoHalI2cEndAwaitRestart,
                                                     MivoHalI2cBeginRestart, "S(W) C2s S(R) C2a P"},
                                           ShapeCase{"PausedWriteResumed", MivoHalI2cEndPause,
                                                     MivoHalI2cBeginResume, "S(W) C2r C2a P"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cTest, UnansweredAddressFailsAndLeavesTheBusFree) {
    mivo_hal_i2c_acquire(handle);
    const uint8_t bytes[2] = {1, 2};
    mcu_i2c_trace_clear(0);
    // No device is attached at 0x30. The trace must still end in a stop, or the bus would stay
    // busy for the next transfer.
    EXPECT_FALSE(mivo_hal_i2c_tx(handle, 0x30, bytes, sizeof(bytes), 50));
    EXPECT_EQ(shape(trace()), "S(W) C2a N P");
    EXPECT_EQ(mcu_i2c_status(0) & MCU_I2C_BUSY, 0U);
    // Sent without a new acquire, to show that the failure left the peripheral usable.
    EXPECT_TRUE(mivo_hal_i2c_tx(handle, device_address, bytes, sizeof(bytes), 50));
    mivo_hal_i2c_release(handle);
}

// A refusal of the last byte comes when nothing is left to send, so the write must still look for
// it before reporting success. Flags left set would be taken for the next transfer's, hence the
// status check.
TEST_F(I2cTest, RefusedByteFailsTheWrite) {
    for(int at : {1, 2}) {
        memory.nack_at_write = at; // the middle byte, then the last one
        mivo_hal_i2c_acquire(handle);
        const uint8_t bytes[3] = {0x50, 1, 2};
        EXPECT_FALSE(mivo_hal_i2c_tx(handle, device_address, bytes, sizeof(bytes), 50)) << at;
        EXPECT_EQ(mcu_i2c_status(0) & (MCU_I2C_BUSY | MCU_I2C_STOPF | MCU_I2C_NACKF), 0U);
        mivo_hal_i2c_release(handle);
    }
}

// With the line held, the read must give up after its 5 ms timeout rather than hang. The line is
// let go before the second acquire, after which the same read succeeds.
TEST_F(I2cTest, HeldDataLineTimesOut) {
    mcu_i2c_set_stuck(0, true);
    mivo_hal_i2c_acquire(handle);
    uint8_t value = 0;
    EXPECT_FALSE(mivo_hal_i2c_read_reg_8(handle, device_address, 0, &value, 5));
    mivo_hal_i2c_release(handle);
    mcu_i2c_set_stuck(0, false);
    mivo_hal_i2c_acquire(handle);
    EXPECT_TRUE(mivo_hal_i2c_read_reg_8(handle, device_address, 0, &value, 5));
    mivo_hal_i2c_release(handle);
}

TEST_F(I2cTest, AcquireSetsThePeripheralUpAndReleaseParksThePins) {
    mivo_hal_i2c_acquire(handle);
    EXPECT_TRUE(mcu_i2c(0)->enabled);
    EXPECT_EQ(mcu_i2c(0)->timing, 0x10F02A89U);
    EXPECT_TRUE(mcu_i2c(0)->analog_filter);
    EXPECT_TRUE(mivo_hal_bus_is_enabled(MivoHalBusI2C1));
    const McuGpioPinConfig sda = mcu_gpio_get_config(1, 9);
    EXPECT_EQ(sda.mode, McuGpioModeAltFn);
    // I2C lines are shared and pulled up, so a pin may pull low but must not drive high.
    EXPECT_TRUE(sda.open_drain);
    EXPECT_EQ(sda.alt_fn, 4);
    EXPECT_EQ(mivo_hal_i2c_bus_1.current_handle, handle);
    mivo_hal_i2c_release(handle);
    // Release undoes the acquire: peripheral off, bus clock off, pin in analog mode, and no
    // current handle, so another acquire can follow.
    EXPECT_FALSE(mcu_i2c(0)->enabled);
    EXPECT_FALSE(mivo_hal_bus_is_enabled(MivoHalBusI2C1));
    EXPECT_EQ(mcu_gpio_get_config(1, 9).mode, McuGpioModeAnalog);
    EXPECT_TRUE(mcu_gpio_get_config(1, 9).output);
    EXPECT_EQ(mivo_hal_i2c_bus_1.current_handle, nullptr);
}

using I2cDeathTest = I2cTest;

// Each statement runs in its own child process, so the parent's handle stays unacquired
// throughout. The first two halt for that reason; the last acquires it inside the child and halts
// on the zero timeout.
TEST_F(I2cDeathTest, MisuseHalts) {
    uint8_t value = 0;
    EXPECT_DEATH(mivo_hal_i2c_read_reg_8(handle, device_address, 0, &value, 50),
                 "mivo_check failed");
    EXPECT_DEATH(mivo_hal_i2c_release(handle), "mivo_check failed");
    EXPECT_DEATH(
        {
            mivo_hal_i2c_acquire(handle);
            mivo_hal_i2c_tx(handle, device_address, &value, 1, 0);
        },
        "mivo_check failed");
}

} // namespace
