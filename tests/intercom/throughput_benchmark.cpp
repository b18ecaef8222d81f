// Payload throughput of one channel over a link paced at the real
// 11,250,000 baud, both ways, against the co-processor program. Prints
// figures; it asserts only that the data arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "coprocessor_peer.h"
#include "core/core.h"
#include "intercom.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t baud = 11250000;
// Ten bits on the line carry one byte (start, eight data, stop): 1,125,000 bytes/s.
constexpr double line_bytes_per_s = baud / 10.0;
// Of 1024 bytes per frame 1019 are payload, which leaves about 1,119,507 bytes/s as the 100 %
// mark.
constexpr double payload_capacity = line_bytes_per_s * 1019.0 / 1024.0;
constexpr int frames = 400;

void report(const char* direction, size_t bytes, double seconds) {
    const double rate = static_cast<double>(bytes) / seconds;
    std::printf("intercom %s: %zu payload bytes in %.3f s = %.0f bytes/s, %.1f %% of the payload capacity "
                "(%.0f bytes/s = 1019/1024 of %.0f bytes/s)\n",
                direction, bytes, seconds, rate, 100.0 * rate / payload_capacity, payload_capacity,
                line_bytes_per_s);
    std::fflush(stdout);
}

// Both are written by the receive callback and polled by the test body, hence atomic.
std::atomic<size_t> received_bytes{0};
std::atomic<int64_t> last_arrival_ns{0};

void on_frame(const uint8_t*, size_t size, void*) {
    received_bytes += size;
    // The report divides differences of this count by 1e9, so the clock's tick has to be a
    // nanosecond.
    last_arrival_ns = Clock::now().time_since_epoch().count();
}

TEST(IntercomThroughput, OneChannelAtTheRealBaudRate) {
    intercom_test::hal_start();
    intercom_test::CoprocessorPeer peer("--quiet");
    ASSERT_TRUE(peer.wire(baud));
    Intercom* intercom = intercom_test::start_link();
    ASSERT_NE(intercom, nullptr);
    ASSERT_TRUE(peer.wait_stat("syncs", 1));
    intercom_set_rx_callback(intercom, IntercomChannelWifiData, on_frame, nullptr);
    std::this_thread::sleep_for(100ms);

    // Firmware -> co-processor.
    std::vector<uint8_t> data(static_cast<size_t>(frames) * 1019);
    for(size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    // Frames may have been counted already, so the wait below is for 400 more than this.
    const long before = peer.stat("frames_in");
    const auto start = Clock::now();
    mivo_test::run_in_thread([&] {
        intercom_tx(intercom, IntercomChannelWifiData, data.data(), data.size(), MivoWaitForever);
        return 0;
    });
    // The clock stops when the peer has counted the last frame, not when intercom_tx() returns, as
    // data may still be on its way then. At full line rate 400 frames take about 0.36 s.
    ASSERT_TRUE(peer.wait_stat("frames_in", before + frames, 30000));
    report("firmware to co-processor", data.size(), std::chrono::duration<double>(Clock::now() - start).count());

    // Co-processor -> firmware: timed from the first frame to the last.
    received_bytes = 0;
    // One frame goes ahead to set the starting mark. The total is therefore 401 frames, 408,619
    // bytes, while the rate is worked out from the 400 that follow the mark.
    ASSERT_EQ(peer.command("fill 2 1019 1"), "ok");
    const auto first_deadline = Clock::now() + 5s;
    while(received_bytes < 1019 && Clock::now() < first_deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(received_bytes.load(), 1019U);
    // Has to be read before the next fill, whose frames overwrite it.
    const int64_t first_ns = last_arrival_ns;
    ASSERT_EQ(peer.command("fill 2 1019 " + std::to_string(frames)), "ok");
    const size_t expected = 1019U * (frames + 1);
    const auto deadline = Clock::now() + 30s;
    while(received_bytes < expected && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(received_bytes.load(), expected);
    report("co-processor to firmware", 1019U * frames, (last_arrival_ns - first_ns) / 1e9);
}

} // namespace
