// The UART model's line rate: bytes from a peer at another rate arrive
// garbled with a framing error, and automatic baud-rate detection waits for
// the peer's own bytes (0x55 in the 0x55-frame mode) and takes their rate.
#include <gtest/gtest.h>

#include <vector>

#include "mcu_rcc.h"
#include "mcu_uart.h"

namespace {

constexpr unsigned port = 1; // USART2, the bootloader's
// The clock the HAL runs the board at: PLL1 R from the 16 MHz crystal.
constexpr uint32_t system_clock_hz = 160000000;

void set_up(uint32_t baud) {
    mcu_rcc_reset_state();
    McuClocks* clocks = mcu_rcc_clocks();
    clocks->hse_on = true;
    clocks->pll1.source = McuClockSourceHse;
    clocks->pll1.m = 1;
    clocks->pll1.n = 10;
    clocks->pll1.r = 1;
    clocks->pll1.on = true;
    clocks->sysclk_source = McuClockSourcePll1R;
    mcu_uart_reset_state();
    McuUartConfig* uart = mcu_uart(port);
    uart->enabled = true;
    uart->receiver = true;
    uart->transmitter = true;
    uart->prescaler = 1;
    uart->divider = (system_clock_hz + baud / 2) / baud;
}

struct Received {
    std::vector<uint8_t> bytes;
    uint32_t errors = 0;
};

Received drain() {
    Received r;
    r.errors = mcu_uart(port)->errors;
    while(mcu_uart_rx_available(port))
        r.bytes.push_back(mcu_uart_rx_read(port));
    r.errors |= mcu_uart(port)->errors;
    return r;
}

TEST(LineRate, BytesArriveGarbledWhileRatesDiffer) {
    struct Case {
        uint32_t chip;
        uint32_t peer;
        bool clean;
    };
    const Case cases[] = {
        {115200, 115200, true}, {115200, 0, true},       {9600, 9600, true},
        {115200, 117000, true}, {115200, 921600, false}, {230400, 115200, false},
        {9600, 38400, false},
    };
    const std::vector<uint8_t> sent = {'U', 0x00, 0x55, 0xFF, 'b'};
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chip << " <- " << c.peer);
        set_up(c.chip);
        mcu_uart_feed_at(port, sent.data(), sent.size(), c.peer);
        const Received r = drain();
        ASSERT_EQ(r.bytes.size(), sent.size());
        if(c.clean) {
            EXPECT_EQ(r.bytes, sent);
            EXPECT_EQ(r.errors & MCU_UART_FE, 0U);
        } else {
            for(size_t i = 0; i < sent.size(); i++)
                EXPECT_NE(r.bytes[i], sent[i]) << i;
            EXPECT_NE(r.errors & MCU_UART_FE, 0U);
        }
    }
}

TEST(LineRate, RateFollowsTheRegisters) {
    set_up(115200);
    EXPECT_TRUE(mcu_uart_rates_match(mcu_uart_line_rate(port), 115200));
    mcu_uart(port)->enabled = false;
    EXPECT_EQ(mcu_uart_line_rate(port), 0U);
}

TEST(LineRate, AutoBaudWaitsForTheLeaderAtTheNewRate) {
    set_up(921600);
    McuUartConfig* uart = mcu_uart(port);
    uart->auto_baud = true;
    uart->auto_baud_mode = 3; // 0x55 frame
    mcu_uart_update(port);
    EXPECT_FALSE(uart->auto_baud_flag) << "nothing has been measured yet";

    // Other bytes do not make a 0x55 frame; the rate stays as set.
    const uint8_t text[] = {'B', 'a'};
    mcu_uart_feed_at(port, text, sizeof(text), 460800);
    mcu_uart_update(port);
    EXPECT_FALSE(uart->auto_baud_flag);
    drain();

    const uint8_t leader = 0x55;
    mcu_uart_feed_at(port, &leader, 1, 460800);
    mcu_uart_update(port);
    EXPECT_TRUE(uart->auto_baud_flag);
    EXPECT_FALSE(uart->auto_baud_error);
    EXPECT_TRUE(mcu_uart_rates_match(mcu_uart_line_rate(port), 460800));
    EXPECT_EQ(drain().bytes, std::vector<uint8_t>{0x55});

    // From now on the peer's bytes at that rate arrive whole.
    mcu_uart_feed_at(port, text, sizeof(text), 460800);
    EXPECT_EQ(drain().bytes, std::vector<uint8_t>(text, text + sizeof(text)));
}

// The peer answers a leader at once: its 0x55 may arrive before the
// detection is armed, and is still measured while the port kept its rate.
TEST(LineRate, LeaderJustBeforeArmingCounts) {
    struct Case {
        const char* name;
        uint32_t leader_rate;
        bool rate_changed_after;
        bool detected;
    };
    const Case cases[] = {
        {"leader at the port's rate", 460800, false, true},
        {"port changed its rate after the leader", 460800, true, false},
        {"leader garbled at another rate", 115200, false, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_up(460800);
        const uint8_t leader = 0x55;
        mcu_uart_feed_at(port, &leader, 1, c.leader_rate);
        drain();
        McuUartConfig* uart = mcu_uart(port);
        if(c.rate_changed_after)
            uart->divider = (system_clock_hz + 115200 / 2) / 115200;
        uart->auto_baud = true;
        uart->auto_baud_mode = 3;
        mcu_uart_update(port);
        EXPECT_EQ(uart->auto_baud_flag, c.detected);
    }
}

TEST(LineRate, ForcedResultStillServesTests) {
    set_up(115200);
    mcu_uart_set_auto_baud_result(port, false, true);
    McuUartConfig* uart = mcu_uart(port);
    uart->auto_baud = true;
    uart->auto_baud_mode = 3;
    mcu_uart_update(port);
    EXPECT_TRUE(uart->auto_baud_flag);
    EXPECT_TRUE(uart->auto_baud_error);
}

} // namespace
