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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coprocessor_peer.h"
#include "core/core.h"
#include "intercom/intercom.h"
#include "intercom/intercom_frame.h"
#include "mcu_gpio.h"
#include "mcu_uart.h"
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

using intercom_test::Observer;
using namespace std::chrono_literals;

constexpr unsigned link_port = 0;    // USART1
constexpr unsigned request_port = 0; // PA0, the shared request line
constexpr unsigned request_pin = 0;

std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame frame = {};
    frame.channel = channel;
    frame.data_size = static_cast<uint16_t>(payload.size());
    std::memcpy(frame.data, payload.data(), payload.size());
    intercom_frame_seal(&frame);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    return {bytes, bytes + sizeof(frame)};
}

// Echoes the leaders once told to answer; behind the 0xAA echo it sends
// `after_sync` at once. Bytes go in only while the chip's RTS lets them, as
// on the wire.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::vector<uint8_t> after_sync) : after_sync_(std::move(after_sync)) {
        // The board's pull-up on the request line.
        mcu_gpio_drive_external(request_port, request_pin, McuGpioDriveHigh);
        mcu_uart_set_sink(link_port, &ScriptedPeer::sink, this);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        running_ = false;
        thread_.join();
        mcu_uart_set_sink(link_port, nullptr, nullptr);
    }
    // Asks for a new synchronisation and sends `after_sync` behind its echo.
    void resync(std::vector<uint8_t> after_sync) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            synced_ = false;
            after_sync_ = std::move(after_sync);
        }
        mcu_gpio_drive_external(request_port, request_pin, McuGpioDriveLow);
        std::this_thread::sleep_for(1ms);
        mcu_gpio_drive_external(request_port, request_pin, McuGpioDriveHigh);
    }
    // From now on leaders are echoed.
    void answer() {
        answering_ = true;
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
                    if(!answering_ || synced_ || (byte != 0x55 && byte != 0xAA))
                        continue;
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
                    if(out_.empty())
                        break;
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
    std::atomic<bool> answering_{false};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

struct Report {
    uint8_t channel;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> stream_of(const std::vector<Report>& reports) {
    std::vector<uint8_t> stream;
    for(const Report& report : reports) {
        const auto bytes = frame_bytes(report.channel, report.payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

// Input reports as the co-processor sends them: the last byte 0, so a frame
// read a few bytes late is all zeros and passes the check.
const std::vector<Report> first_reports = {
    {IntercomChannelInput, {1, 0, 2, 0}},
    {IntercomChannelInput, {0, 4, 0, 0}},
    {IntercomChannelInput, {0, 4, 1, 0}},
    {IntercomChannelStatusLights, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}},
};
const std::vector<Report> later_reports = {
    {IntercomChannelInput, {1, 0, 3, 0}},
    {IntercomChannelInput, {2, 0, 1, 0}},
    {IntercomChannelStatusLights, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
};

class SyncBoundary : public ::testing::Test {
  protected:
    void SetUp() override {
        intercom_test::hal_start();
        peer_ = std::make_unique<ScriptedPeer>(stream_of(first_reports));
        // The record exists before the first synchronisation: the peer
        // answers once the observer is attached, so no frame goes unseen.
        intercom_ = intercom_test::open_link();
        observer_.attach(intercom_, {IntercomChannelInput, IntercomChannelStatusLights});
        peer_->answer();
        ASSERT_NE(intercom_test::start_link(), nullptr);
    }
    void TearDown() override {
        peer_.reset();
    }

    // The frames seen from `from` on are exactly `reports`.
    void expect_frames(size_t from, const std::vector<Report>& reports) {
        const bool all_seen = observer_.wait_frames(from + reports.size());
        const auto frames = observer_.frames();
        std::string seen;
        for(const auto& frame : frames) {
            seen += " ch" + std::to_string(frame.channel) + "/" + std::to_string(frame.data.size());
        }
        ASSERT_TRUE(all_seen) << "frames seen (channel/size):" << seen
                              << "; bytes the peer still holds: " << peer_->pending();
        ASSERT_EQ(frames.size(), from + reports.size()) << seen;
        for(size_t i = 0; i < reports.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[from + i].channel, reports[i].channel);
            EXPECT_EQ(frames[from + i].data, reports[i].payload);
        }
        EXPECT_EQ(peer_->pending(), 0U);
        EXPECT_TRUE(intercom_is_in_sync(intercom_));
    }

    std::unique_ptr<ScriptedPeer> peer_;
    Intercom* intercom_ = nullptr;
    Observer observer_;
};

TEST_F(SyncBoundary, FramesSentRightBehindTheLastEchoArriveWhole) {
    expect_frames(0, first_reports);
}

TEST_F(SyncBoundary, AfterAPeerRequestedResyncTheFramesBehindTheEchoArriveWhole) {
    expect_frames(0, first_reports);
    peer_->resync(stream_of(later_reports));
    expect_frames(first_reports.size(), later_reports);
}

} // namespace
