// The wire against a scripted peer: the test listens on a socket of its own,
// plays the co-processor's side of the envelopes and drives the chip
// model's USART1 registers as the HAL would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "host_wire.h"
#include "mcu_bus.h"
#include "mcu_dma.h"
#include "mcu_gpio.h"
#include "mcu_uart.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned link_port = 0;
constexpr unsigned rx_channel = 3;
constexpr uint32_t rx_request = 24;
constexpr uint32_t frame = 1024;

struct Envelope {
    char type;
    unsigned port;
    std::string payload;
};

uint32_t credit_of(const Envelope& e) {
    uint32_t value = 0;
    std::memcpy(&value, e.payload.data(), sizeof(value));
    return value;
}

class Peer {
  public:
    Peer() {
        path_ = "/tmp/orlume-wire-test-" + std::to_string(::getpid()) + ".sock";
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
    }
    ~Peer() {
        if(fd_ >= 0)
            ::close(fd_);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    bool accept() {
        fd_ = ::accept(listener_, nullptr, nullptr);
        return fd_ >= 0;
    }
    const std::string& path() const {
        return path_;
    }
    // Ends the connection and forgets what came over it.
    void drop() {
        if(fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        in_.clear();
        parsed_.clear();
    }

    void send(char type, const std::string& payload) {
        const char header[4] = {type, static_cast<char>(link_port),
                                static_cast<char>(payload.size() & 0xFF),
                                static_cast<char>(payload.size() >> 8)};
        std::string data(header, 4);
        data += payload;
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }

    // The next envelope of a type (others are kept aside), or false once
    // the case's limit is near.
    bool next(char type, Envelope& out) {
        const auto deadline = Clock::now() + mivo_test::case_limit;
        while(!take(type, out)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if(left.count() <= 0 || !receive(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    // Whether an envelope of a type has come in, without waiting for one.
    bool has(char type) {
        receive(0);
        for(const Envelope& e : parsed_)
            if(e.type == type)
                return true;
        return false;
    }

  private:
    bool take(char type, Envelope& out) {
        for(size_t i = 0; i < parsed_.size(); i++) {
            if(parsed_[i].type != type)
                continue;
            out = parsed_[i];
            parsed_.erase(parsed_.begin() + static_cast<long>(i));
            return true;
        }
        return false;
    }

    // Reads what is there within the time; false when the socket closed.
    bool receive(int timeout_ms) {
        pollfd p = {fd_, POLLIN, 0};
        if(::poll(&p, 1, timeout_ms) <= 0)
            return true;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if(n <= 0)
            return false;
        in_.append(buffer, static_cast<size_t>(n));
        while(in_.size() >= 4) {
            const size_t size = static_cast<uint8_t>(in_[2]) | (static_cast<uint8_t>(in_[3]) << 8);
            if(in_.size() < 4 + size)
                break;
            parsed_.push_back({in_[0], static_cast<uint8_t>(in_[1]), in_.substr(4, size)});
            in_.erase(0, 4 + size);
        }
        return true;
    }

    std::string path_;
    int listener_ = -1;
    int fd_ = -1;
    std::string in_;
    std::vector<Envelope> parsed_;
};

// USART1 as the link sets it up: receiver with RTS/CTS and DMA reception.
void set_up_port() {
    mcu_uart_reset_state();
    McuUartConfig* uart = mcu_uart(link_port);
    uart->enabled = true;
    uart->transmitter = true;
    uart->receiver = true;
    uart->rts = true;
    uart->cts = true;
    uart->dma_rx = true;
    uart->dma_rx_request = rx_request;
    mcu_dma_reset_channel(rx_channel);
    mcu_dma_channel(rx_channel)->request = rx_request;
}

// As the HAL arms it: the wire thread reads the channel under the bus lock.
void arm(uint8_t* buffer, uint32_t size) {
    mcu_bus_lock();
    McuDmaChannel* c = mcu_dma_channel(rx_channel);
    c->transfer_complete = false;
    c->transferred = 0;
    c->block_size = size;
    c->destination = buffer;
    c->enabled = true;
    mcu_bus_unlock();
    mcu_uart_update(link_port);
}

// The task folder of the wire thread (it names itself "wire"), or "".
std::string wire_thread_dir() {
    DIR* tasks = ::opendir("/proc/self/task");
    std::string found;
    while(dirent* entry = ::readdir(tasks)) {
        if(entry->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        char name[32] = {};
        FILE* comm = std::fopen((dir + "/comm").c_str(), "r");
        if(comm == nullptr)
            continue;
        const bool is_wire =
            std::fgets(name, sizeof(name), comm) != nullptr && std::strcmp(name, "wire\n") == 0;
        std::fclose(comm);
        if(is_wire)
            found = dir;
    }
    ::closedir(tasks);
    return found;
}

// The wire thread's wake-ups so far.
long wire_thread_switches() {
    const std::string dir = wire_thread_dir();
    if(dir.empty())
        return -1;
    FILE* status = std::fopen((dir + "/status").c_str(), "r");
    if(status == nullptr)
        return -1;
    char line[128];
    long total = 0;
    while(std::fgets(line, sizeof(line), status) != nullptr) {
        long n = 0;
        if(std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1)
            total += n;
        if(std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
            total += n;
    }
    std::fclose(status);
    return total;
}

// Whether the wire thread sleeps in its poll now (its round is over).
bool wire_thread_polls() {
    const std::string dir = wire_thread_dir();
    if(dir.empty())
        return false;
    FILE* file = std::fopen((dir + "/syscall").c_str(), "r");
    if(file == nullptr)
        return false;
    long number = -1;
    const bool blocked = std::fscanf(file, "%ld", &number) == 1 && number == SYS_ppoll;
    std::fclose(file);
    return blocked;
}

class WireTest : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        set_up_port();
        std::thread connecting(
            [&] { connected_ = host_wire_connect(peer_.path().c_str(), GetParam()); });
        ASSERT_TRUE(peer_.accept());
        connecting.join();
        ASSERT_TRUE(connected_);
    }
    void TearDown() override {
        host_wire_stop();
    }
    // A fresh port and connection, as a new firmware run has.
    void reconnect() {
        host_wire_stop();
        peer_.drop();
        SetUp();
    }
    void request_after_a_held_frame(bool flow_control);

    Peer peer_;
    bool connected_ = false;
};

// Counting pattern of the peer's stream, from byte `from` on.
std::string stream_bytes(uint32_t from, uint32_t size) {
    std::string data(size, '\0');
    for(uint32_t i = 0; i < size; i++)
        data[i] = static_cast<char>(from + i);
    return data;
}

// Credits until they add up to `expected`; false when they fall short in
// the limit or overshoot it.
bool credits_add_up_to(Peer& peer, uint32_t expected) {
    uint32_t credited = 0;
    Envelope e;
    while(credited < expected) {
        if(!peer.next('C', e))
            return false;
        credited += credit_of(e);
    }
    return credited == expected;
}

// The peer is credited what the chip can take plus one frame, which waits
// on the chip's side behind RTS. Each arming takes that frame at once,
// before the peer hears of it, and the credit that follows is exactly the
// frame taken: frame after frame, nothing lost or reordered.
TEST_P(WireTest, TheHeldFrameFillsEachArmingAndIsCreditedAgain) {
    std::vector<uint8_t> buffer(frame);
    // Not armed: the FIFO's depth and the frame held ahead.
    ASSERT_TRUE(credits_add_up_to(peer_, MCU_UART_FIFO_DEPTH + frame));
    uint32_t stream = 0; // bytes of the counting pattern sent so far
    peer_.send('D', stream_bytes(stream, MCU_UART_FIFO_DEPTH + frame));
    stream += MCU_UART_FIFO_DEPTH + frame;
    ASSERT_TRUE(mivo_test::wait_until([] { return !mcu_uart_rts_asserted(link_port); }));

    constexpr int frames = 50;
    for(int f = 0; f < frames; f++) {
        std::fill(buffer.begin(), buffer.end(), 0);
        arm(buffer.data(), frame);
        // Complete without a word to the peer: the FIFO's bytes, then the
        // held ones.
        ASSERT_TRUE(mivo_test::wait_until([] { return mcu_dma_find_active(rx_request) < 0; }))
            << "frame " << f;
        const std::string expected = stream_bytes(f * frame, frame);
        ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), frame), 0) << "frame " << f;
        ASSERT_TRUE(credits_add_up_to(peer_, frame)) << "frame " << f;
        peer_.send('D', stream_bytes(stream, frame));
        stream += frame;
    }
    EXPECT_FALSE(peer_.has('C'));
}

// What the peer abandons ('X') and the chip has not taken is dropped and
// credited again; bytes already in the chip's FIFO stay.
TEST_P(WireTest, AbandonedBytesAreDroppedAndCreditedAgain) {
    std::vector<uint8_t> buffer(frame);
    ASSERT_TRUE(credits_add_up_to(peer_, MCU_UART_FIFO_DEPTH + frame));
    peer_.send('D', std::string(MCU_UART_FIFO_DEPTH + frame, 'a'));
    ASSERT_TRUE(mivo_test::wait_until([] { return !mcu_uart_rts_asserted(link_port); }));
    peer_.send('X', "");
    ASSERT_TRUE(credits_add_up_to(peer_, frame));
    peer_.send('D', std::string(frame, 'b'));
    arm(buffer.data(), frame);
    ASSERT_TRUE(mivo_test::wait_until([] { return mcu_dma_find_active(rx_request) < 0; }));
    const std::string expected =
        std::string(MCU_UART_FIFO_DEPTH, 'a') + std::string(frame - MCU_UART_FIFO_DEPTH, 'b');
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
}

// The firmware's pull on the request line (PA0) asks the peer to
// synchronise, and the peer drops the rest of the frame it was sending. On
// the device it hears the line at once; here the bytes it sent before it
// heard arrive later. None of them may reach the chip once the firmware has
// cleared its FIFO for the leader search, or a stray 0x55 or 0xAA in them
// ends a search early and every later frame is read from the wrong offset.
// From the peer's 'X' on, its bytes go in again.
// Both where the frame waits behind RTS on this side and where the port ran
// without flow control for a while (set up before RTS/CTS), so that the
// chip took the frame onto its line behind the FIFO.
TEST_P(WireTest, BytesThePeerSentBeforeItHeardTheFirmwaresRequestAreDropped) {
    for(const bool flow_control : {true, false}) {
        SCOPED_TRACE(flow_control ? "behind RTS" : "without flow control");
        if(!flow_control)
            reconnect();
        request_after_a_held_frame(flow_control);
    }
}

// As the HAL sets it: under the bus lock, which the wire thread reads under.
void set_rts(bool on) {
    mcu_bus_lock();
    mcu_uart(link_port)->rts = on;
    mcu_bus_unlock();
    mcu_uart_update(link_port);
}

void WireTest::request_after_a_held_frame(bool flow_control) {
    set_rts(flow_control);
    ASSERT_TRUE(credits_add_up_to(peer_, MCU_UART_FIFO_DEPTH + frame));
    // A frame of the peer's fills the FIFO and waits behind RTS, or is
    // taken whole.
    peer_.send('D', std::string(MCU_UART_FIFO_DEPTH + frame, '\xAA'));
    if(flow_control) {
        ASSERT_TRUE(mivo_test::wait_until([] { return !mcu_uart_rts_asserted(link_port); }));
    } else {
        // Taken whole: the room that is left is credited.
        Envelope e;
        ASSERT_TRUE(peer_.next('C', e));
        set_rts(true);
    }

    // The request, as the link pulses it, then the clear of the FIFO.
    mcu_gpio_set_open_drain(0, 0, true);
    mcu_gpio_write(0, 0, true);
    mcu_gpio_set_mode(0, 0, McuGpioModeOutput);
    mcu_gpio_write(0, 0, false);
    mcu_gpio_write(0, 0, true);
    mcu_gpio_set_mode(0, 0, McuGpioModeInput);
    mcu_uart_rx_flush(link_port);
    // The wire feeds what it holds before it credits the room the clear made.
    Envelope e;
    ASSERT_TRUE(peer_.next('C', e));
    EXPECT_FALSE(mcu_uart_rx_available(link_port)) << "held bytes of the dropped frame went in";

    // The peer hears the request: it drops its frame and echoes a leader.
    peer_.send('X', "");
    peer_.send('D', "\x55");
    ASSERT_TRUE(mivo_test::wait_until([] { return mcu_uart_rx_available(link_port); }));
    EXPECT_EQ(mcu_uart_rx_read(link_port), 0x55);
    EXPECT_FALSE(mcu_uart_rx_available(link_port));
}

// What the chip transmits reaches the peer, and reading the FIFO credits
// the room it made, both without the wire looking on its own.
TEST_P(WireTest, TheWireWakesOnTheChipsBytesAndReads) {
    Envelope e;
    ASSERT_TRUE(peer_.next('C', e));
    peer_.send('D', std::string(MCU_UART_FIFO_DEPTH, 'x'));
    ASSERT_TRUE(mivo_test::wait_until([] { return !mcu_uart_rts_asserted(link_port); }));
    EXPECT_EQ(mcu_uart_rx_read(link_port), 'x');
    ASSERT_TRUE(peer_.next('C', e));
    EXPECT_EQ(credit_of(e), 1U);

    for(char byte : std::string("hello")) {
        ASSERT_TRUE(mivo_test::wait_until([] { return mcu_uart_tx_room(link_port) > 0; }));
        mcu_uart_tx_write(link_port, static_cast<uint8_t>(byte));
    }
    std::string received;
    while(received.size() < 5) {
        ASSERT_TRUE(peer_.next('D', e));
        received += e.payload;
    }
    EXPECT_EQ(received, "hello");
}

// Nothing moving: the wire's thread sleeps without a time-out.
TEST_P(WireTest, AnIdleWireDoesNotWake) {
    Envelope e;
    ASSERT_TRUE(peer_.next('C', e));
    ASSERT_TRUE(mivo_test::wait_until(wire_thread_polls)); // the credit's own round ends
    const long before = wire_thread_switches();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wire_thread_switches(), before);
    EXPECT_FALSE(peer_.has('C'));
}

INSTANTIATE_TEST_SUITE_P(Baud, WireTest, ::testing::Values(0U, 11250000U),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0 ? std::string("Unpaced") : std::string("Paced");
                         });

} // namespace
