// Payload throughput of one channel over a link paced at the real
// 11,250,000 baud, both ways, against the co-processor program. Prints
// figures; it asserts only that the data arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "coprocessor_peer.h"
#include "core/core.h"
#include "intercom/intercom.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t baud = 11250000;
constexpr double line_bytes_per_s = baud / 10.0;
constexpr double payload_capacity = line_bytes_per_s * 1019.0 / 1024.0;
constexpr int frames = 400;

constexpr int rounds = 3;

// Percent of the payload capacity; prints the round.
double report(const char* direction, int round, size_t bytes, double seconds) {
    const double rate = static_cast<double>(bytes) / seconds;
    const double percent = 100.0 * rate / payload_capacity;
    std::printf(
        "intercom %s, round %d: %zu payload bytes in %.3f s = %.0f bytes/s, %.1f %% of the payload "
        "capacity\n",
        direction, round, bytes, seconds, rate, percent);
    std::fflush(stdout);
    return percent;
}

void report_median(const char* direction, std::vector<double> percents) {
    std::sort(percents.begin(), percents.end());
    std::printf("intercom %s: median of %zu rounds %.1f %% of the payload capacity (%.0f bytes/s = "
                "1019/1024 of "
                "%.0f bytes/s)\n",
                direction, percents.size(), percents[percents.size() / 2], payload_capacity,
                line_bytes_per_s);
    std::fflush(stdout);
}

std::atomic<size_t> received_bytes{0};
std::atomic<int64_t> first_arrival_ns{0};
std::atomic<int64_t> last_arrival_ns{0};
// Time between arrivals, in the receive thread only; read once the round is in.
std::vector<int64_t> arrival_gaps_ns;

void on_frame(const uint8_t*, size_t size, void*) {
    const int64_t now = Clock::now().time_since_epoch().count();
    if(received_bytes.fetch_add(size) == 0) {
        first_arrival_ns = now;
        arrival_gaps_ns.clear();
    } else {
        arrival_gaps_ns.push_back(now - last_arrival_ns);
    }
    last_arrival_ns = now;
}

// Where the time between frames goes: against the line's frame time, the
// share lost to gaps longer than it.
void report_gaps(int round) {
    std::vector<int64_t> gaps = arrival_gaps_ns;
    if(gaps.empty())
        return;
    std::sort(gaps.begin(), gaps.end());
    const double frame_us = 1e6 * 1024 / line_bytes_per_s;
    double over_us = 0;
    for(int64_t gap : gaps)
        over_us += std::max(0.0, gap / 1e3 - frame_us);
    auto at = [&](double q) { return gaps[static_cast<size_t>(q * (gaps.size() - 1))] / 1e3; };
    std::printf("intercom co-processor to firmware, round %d: gaps between frames (line frame time "
                "%.0f us): median %.0f us, 90th %.0f us, 99th %.0f us, longest %.0f us; %.1f ms "
                "beyond the frame time in all\n",
                round, frame_us, at(0.5), at(0.9), at(0.99), at(1.0), over_us / 1e3);
    std::fflush(stdout);
}

bool wait_received(size_t expected, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while(received_bytes < expected && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return received_bytes == expected;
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

    std::vector<uint8_t> data(static_cast<size_t>(frames) * 1019);
    for(size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    std::vector<double> to_coprocessor;
    std::vector<double> to_firmware;
    for(int round = 1; round <= rounds; round++) {
        // Firmware -> co-processor.
        const long before = peer.stat("frames_in");
        const auto start = Clock::now();
        mivo_test::run_in_thread([&] {
            intercom_tx(intercom, IntercomChannelWifiData, data.data(), data.size(),
                        MivoWaitForever);
            return 0;
        });
        ASSERT_TRUE(peer.wait_stat("frames_in", before + frames, 30000));
        to_coprocessor.push_back(
            report("firmware to co-processor", round, data.size(),
                   std::chrono::duration<double>(Clock::now() - start).count()));

        // Co-processor -> firmware: timed from the arrival of a first frame
        // to that of the last, so the control command's own time is left out.
        received_bytes = 0;
        ASSERT_EQ(peer.command("fill 2 1019 " + std::to_string(frames + 1)), "ok");
        ASSERT_TRUE(wait_received(1019U * (frames + 1), 30s));
        to_firmware.push_back(report("co-processor to firmware", round, 1019U * frames,
                                     (last_arrival_ns - first_arrival_ns) / 1e9));
        report_gaps(round);
    }
    report_median("firmware to co-processor", to_coprocessor);
    report_median("co-processor to firmware", to_firmware);
}

} // namespace
