/*
 * Checks the texts that identify a device and the serial driver, from baud rates up to the log
 * port. Identity tests set a fixed unique id and collect the reported properties through a
 * callback. Serial tests drive a port of the chip model: a sink takes what the port sends, fed
 * bytes play the peer, and callbacks record events from interrupts. The fixtures set up the bus
 * before they open a port and close it afterwards. In the log port test, log lines appear only
 * while nobody has acquired the port.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/mivo_string.h"
#include "mcu_core.h"
#include "mcu_uart.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_serial.h"
#include "mivo_hal_version.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_interrupt_isr.h"
#include "mcu_nvic.h"
#include "wait_until.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// Parameterised cases are named by their index: their values hold pointers.
using case_name = mivo_test::CaseIndexName;

// The three words differ and have leading zeros, so a swapped word or lost padding would show in
// the text.
const uint32_t uid[3] = {0x00AB1234U, 0xCD56EF78U, 0x0000000FU};

std::vector<std::pair<std::string, std::string>> collected;
bool last_seen = false;

void collect(const char* key, const char* value, bool last, void*) {
    collected.emplace_back(key, value);
    // Overwritten on each call, so after a run it tells whether the final property was the one
    // marked as last.
    last_seen = last;
}

class IdentityTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mcu_uid_set(uid);
        collected.clear();
    }
};

TEST_F(IdentityTest, UniqueIdTextIsWordTwoFirst) {
    MivoString* text = mivo_string_alloc();
    mivo_hal_version_get_uid_str(text);
    // Word two comes first as 0000000f, then cd56ef78, then 00ab1234, each padded to eight digits.
    EXPECT_STREQ(mivo_string_get_cstr(text), "0000000fcd56ef7800ab1234");
    mivo_string_free(text);
}

TEST_F(IdentityTest, MacAddressFromPrefixAndUniqueId) {
    const uint8_t* mac = mivo_hal_version_get_ble_mac();
    // The last three bytes come from the unique id: AB and 34 stand in word zero and 56 in word
    // one. They are not neighbours, so the order in which they are picked matters.
    const uint8_t expected[6] = {0x02, 0x4F, 0x52, 0xAB, 0x34, 0x56};
    EXPECT_EQ(0, std::memcmp(mac, expected, 6));
}

TEST_F(IdentityTest, PropertyKeysWithBothSeparators) {
    mivo_hal_info_get(collect, '_', nullptr);
    ASSERT_EQ(collected.size(), 12U);
    EXPECT_EQ(collected[0].first, "u5_firmware_commit");
    EXPECT_EQ(collected[1].first, "u5_firmware_commit_dirty");
    EXPECT_EQ(collected[2].first, "u5_firmware_branch");
    EXPECT_EQ(collected[6].first, "u5_firmware_api_major");
    EXPECT_EQ(collected[6].second, "0");
    EXPECT_EQ(collected[10].first, "u5_usb_mac");
    EXPECT_EQ(collected[10].second, "02:4f:52:ab:34:56");
    EXPECT_EQ(collected[11].first, "u5_hardware_uid");
    EXPECT_EQ(collected[11].second, "0000000fcd56ef7800ab1234");
    EXPECT_TRUE(last_seen);
    collected.clear();
    mivo_hal_info_get(collect, '.', nullptr);
    // The separator changes more than the joining character: with a dot the first key ends in an
    // extra part, hash, which the underscore form leaves out.
    EXPECT_EQ(collected[0].first, "u5.firmware.commit.hash");
    EXPECT_EQ(collected[2].first, "u5.firmware.branch.name");
    // The value depends on the state of the source tree at build time, so either word is accepted.
    EXPECT_EQ(collected[1].second == "true" || collected[1].second == "false", true);
}

TEST_F(IdentityTest, PropertyKeysAreThePartsJoinedBySeparator) {
    PropertyValueContext property = {
        mivo_string_alloc(), mivo_string_alloc(), collect, '.', false, nullptr};
    // The number says how many of the following strings are key parts. Without a format, the next
    // argument is the value itself, so A and B make the key and "text" is the value.
    property_value_out(&property, nullptr, 2, "A", "B", "text");
    property_value_out(&property, nullptr, 1, "A", "alone");
    property.last = true;
    // With a format, what follows the three key parts are its arguments: 7 and "seven" give
    // 7-seven. A wrong number would shift key parts into the value.
    property_value_out(&property, "%d-%s", 3, "x", "y", "z", 7, "seven");
    ASSERT_EQ(collected.size(), 3U);
    EXPECT_EQ(collected[0], std::make_pair(std::string("A.B"), std::string("text")));
    EXPECT_EQ(collected[1], std::make_pair(std::string("A"), std::string("alone")));
    EXPECT_EQ(collected[2], std::make_pair(std::string("x.y.z"), std::string("7-seven")));
    EXPECT_TRUE(last_seen);
    mivo_string_free(property.key);
    mivo_string_free(property.value);
}

class SerialTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_hal_cortex_init_early();
        mivo_hal_bus_init_early();
        // The handle is filled in by hand, without acquiring it from the serial control. The model
        // counts ports from zero, so this port is number 1 there.
        handle_.id = MivoHalSerialIdUsart2;
        handle_.in_use = true;
    }
    void TearDown() override {
        mivo_hal_serial_deinit(&handle_);
    }
    MivoHalSerialHandle handle_{};
};

// A requested rate, whether 8-fold oversampling is expected for it, and the rate that the rounded
// divider really gives.
struct BaudCase {
    uint32_t rate;
    bool over8;
    uint32_t actual;
};

class BaudTest : public SerialTest, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(BaudTest, DividerRuleAtTheFullClock) {
    // The clock must be raised before the port is opened, because the divider is worked out from
    // it.
    mivo_hal_clock_init();
    const BaudCase c = GetParam();
    mivo_hal_serial_init(&handle_, c.rate);
    EXPECT_EQ(mcu_uart(1)->over8, c.over8);
    EXPECT_EQ(mivo_hal_serial_get_baud_rate(&handle_), c.actual);
}

// The figures fit a 160 MHz clock. For 115200 the divider is 1388.9, rounded to 1389, which gives
// 115190. Up to 10000000, a sixteenth of the clock, 16-fold oversampling is used; one more
// switches to 8-fold, where 11250000 needs 28.4 half steps, rounded to 28, and gives 11428571.
INSTANTIATE_TEST_SUITE_P(
    Rates, BaudTest,
    ::testing::Values(BaudCase{11250000, true, 11428571}, BaudCase{230400, false, 230547},
                      BaudCase{115200, false, 115190}, BaudCase{10000000, false, 10000000},
                      BaudCase{10000001, true, 10000000}, BaudCase{9600, false, 9599}),
    case_name());

TEST_F(SerialTest, UnsupportedRatesHalt) {
    mivo_hal_serial_init(&handle_, 115200);
    EXPECT_FALSE(mivo_hal_serial_is_baud_rate_supported(&handle_, 9));
    // The highest rate allowed; one more halts below.
    EXPECT_TRUE(mivo_hal_serial_is_baud_rate_supported(&handle_, 20000000));
    EXPECT_DEATH(mivo_hal_serial_set_baud_rate(&handle_, 9), "mivo_check failed");
    EXPECT_DEATH(mivo_hal_serial_set_baud_rate(&handle_, 20000001), "mivo_check failed");
    // The port is already open, so opening it a second time halts even with a good rate.
    EXPECT_DEATH(mivo_hal_serial_init(&handle_, 115200), "mivo_check failed");
    EXPECT_DEATH(
        mivo_hal_serial_set_transfer_direction(&handle_, static_cast<MivoHalSerialDirection>(4)),
        "Serial: Invalid transfer direction");
}

TEST_F(SerialTest, PolledTransmitStopsAtTheTimeout) {
    mivo_hal_serial_init(&handle_, 115200);
    std::string sent;
    mcu_uart_set_sink(
        1,
        [](unsigned, const uint8_t* data, size_t size, void* context) {
            static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
        },
        &sent);
    const uint8_t text[] = {'h', 'i'};
    EXPECT_EQ(mivo_hal_serial_tx(&handle_, text, 2, 100), 2U);
    EXPECT_EQ(sent, "hi");
    // The peer holds CTS on a port with flow control: the FIFO fills.
    mcu_uart(1)->cts = true;
    mcu_uart_set_cts_blocked(1, true);
    uint8_t many[20] = {};
    // With a timeout of 0 the call takes what fits and reports it: 8 of the 20 bytes go into the
    // FIFO, and the next call finds no room and takes none.
    EXPECT_EQ(mivo_hal_serial_tx(&handle_, many, sizeof(many), 0), 8U);
    EXPECT_EQ(mivo_hal_serial_tx(&handle_, many, sizeof(many), 0), 0U);
    EXPECT_FALSE(mivo_hal_serial_tx_wait_complete(&handle_, 2));
    mcu_uart_set_cts_blocked(1, false);
    // Once the peer lets go, the eight held bytes drain, so the same wait that failed before now
    // succeeds.
    EXPECT_TRUE(mivo_hal_serial_tx_wait_complete(&handle_, 2));
    EXPECT_DEATH(mivo_hal_serial_tx(&handle_, many, 1, 26844), "mivo_check failed");
    // The sink writes into a string local to this test, so it has to be detached before that
    // string is gone.
    mcu_uart_set_sink(1, nullptr, nullptr);
}

TEST_F(SerialTest, FlowControlOnlyWhereThePinsExist) {
    MivoHalSerialHandle log = {MivoHalSerialIdUsart6, true};
    mivo_hal_serial_init(&log, 230400);
    // The request is accepted without halting, but both signals stay off on this port.
    mivo_hal_serial_set_hw_flow_control(&log, MivoHalSerialHwFlowControlRtsCts);
    EXPECT_FALSE(mcu_uart(5)->rts);
    EXPECT_FALSE(mcu_uart(5)->cts);
    mivo_hal_serial_deinit(&log);
}

// Written by the callbacks in interrupts and read by the tests, hence atomic. The plain string
// below is read only after waiting until the interrupts are idle.
std::atomic<int> tx_complete{0};
std::atomic<int> rx_events{0};
std::atomic<uint32_t> rx_bits{0};
// Starts true and is only ever cleared, so a single callback outside an interrupt is enough to
// fail the check at the end of a test.
std::atomic<bool> callbacks_in_interrupt{true};
std::string port_bytes;

void on_tx(MivoHalSerialHandle*, MivoHalSerialTxEvent event, void*) {
    if(!mivo_hal_interrupt_is_active())
        callbacks_in_interrupt = false;
    if(event == MivoHalSerialTxEventComplete)
        tx_complete++;
}

void on_rx(MivoHalSerialHandle* handle, MivoHalSerialRxEvent event, void*) {
    if(!mivo_hal_interrupt_is_active())
        callbacks_in_interrupt = false;
    // Events are bits and several can come in one call, so they are gathered with OR while the
    // counter counts calls.
    rx_bits |= event;
    rx_events++;
    // Interrupt reception: the callback takes the waiting bytes.
    while(mivo_hal_serial_rx_available(handle))
        port_bytes.push_back(static_cast<char>(mivo_hal_serial_rx(handle)));
}

class SerialTransferTest : public mivo_test::CoreTest {
  protected:
    // The clock comes before the port because the rate of 11250000 is worked out from it. Vectors
    // are installed first, so the port's interrupts have handlers once it is opened.
    void SetUp() override {
        CoreTest::SetUp();
        mivo_hal_interrupt_install_vectors();
        mivo_hal_cortex_init_early();
        mivo_hal_bus_init_early();
        mivo_hal_clock_init();
        handle_ = {MivoHalSerialIdUsart1, true};
        mivo_hal_serial_init(&handle_, 11250000);
        mivo_hal_serial_set_hw_flow_control(&handle_, MivoHalSerialHwFlowControlRtsCts);
        mivo_hal_serial_set_callback(&handle_, on_tx, on_rx, nullptr);
        mcu_uart_set_sink(
            0,
            [](unsigned, const uint8_t* data, size_t size, void* context) {
                static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data),
                                                           size);
            },
            &wire_);
        // Cleared last, so that only events caused by the test itself are counted.
        tx_complete = 0;
        rx_events = 0;
        rx_bits = 0;
        port_bytes.clear();
    }
    void TearDown() override {
        // The sink points at a member of this fixture and is detached before the port closes, so
        // nothing is written to it later.
        mcu_uart_set_sink(0, nullptr, nullptr);
        mivo_hal_serial_deinit(&handle_);
    }
    MivoHalSerialHandle handle_{};
    std::string wire_;
};

TEST_F(SerialTransferTest, DmaTransferOfAWholeFrameEachWay) {
    std::string frame(1024, '\0');
    // Multiplying by 7 runs through all 256 byte values before it repeats; byte 37, for one, is
    // 259 cut to 3.
    for(size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<char>(i * 7);
    mivo_hal_serial_dma_tx(&handle_, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    mcu_nvic_wait_idle();
    EXPECT_EQ(wire_, frame);
    EXPECT_EQ(tx_complete.load(), 1);

    uint8_t received[1024] = {};
    mivo_hal_serial_dma_rx_start(&handle_, received, sizeof(received));
    EXPECT_TRUE(mcu_uart_rts_asserted(0));
    // Stops 24 bytes short of the 1024 asked for, so no event may come yet; the second feed
    // completes the block and brings exactly one.
    mcu_uart_feed(0, reinterpret_cast<const uint8_t*>(frame.data()), 1000);
    mcu_nvic_wait_idle();
    EXPECT_EQ(rx_events.load(), 0) << "one-shot: Data only when the block is full";
    mcu_uart_feed(0, reinterpret_cast<const uint8_t*>(frame.data()) + 1000, 24);
    mcu_nvic_wait_idle();
    EXPECT_EQ(rx_events.load(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(received), sizeof(received)), frame);
    EXPECT_TRUE(callbacks_in_interrupt.load());
}

TEST_F(SerialTransferTest, InterruptReceptionReportsDataAndErrors) {
    mivo_hal_serial_async_rx_start(&handle_, true);
    const uint8_t bytes[] = {'a', 'b'};
    // The error is set up before the bytes are fed, so it is reported together with their
    // reception.
    mcu_uart_inject_errors(0, MCU_UART_FE);
    mcu_uart_feed(0, bytes, sizeof(bytes));
    mcu_nvic_wait_idle();
    EXPECT_EQ(port_bytes, "ab");
    EXPECT_EQ(rx_bits.load() & (MivoHalSerialRxEventData | MivoHalSerialRxEventFrameError),
              static_cast<uint32_t>(MivoHalSerialRxEventData | MivoHalSerialRxEventFrameError));
    EXPECT_EQ(rx_bits.load() & MivoHalSerialRxEventIdle, 0U);
    mivo_hal_serial_async_rx_stop(&handle_);
    rx_events = 0;
    // Exactly as many bytes as the FIFO holds. With reception stopped no callback takes them, so
    // they stay there and fill it.
    const uint8_t eight[8] = {};
    mcu_uart_feed(0, eight, sizeof(eight));
    mcu_nvic_wait_idle();
    EXPECT_EQ(rx_events.load(), 0);
    EXPECT_TRUE(mivo_hal_serial_rx_available(&handle_));
    // A full FIFO holds the peer off through RTS.
    EXPECT_FALSE(mcu_uart_rts_asserted(0));
    (void)mivo_hal_serial_rx(&handle_);
    // Taking a single byte makes room, and the port invites the peer to send again.
    EXPECT_TRUE(mcu_uart_rts_asserted(0));
    EXPECT_TRUE(callbacks_in_interrupt.load());
}

TEST_F(SerialTransferTest, DeinitReturnsBothDmaChannels) {
    mivo_hal_serial_deinit(&handle_);
    uint32_t channels[12];
    int got = 0;
    // The limit is tested first, so the call cannot write past the array. Getting all twelve
    // proves that closing the port kept none.
    while(got < 12 && mivo_hal_dma_allocate_gpdma_channel(&channels[got]))
        got++;
    EXPECT_EQ(got, 12);
    for(int i = 0; i < got; i++)
        mivo_hal_dma_free_gpdma_channel(channels[i]);
    // Opened again so that TearDown has an open port to close.
    mivo_hal_serial_init(&handle_, 115200);
}

std::string log_port_bytes;

void capture_log_port(unsigned, const uint8_t* data, size_t size, void*) {
    log_port_bytes.append(reinterpret_cast<const char*>(data), size);
}

// The debug port's terminal writes a burst per call: what the port sends
// while a write is under way goes out in the next one. Each write to the
// terminal is a datagram here, and a full queue holds the terminal's first
// write until the test reads.
TEST(DebugPortTerminal, WhatThePortSendsMeanwhileGoesOutInOneWrite) {
    mcu_uart_reset_state();
    int pair[2];
    // A datagram socket keeps the borders between writes, so each receive below returns exactly
    // one write of the terminal.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    // Empties what is buffered for the real output before the descriptor is swapped; otherwise it
    // would land in the socket.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pair[0], STDOUT_FILENO);
    int queued = 0;
    // Fills the queue until a send would block, and counts the fillers so that they can be taken
    // out again later.
    while(::send(pair[0], "f", 1, MSG_DONTWAIT) == 1)
        queued++;
    McuUartConfig* port = mcu_uart(5);
    port->enabled = true;
    port->transmitter = true;

    const std::string sent = "a" + std::string(100, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for(char byte : sent)
            mcu_uart_tx_write(5, static_cast<uint8_t>(byte));
        done = true;
    });
    // Nothing has been read so far, so the terminal is still stuck. The writer can finish only if
    // sending a byte does not wait for it. If it does wait, this gives up and the reads below free
    // the writer.
    const bool never_waited = mivo_test::wait_until([&] { return done.load(); });
    std::string got;
    int writes = 0;
    char buffer[512];
    // The fillers were queued first and come out first, so only the port's own bytes are left
    // after them.
    for(int i = 0; i < queued; ++i)
        ::recv(pair[1], buffer, sizeof(buffer), 0);
    while(got.size() < sent.size()) {
        const ssize_t n = ::recv(pair[1], buffer, sizeof(buffer), 0);
        if(n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
        writes++;
    }
    writer.join();
    // The terminal must be finished before the real output is put back, or late bytes would be
    // mixed into it.
    mcu_uart_settle();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pair[0]);
    ::close(pair[1]);
    mcu_uart_reset_state();

    // Checked only now that the output is restored, so that failure messages can be seen.
    EXPECT_TRUE(never_waited) << "the sender waited for the terminal";
    EXPECT_EQ(got, sent);
    // The first byte may go alone, before the rest was sent.
    EXPECT_LE(writes, 2);
}

class SerialControlTest : public mivo_test::CoreTest {};

TEST_F(SerialControlTest, LogPortFollowsOwnershipOfThePort) {
    mivo_hal_bus_init_early();
    // Attached before any logging starts, so the first line is caught too.
    mcu_uart_set_sink(5, capture_log_port, nullptr);
    mivo_test::run_in_thread([] {
        mivo_hal_serial_control_init();
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 230400);
        MIVO_LOG_I("Test", "first");
        MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart6);
        EXPECT_NE(handle, nullptr);
        // A port that is taken gives a null handle at once; the call does not wait for its
        // release.
        EXPECT_EQ(mivo_hal_serial_control_acquire(MivoHalSerialIdUsart6), nullptr);
        EXPECT_TRUE(mivo_hal_serial_control_is_acquired(MivoHalSerialIdUsart6));
        // This line must not reach the port, which belongs to the holder of the handle; it is not
        // sent after release either.
        MIVO_LOG_I("Test", "while taken");
        mivo_hal_serial_control_release(handle);
        MIVO_LOG_I("Test", "after release");
        // The highest id stands for no port, and switches logging to the port off.
        mivo_hal_serial_control_set_logging_config(MivoHalSerialIdMax, 230400);
        MIVO_LOG_I("Test", "no log port");
        return 0;
    });
    EXPECT_NE(log_port_bytes.find("first"), std::string::npos);
    EXPECT_EQ(log_port_bytes.find("while taken"), std::string::npos);
    EXPECT_NE(log_port_bytes.find("after release"), std::string::npos);
    EXPECT_EQ(log_port_bytes.find("no log port"), std::string::npos);
}

TEST_F(SerialControlTest, MisuseHalts) {
    EXPECT_DEATH(
        mivo_hal_serial_control_set_logging_config(static_cast<MivoHalSerialId>(7), 230400),
        "mivo_check failed");
    // The id and the rate are both checked although this test has not started the control, so bad
    // arguments halt even when there is nothing to configure.
    EXPECT_DEATH(mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 9599),
                 "mivo_check failed");
    // Before the control exists the log configuration does nothing.
    mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 230400);
}

} // namespace
