// Where the first frame begins after a synchronisation. A peer may start
// its first frame right behind its echo of the last leader; those bytes
// wait in the receive FIFO (flow control lets no more in) until reception
// is armed, and none of them may be lost, or every later frame is read
// from the wrong offset. A scripted peer on the chip model's USART1 plays
// the co-processor here, so the timing does not depend on the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coprocessor_peer.h"
#include "core/core.h"
#include "intercom.h"
#include "intercom_frame.h"
#include "mcu_uart.h"

namespace {

using intercom_test::Observer;
using namespace std::chrono_literals;

constexpr unsigned link_port = 0; // USART1

std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame = {};
    frame.channel = channel;
    frame.data_size = static_cast<uint16_t>(payload.size());
    std::memcpy(frame.data, payload.data(), payload.size());
    intercom_frame_seal(&frame);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    return {bytes, bytes + sizeof(frame)};
}

// Echoes the leaders; behind the 0xAA echo it sends `after_sync` at once.
// Bytes go in only while the chip's RTS lets them, as on the wire.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<uint8_t> after_sync) : after_sync_(std::move(after_sync)) {
        mcu_uart_set_sink(link_port, &ScriptedPeer::sink, this);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        running_ = false;
        thread_.join();
        mcu_uart_set_sink(link_port, nullptr, nullptr);
    }
    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_.size();
    }

private:
    // Called by the chip model in the sending thread: only queue here.
    static void sink(unsigned, const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<ScriptedPeer*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->in_.insert(self->in_.end(), data, data + size);
    }
    void run() {
        while(running_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                while(!in_.empty()) {
                    const uint8_t byte = in_.front();
                    in_.pop_front();
                    if(synced_ || (byte != 0x55 && byte != 0xAA)) continue;
                    out_.push_back(byte);
                    if(byte == 0xAA) {
                        synced_ = true;
                        out_.insert(out_.end(), after_sync_.begin(), after_sync_.end());
                    }
                }
            }
            // The chip's lock is taken before ours (the sink runs under
            // it), so the chip is never asked while ours is held.
            while(mcu_uart_rts_asserted(link_port)) {
                uint8_t byte;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if(out_.empty()) break;
                    byte = out_.front();
                    out_.pop_front();
                }
                mcu_uart_feed(link_port, &byte, 1);
            }
            std::this_thread::sleep_for(100us);
        }
    }

    std::vector<uint8_t> after_sync_;
    std::mutex mutex_;
    std::deque<uint8_t> in_;
    std::deque<uint8_t> out_;
    bool synced_ = false;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

struct Report {
    uint8_t channel;
    std::vector<uint8_t> payload;
};

TEST(SyncBoundary, FramesSentRightBehindTheLastEchoArriveWhole) {
    intercom_test::hal_start();
    // Input reports as the co-processor sends them: the last byte 0, so a
    // frame read a few bytes late is all zeros and passes the check.
    const std::vector<Report> reports = {
        {IntercomChannelInput, {1, 0, 2, 0}},
        {IntercomChannelInput, {0, 4, 0, 0}},
        {IntercomChannelInput, {0, 4, 1, 0}},
        {IntercomChannelStatusLights, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}},
    };
    std::vector<uint8_t> stream;
    for(const Report& report : reports) {
        const auto bytes = frame_bytes(report.channel, report.payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    ScriptedPeer peer(stream);

    Intercom* intercom = intercom_test::open_link();
    Observer observer;
    observer.attach(intercom, {IntercomChannelInput, IntercomChannelStatusLights});
    ASSERT_NE(intercom_test::start_link(), nullptr);

    const bool all_seen = observer.wait_frames(reports.size());
    const auto frames = observer.frames();
    std::string seen;
    for(const auto& frame : frames) {
        seen += " ch" + std::to_string(frame.channel) + "/" + std::to_string(frame.data.size());
    }
    ASSERT_TRUE(all_seen) << "frames seen (channel/size):" << seen
                          << "; bytes the peer still holds: " << peer.pending();
    ASSERT_EQ(frames.size(), reports.size());
    for(size_t i = 0; i < reports.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].channel, reports[i].channel);
        EXPECT_EQ(frames[i].data, reports[i].payload);
    }
    EXPECT_EQ(peer.pending(), 0U);
    EXPECT_TRUE(intercom_is_in_sync(intercom));
}

} // namespace
