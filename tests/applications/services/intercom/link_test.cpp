// The link service against the co-processor program, over the chip model's
// USART1 and lines. Every case runs in a process of its own (CTest), since
// the link, like the device's, is created once and never freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coprocessor_peer.h"
#include "core/core.h"
#include "host_kernel.h"
#include "host_wire.h"
#include "intercom/intercom.h"
#include "mcu_gpio.h"
#include "mcu_uart.h"
#include "mivo_core_test.h"
#include "mivo_hal_nvm.h"
#include "wait_until.h"
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

using intercom_test::CoprocessorPeer;
using intercom_test::Observer;
using intercom_test::wait_log;
using mivo_test::wait_until;
using namespace std::chrono_literals;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for(uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        text += two;
    }
    return text;
}

// Sends from a MivoThread, as every sender of the system does.
size_t send(Intercom* intercom, IntercomChannel channel, const std::vector<uint8_t>& data,
            uint32_t timeout = MivoWaitForever) {
    size_t sent = 0;
    mivo_test::run_in_thread([&] {
        sent = intercom_tx(intercom, channel, data.data(), data.size(), timeout);
        return 0;
    });
    return sent;
}

// The event goes out just before the state is stored.
bool wait_in_sync(Intercom* intercom, bool state = true) {
    return wait_until([&] { return intercom_is_in_sync(intercom) == state; });
}

// A stall of the peer travels over the wire: until it reaches the chip a
// frame may still go out.
bool wait_cts_held(bool held) {
    return wait_until([&] { return mcu_uart_is_cts_blocked(0) == held; });
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        intercom_test::hal_start();
        log_capture_ = std::make_unique<mivo_test::LogCapture>();
        ASSERT_TRUE(peer_.wire());
    }
    // Brings the link up; the observer sees everything from the first sync
    // on. The record exists before the first synchronisation, so the peer
    // answers no leader until the observer is attached: otherwise a slow
    // test thread could miss the first frames.
    Intercom* up(std::initializer_list<IntercomChannel> channels = {
                     IntercomChannelWifi, IntercomChannelStatusLights, IntercomChannelMatter}) {
        EXPECT_EQ(peer_.command("mute on"), "ok");
        Intercom* intercom = intercom_test::open_link();
        observer_.attach(intercom, channels);
        EXPECT_EQ(peer_.command("mute off"), "ok");
        EXPECT_TRUE(intercom_test::wait_link_open(intercom));
        // The peer is in frame mode a little after the firmware.
        EXPECT_TRUE(peer_.wait_stat("syncs", 1));
        return intercom;
    }
    std::unique_ptr<mivo_test::LogCapture> log_capture_;
    CoprocessorPeer peer_;
    Observer observer_;
};

TEST_F(LinkTest, SynchronisesAtStartAndFramesFlowBothWaysOnSeveralChannels) {
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command("echo same"), "ok");
    const IntercomChannel channels[] = {IntercomChannelWifi, IntercomChannelStatusLights,
                                        IntercomChannelMatter};
    size_t n = 0;
    for(IntercomChannel channel : channels) {
        const auto data = pattern(12 + 100 * n, static_cast<uint8_t>(n));
        EXPECT_EQ(send(intercom, channel, data), data.size());
        n++;
    }
    ASSERT_TRUE(observer_.wait_frames(3));
    const auto frames = observer_.frames();
    for(size_t i = 0; i < 3; i++) {
        EXPECT_EQ(frames[i].channel, static_cast<unsigned>(channels[i]));
        EXPECT_EQ(frames[i].data, pattern(12 + 100 * i, static_cast<uint8_t>(i)));
    }
    // And the peer saw them on their channels.
    EXPECT_EQ(peer_.command("frames 3"), "ok 1:" + hex(pattern(12, 0)) + " 3:" +
                                             hex(pattern(112, 1)) + " 8:" + hex(pattern(212, 2)));
}

TEST_F(LinkTest, APeerResyncRequestPublishesSyncAgainAndTheLinkCarriesOn) {
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command("echo same"), "ok");
    const size_t before = observer_.count_events(IntercomEventTypeSyncStateChanged, 1);
    ASSERT_EQ(peer_.command("resync"), "ok");
    ASSERT_TRUE(peer_.wait_stat("syncs", 2));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 1, before + 1));
    EXPECT_TRUE(wait_in_sync(intercom));
    // A second request is taken too: the line interrupt was attached again.
    ASSERT_EQ(peer_.command("resync"), "ok");
    ASSERT_TRUE(peer_.wait_stat("syncs", 3));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 1, before + 2));
    const auto data = pattern(300, 9);
    EXPECT_EQ(send(intercom, IntercomChannelStatusLights, data), data.size());
    ASSERT_TRUE(observer_.wait_frames(1));
    EXPECT_EQ(observer_.frames()[0].data, data);
    for(const IntercomEvent& e : observer_.events())
        EXPECT_EQ(e.type, IntercomEventTypeSyncStateChanged);
}

// CRC-16 of the wire (polynomial 0x0007, initial 0, not reflected).
uint16_t wire_crc(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for(uint8_t byte : bytes) {
        crc ^= static_cast<uint16_t>(byte << 8);
        for(int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x0007 : crc << 1);
    }
    return crc;
}

// A one-byte payload for `channel` none of whose frame bytes is a leader,
// so that a co-processor waiting for leaders takes none from it.
std::vector<uint8_t> leader_free_payload(IntercomChannel channel) {
    for(unsigned value = 1; value < 256; value++) {
        const uint16_t crc = wire_crc({static_cast<uint8_t>(channel), 1, 0, uint8_t(value)});
        const uint8_t bytes[] = {uint8_t(value), uint8_t(crc), uint8_t(crc >> 8)};
        bool clean = true;
        for(uint8_t b : bytes)
            clean = clean && b != 0x55 && b != 0xAA;
        if(clean)
            return {static_cast<uint8_t>(value)};
    }
    return {};
}

// The error lines of a log. A first synchronisation that a slow machine
// let time out is tried again, as it should be: that line is no error of a case.
std::string link_errors(const std::string& log) {
    std::string errors;
    std::istringstream lines(log);
    for(std::string line; std::getline(lines, line);) {
        if(line.find("[E]") != std::string::npos &&
           line.find("Initial sync failed, retrying") == std::string::npos)
            errors += line + "\n";
    }
    return errors;
}

// A receive callback may wait for a thread that itself sends on the link,
// as the Wi-Fi service's channel-1 callback waits for room in the queue its
// thread drains between requests. A synchronisation the co-processor asks
// for meanwhile must not hold the senders' permits while it waits for the
// receive thread: otherwise the three wait on each other for good, the
// co-processor's frames (keys too) queue up unread, nothing is logged, and
// every later request goes unheard.
TEST_F(LinkTest, AResyncWhileACallbackWaitsForASenderKeepsTheLinkGoing) {
    Intercom* intercom = up({IntercomChannelStatusLights});
    struct Shared {
        Intercom* intercom;
        std::vector<uint8_t> payload;
        std::atomic<bool> entered{false};
        std::atomic<bool> asked{false};
        std::atomic<int> sent_since_asked{0};
        std::atomic<bool> released{false};
        std::atomic<bool> stop{false};
    } shared;
    shared.intercom = intercom;
    shared.payload = leader_free_payload(IntercomChannelDebug);
    ASSERT_FALSE(shared.payload.empty());
    // The callback waits until its consumer has sent three more requests
    // after the co-processor asked to synchronise.
    intercom_set_rx_callback(
        intercom, IntercomChannelWifi,
        [](const uint8_t*, size_t, void* context) {
            auto* s = static_cast<Shared*>(context);
            s->entered = true;
            while(s->sent_since_asked < 3)
                std::this_thread::sleep_for(1ms);
            s->released = true;
        },
        &shared);
    MivoThread* consumer = mivo_thread_alloc_ex(
        "Consumer", 4096,
        [](void* context) -> int32_t {
            auto* s = static_cast<Shared*>(context);
            while(!s->stop && !s->released) {
                const bool asked = s->asked;
                intercom_tx(s->intercom, IntercomChannelDebug, s->payload.data(), s->payload.size(),
                            MivoWaitForever);
                if(asked)
                    s->sent_since_asked++;
            }
            return 0;
        },
        &shared);
    mivo_thread_start(consumer);
    ASSERT_EQ(peer_.command("send 1 00"), "ok");
    ASSERT_TRUE(wait_until([&] { return shared.entered.load(); }));
    ASSERT_EQ(peer_.command("resync"), "ok");
    shared.asked = true;
    EXPECT_TRUE(wait_until([&] { return shared.released.load(); }))
        << "the callback's consumer could not send";
    EXPECT_TRUE(peer_.wait_stat("syncs", 2));
    EXPECT_TRUE(wait_in_sync(intercom));
    shared.stop = true;
    mivo_thread_join(consumer);
    mivo_thread_free(consumer);
    // Both ways again.
    ASSERT_EQ(peer_.command("send 3 0102"), "ok");
    ASSERT_TRUE(observer_.wait_frames(1));
    EXPECT_EQ(observer_.frames()[0].data, (std::vector<uint8_t>{1, 2}));
    const auto data = pattern(40, 5);
    EXPECT_EQ(send(intercom, IntercomChannelStatusLights, data), data.size());
    EXPECT_TRUE(wait_until([&] { return peer_.command("frames 1") == "ok 3:" + hex(data); }));
    EXPECT_EQ(link_errors(log_capture_->text()), "") << log_capture_->text();
}

TEST_F(LinkTest, LongPayloadsGoOutAsFramesOfOneChannel) {
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command("echo same"), "ok");
    const auto exact = pattern(1019, 1);
    EXPECT_EQ(send(intercom, IntercomChannelWifi, exact), 1019U);
    ASSERT_TRUE(observer_.wait_frames(1));
    const auto longer = pattern(1020, 2);
    EXPECT_EQ(send(intercom, IntercomChannelWifi, longer), 1020U);
    const auto large = pattern(2500, 3);
    EXPECT_EQ(send(intercom, IntercomChannelWifi, large), 2500U);
    ASSERT_TRUE(observer_.wait_frames(6));
    const auto frames = observer_.frames();
    const size_t sizes[] = {1019, 1019, 1, 1019, 1019, 462};
    for(size_t i = 0; i < 6; i++) {
        EXPECT_EQ(frames[i].channel, 1U);
        EXPECT_EQ(frames[i].data.size(), sizes[i]) << "frame " << i;
    }
    std::vector<uint8_t> joined;
    for(size_t i = 3; i < 6; i++)
        joined.insert(joined.end(), frames[i].data.begin(), frames[i].data.end());
    EXPECT_EQ(joined, large);
    EXPECT_EQ(peer_.stat("frames_in"), 6);
}

TEST_F(LinkTest, InputReportsArriveOnChannelZero) {
    up({IntercomChannelInput});
    // The peer reports the switch position after every sync.
    ASSERT_TRUE(observer_.wait_frames(1));
    ASSERT_EQ(peer_.command("switch apps"), "ok");
    ASSERT_EQ(peer_.command("key back press"), "ok");
    ASSERT_EQ(peer_.command("key back release"), "ok");
    ASSERT_EQ(peer_.command("encoder -3"), "ok");
    ASSERT_TRUE(observer_.wait_frames(5));
    const auto frames = observer_.frames();
    const std::vector<std::vector<uint8_t>> expected = {
        {1, 0, 0, 0}, {1, 0, 3, 0}, {0, 0, 1, 0}, {0, 0, 1, 1}, {2, 0, 0xFD, 0xFF},
    };
    for(size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(frames[i].channel, 0U);
        EXPECT_EQ(frames[i].data, expected[i]) << "report " << i;
    }
    EXPECT_EQ(peer_.command("key up press").rfind("error", 0), 0U);
}

TEST_F(LinkTest, ACoprocessorResetIsSurvived) {
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command("echo same"), "ok");
    const size_t before = observer_.count_events(IntercomEventTypeSyncStateChanged, 1);
    ASSERT_EQ(peer_.command("reset"), "ok");
    ASSERT_TRUE(peer_.wait_stat("syncs", 2));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 1, before + 1));
    size_t n = 0;
    for(IntercomChannel channel :
        {IntercomChannelWifi, IntercomChannelStatusLights, IntercomChannelMatter}) {
        EXPECT_EQ(send(intercom, channel, pattern(50, static_cast<uint8_t>(n))), 50U);
        n++;
    }
    ASSERT_TRUE(observer_.wait_frames(3));
    const auto frames = observer_.frames();
    EXPECT_EQ(frames[0].data, pattern(50, 0));
    EXPECT_EQ(frames[1].channel, 3U);
    EXPECT_EQ(frames[2].data, pattern(50, 2));
    EXPECT_EQ(log_capture_->text().find("Corrupted"), std::string::npos);
}

TEST_F(LinkTest, ReservedUnknownAndUnservedChannelsAreDroppedQuietly) {
    up({IntercomChannelWifi});
    ASSERT_EQ(peer_.command("send 15 0102"), "ok");
    ASSERT_EQ(peer_.command("send 16 0102"), "ok");
    ASSERT_EQ(peer_.command("send 200 0102"), "ok");
    ASSERT_EQ(peer_.command("send 3 0102"), "ok");
    ASSERT_EQ(peer_.command("send 1 0a0b"), "ok");
    // Frames are taken in order: once the last one is here, the others were
    // dropped or wrongly delivered already.
    ASSERT_TRUE(observer_.wait_frames(1));
    const auto frames = observer_.frames();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].data, (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(log_capture_->text().find("IntercomSrv] \033[0mIntercom error"), std::string::npos);
    EXPECT_EQ(log_capture_->text().find("Corrupted"), std::string::npos);
}

// Both DMA directions complete over and over at the same time: every frame
// must arrive once, whole and in order, in both directions.
TEST_F(LinkTest, FramesCrossingBothWaysAtOnceArriveWholeInOrderAndOnce) {
    Intercom* intercom = up({IntercomChannelWifi, IntercomChannelStatusLights});
    ASSERT_EQ(peer_.command("echo same"), "ok");
    constexpr size_t sent_count = 150;
    constexpr size_t filled_count = 150;
    constexpr size_t filled_size = 300;
    ASSERT_EQ(
        peer_.command("fill 3 " + std::to_string(filled_size) + " " + std::to_string(filled_count)),
        "ok");
    std::vector<std::vector<uint8_t>> sent;
    for(size_t i = 0; i < sent_count; i++)
        sent.push_back(pattern(20 + (i * 37) % 900, static_cast<uint8_t>(i)));
    mivo_test::run_in_thread([&] {
        for(const auto& data : sent) {
            EXPECT_EQ(intercom_tx(intercom, IntercomChannelWifi, data.data(), data.size(),
                                  MivoWaitForever),
                      data.size());
        }
        return 0;
    });
    ASSERT_TRUE(observer_.wait_frames(sent_count + filled_count)) << observer_.frame_count();
    std::vector<std::vector<uint8_t>> echoed;
    std::vector<std::vector<uint8_t>> filled;
    for(const auto& frame : observer_.frames()) {
        (frame.channel == IntercomChannelWifi ? echoed : filled).push_back(frame.data);
    }
    EXPECT_EQ(echoed, sent);
    ASSERT_EQ(filled.size(), filled_count);
    for(size_t index = 0; index < filled_count; index++) {
        std::vector<uint8_t> expected(filled_size);
        for(size_t i = 0; i < filled_size; i++)
            expected[i] = static_cast<uint8_t>(index + i);
        EXPECT_EQ(filled[index], expected) << "filled frame " << index;
    }
    EXPECT_EQ(peer_.stat("frames_in"), static_cast<long>(sent_count));
    EXPECT_EQ(log_capture_->text().find("Corrupted"), std::string::npos);
    EXPECT_TRUE(intercom_is_in_sync(intercom));
}

// Senders on several channels at once share the two transmit buffers: each
// sender's bytes arrive whole and in its own order, and nothing more.
TEST_F(LinkTest, SendersAtOnceEachArriveWholeInTheirOwnOrder) {
    const std::vector<IntercomChannel> channels = {IntercomChannelWifi, IntercomChannelStatusLights,
                                                   IntercomChannelMatter};
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command("echo same"), "ok");
    constexpr size_t sends = 30;
    std::vector<std::vector<uint8_t>> streams(channels.size());
    std::vector<std::thread> senders;
    for(size_t c = 0; c < channels.size(); c++) {
        senders.emplace_back([&, c] {
            mivo_test::run_in_thread([&] {
                for(size_t i = 0; i < sends; i++) {
                    // Some of one frame, some of several.
                    const auto data =
                        pattern(30 + (i * 331 + c * 97) % 2600, static_cast<uint8_t>(c * 64 + i));
                    EXPECT_EQ(intercom_tx(intercom, channels[c], data.data(), data.size(),
                                          MivoWaitForever),
                              data.size());
                    streams[c].insert(streams[c].end(), data.begin(), data.end());
                }
                return 0;
            });
        });
    }
    for(std::thread& sender : senders)
        sender.join();
    size_t expected_frames = 0;
    for(size_t c = 0; c < channels.size(); c++) {
        for(size_t i = 0; i < sends; i++)
            expected_frames += ((30 + (i * 331 + c * 97) % 2600) + 1018) / 1019;
    }
    ASSERT_TRUE(observer_.wait_frames(expected_frames)) << observer_.frame_count();
    std::vector<std::vector<uint8_t>> echoed(channels.size());
    for(const auto& frame : observer_.frames()) {
        for(size_t c = 0; c < channels.size(); c++) {
            if(frame.channel == channels[c])
                echoed[c].insert(echoed[c].end(), frame.data.begin(), frame.data.end());
        }
    }
    for(size_t c = 0; c < channels.size(); c++) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(echoed[c] == streams[c])
            << echoed[c].size() << " bytes echoed, " << streams[c].size() << " sent";
    }
    EXPECT_EQ(peer_.stat("frames_in"), static_cast<long>(expected_frames));
    EXPECT_EQ(log_capture_->text().find("Corrupted"), std::string::npos);
}

struct FaultCase {
    const char* name;
    const char* fault;
    const char* dump_size; // as the dump prints it
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class CorruptFrame : public LinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CorruptFrame, WithErrorHandlingTheLinkStopsForGood) {
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command(GetParam().fault), "ok");
    ASSERT_EQ(peer_.command("send 3 a1a2a3"), "ok");
    ASSERT_TRUE(wait_log(*log_capture_, "Corrupted frame received"));
    const std::string text = log_capture_->text();
    EXPECT_NE(text.find(std::string("chan : 3\r\nsize : ") + GetParam().dump_size +
                        "\r\ndata : \r\nA1 A2 A3 "),
              std::string::npos);
    EXPECT_NE(text.find("\r\ncheck: 0x"), std::string::npos);
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 0, 1));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeError, -1, 1));
    EXPECT_TRUE(wait_in_sync(intercom, false));
    for(const IntercomEvent& e : observer_.events()) {
        if(e.type == IntercomEventTypeError) {
            EXPECT_STREQ(e.message, "Corrupted frame received");
        }
    }
    // Nothing more is received, and sending gives up at once.
    ASSERT_EQ(peer_.command("send 3 0102"), "ok");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(observer_.frame_count(), 0U);
    EXPECT_EQ(send(intercom, IntercomChannelStatusLights, pattern(10, 0)), 0U);
    // A later request of the peer is ignored: the link stays stopped.
    ASSERT_EQ(peer_.command("resync"), "ok");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(wait_in_sync(intercom, false));
}

TEST_P(CorruptFrame, WithErrorHandlingDisabledItIsLoggedWithItsNumberAndReceptionGoesOn) {
    Intercom* intercom = up();
    intercom_error_handling_disable(intercom);
    ASSERT_EQ(peer_.command(GetParam().fault), "ok");
    ASSERT_EQ(peer_.command("send 3 a1a2a3"), "ok");
    ASSERT_TRUE(wait_log(*log_capture_, "Intercom error in disabled state: 1"));
    EXPECT_NE(log_capture_->text().find(std::string("chan : 3\r\nsize : ") + GetParam().dump_size),
              std::string::npos);
    EXPECT_EQ(log_capture_->text().find("Corrupted frame received"), std::string::npos);
    ASSERT_EQ(peer_.command("send 3 0102"), "ok");
    ASSERT_TRUE(observer_.wait_frames(1));
    EXPECT_EQ(observer_.frames()[0].data, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(wait_in_sync(intercom));
    intercom_error_handling_enable(intercom);
}

INSTANTIATE_TEST_SUITE_P(Faults, CorruptFrame,
                         ::testing::Values(FaultCase{"bad_crc", "fault crc", "3"},
                                           FaultCase{"size_1020", "fault size 1020", "1020"},
                                           FaultCase{"size_65535", "fault size 65535", "65535"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, AFrameHeldLongerThanTheTransmitTimeOutStopsTheLink) {
    Intercom* intercom = up();
    mivo_test::ClockPause pause;
    ASSERT_EQ(peer_.command("stall on"), "ok");
    ASSERT_TRUE(wait_cts_held(true));
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(20, 0)), 20U);
    ASSERT_TRUE(wait_until([&] { return intercom_test::frame_on_the_wire(intercom); }));
    host_kernel_clock_advance(999);
    EXPECT_EQ(log_capture_->text().find("Other side has died"), std::string::npos)
        << "stopped before its send time ran out";
    host_kernel_clock_advance(1);
    ASSERT_TRUE(wait_log(*log_capture_, "Other side has died"));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeError, -1, 1));
    EXPECT_STREQ(observer_.events().back().message, "Other side has died");
    EXPECT_TRUE(wait_in_sync(intercom, false));
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(20, 0)), 0U);
}

TEST_F(LinkTest, ATransmitTimeOutWithErrorHandlingDisabledFreesTheLink) {
    Intercom* intercom = up();
    intercom_error_handling_disable(intercom);
    ASSERT_EQ(peer_.command("echo same"), "ok");
    mivo_test::ClockPause pause;
    ASSERT_EQ(peer_.command("stall on"), "ok");
    ASSERT_TRUE(wait_cts_held(true));
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(20, 0)), 20U);
    ASSERT_TRUE(wait_until([&] { return intercom_test::frame_on_the_wire(intercom); }));
    host_kernel_clock_advance(1000);
    ASSERT_TRUE(wait_log(*log_capture_, "Intercom error in disabled state: 2"));
    ASSERT_EQ(peer_.command("stall off"), "ok");
    ASSERT_TRUE(wait_cts_held(false));
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(30, 1), 2000), 30U);
    ASSERT_TRUE(observer_.wait_frames(1));
    // The aborted frame never went out.
    const auto frames = observer_.frames();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].data, pattern(30, 1));
}

// The frame filled behind one that times out is not part of the failure:
// only the dead frame is dropped, the other goes out on the fresh port,
// and both buffers serve the senders again.
TEST_F(LinkTest, ATransmitTimeOutDropsOnlyTheDeadFrame) {
    Intercom* intercom = up();
    intercom_error_handling_disable(intercom);
    ASSERT_EQ(peer_.command("echo same"), "ok");
    mivo_test::ClockPause pause;
    ASSERT_EQ(peer_.command("stall on"), "ok");
    ASSERT_TRUE(wait_cts_held(true));
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(20, 0)), 20U);
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(25, 1)), 25U);
    ASSERT_TRUE(wait_until([&] { return intercom_test::frame_on_the_wire(intercom); }));
    host_kernel_clock_advance(1000);
    ASSERT_TRUE(wait_log(*log_capture_, "Intercom error in disabled state: 2"));
    ASSERT_EQ(peer_.command("stall off"), "ok");
    ASSERT_TRUE(observer_.wait_frames(1));
    for(uint8_t seed = 2; seed < 6; seed++)
        EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(30, seed), 2000), 30U);
    ASSERT_TRUE(observer_.wait_frames(5));
    const auto frames = observer_.frames();
    ASSERT_EQ(frames.size(), 5U);
    EXPECT_EQ(frames[0].data, pattern(25, 1));
    for(uint8_t seed = 2; seed < 6; seed++)
        EXPECT_EQ(frames[seed - 1].data, pattern(30, seed));
}

TEST_F(LinkTest, APartialSendReturnsWholeFramesWhenThePermitDoesNotComeBack) {
    Intercom* intercom = up();
    mivo_test::ClockPause pause;
    ASSERT_EQ(peer_.command("stall on"), "ok");
    ASSERT_TRUE(wait_cts_held(true));
    const auto data = pattern(3000, 4);
    // One frame waits at the stalled peer, the next in the second buffer;
    // the third finds no permit.
    auto sending = std::async(std::launch::async,
                              [&] { return send(intercom, IntercomChannelWifi, data, 200); });
    ASSERT_TRUE(wait_until([&] { return intercom_test::frames_held(intercom) == 2; }));
    host_kernel_clock_advance(199);
    EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout) << "gave up before its time";
    host_kernel_clock_advance(1);
    EXPECT_EQ(sending.get(), 2 * 1019U);
    // The frames arrive only once the stall has ended.
    EXPECT_EQ(peer_.stat("frames_in"), 0);
    ASSERT_EQ(peer_.command("stall off"), "ok");
    EXPECT_TRUE(peer_.wait_stat("frames_in", 2));
    EXPECT_EQ(log_capture_->text().find("Other side has died"), std::string::npos);
}

TEST_F(LinkTest, APeerRequestWhileAFrameIsInFlightLetsItGoFirst) {
    Intercom* intercom = up();
    const size_t before = observer_.count_events(IntercomEventTypeSyncStateChanged, 1);
    {
        // The frame is held for as long as the attempt waits for it: the
        // clock stands still until it has left.
        mivo_test::ClockPause pause;
        ASSERT_EQ(peer_.command("stall on"), "ok");
        ASSERT_TRUE(wait_cts_held(true));
        EXPECT_EQ(send(intercom, IntercomChannelMatter, pattern(40, 5)), 40U);
        ASSERT_TRUE(wait_until([&] { return intercom_test::frame_on_the_wire(intercom); }));
        ASSERT_EQ(peer_.command("resync"), "ok");
        // The attempt has taken the free permit and waits for the other.
        ASSERT_TRUE(wait_until([&] { return intercom_test::free_permits(intercom) == 0; }));
        ASSERT_EQ(peer_.command("stall off"), "ok");
        ASSERT_TRUE(wait_until([&] { return intercom_test::frames_held(intercom) == 0; }));
    }
    ASSERT_TRUE(peer_.wait_stat("syncs", 2));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 1, before + 1));
    EXPECT_TRUE(wait_in_sync(intercom));
    EXPECT_EQ(log_capture_->text().find("Other side has died"), std::string::npos);
    ASSERT_EQ(peer_.command("echo same"), "ok");
    EXPECT_EQ(send(intercom, IntercomChannelMatter, pattern(41, 6)), 41U);
    ASSERT_TRUE(observer_.wait_frames(1));
    EXPECT_EQ(observer_.frames()[0].data, pattern(41, 6));
}

TEST_F(LinkTest, InitialSyncRetriesEvery500msUntilThePeerAnswers) {
    ASSERT_EQ(peer_.command("mute on"), "ok");
    Intercom* intercom = intercom_test::open_link();
    // Nobody can send before the first synchronisation.
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(5, 0), 50), 0U);
    ASSERT_TRUE(wait_log(*log_capture_, "Initial sync failed, retrying in 500 ms",
                         mivo_test::case_limit_ms, 2));
    EXPECT_TRUE(wait_in_sync(intercom, false));
    ASSERT_EQ(peer_.command("mute off"), "ok");
    EXPECT_TRUE(wait_in_sync(intercom));
}

TEST_F(LinkTest, AFailedResyncStopsTheLink) {
    Intercom* intercom = up();
    ASSERT_EQ(peer_.command("mute on"), "ok");
    ASSERT_EQ(peer_.command("resync"), "ok");
    ASSERT_TRUE(wait_log(*log_capture_, "Externally requested sync failed"));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 0, 1));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeError, -1, 1));
    EXPECT_TRUE(wait_in_sync(intercom, false));
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(5, 0)), 0U);
}

TEST_F(LinkTest, AFailedResyncWithErrorHandlingDisabledCanBeFollowedByAGoodOne) {
    Intercom* intercom = up();
    intercom_error_handling_disable(intercom);
    ASSERT_EQ(peer_.command("mute on"), "ok");
    ASSERT_EQ(peer_.command("resync"), "ok");
    ASSERT_TRUE(wait_log(*log_capture_, "Intercom error in disabled state: 0"));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 0, 1));
    EXPECT_TRUE(wait_in_sync(intercom, false));
    ASSERT_EQ(peer_.command("mute off"), "ok");
    const size_t before = observer_.count_events(IntercomEventTypeSyncStateChanged, 1);
    ASSERT_EQ(peer_.command("reset"), "ok"); // as the flasher leaves it
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 1, before + 1));
    EXPECT_TRUE(wait_in_sync(intercom));
    ASSERT_EQ(peer_.command("echo same"), "ok");
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(5, 1)), 5U);
    ASSERT_TRUE(observer_.wait_frames(1));
}

// The flasher's sessions follow each other: between two, the co-processor
// runs its firmware for a moment and asks to synchronise, and the attempt
// is then held by its ROM bootloader (no echo, or its flow control holding
// a frame). The attempt outlasts the last session; its failure is the
// flasher's, not a fault of the restarted co-processor, whose own request
// (made meanwhile, or after) is answered once the attempt is over.
struct HeldAttempt {
    const char* name;
    const char* hold;
    const char* release;
    bool frame_in_flight;
    const char* logged; // what the failed attempt logs last
};

void PrintTo(const HeldAttempt& c, std::ostream* os) {
    *os << c.name;
}

class AttemptHeldByTheFlasher : public LinkTest, public ::testing::WithParamInterface<HeldAttempt> {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        observer_id_ = mcu_gpio_add_observer(
            [](unsigned port, unsigned pin, bool level, void* context) {
                auto* self = static_cast<AttemptHeldByTheFlasher*>(context);
                if(port == 0 && pin == 0 && self->line_level_.exchange(level) && !level)
                    self->line_falls_++;
            },
            this);
    }
    void TearDown() override {
        mcu_gpio_remove_observer(observer_id_);
        LinkTest::TearDown();
    }
    // Falling edges of the shared request line as the chip sees them.
    std::atomic<bool> line_level_{true};
    std::atomic<int> line_falls_{0};
    int observer_id_ = -1;
};

TEST_P(AttemptHeldByTheFlasher, FailsQuietlyAfterErrorHandlingIsBackAndTheNextRequestIsAnswered) {
    const HeldAttempt& c = GetParam();
    Intercom* intercom = up();
    const size_t before = observer_.count_events(IntercomEventTypeSyncStateChanged, 1);
    intercom_error_handling_disable(intercom);
    {
        mivo_test::ClockPause pause;
        ASSERT_EQ(peer_.command(c.hold), "ok");
        if(c.frame_in_flight) {
            ASSERT_TRUE(wait_cts_held(true));
            EXPECT_EQ(send(intercom, IntercomChannelMatter, pattern(40, 5)), 40U);
            ASSERT_TRUE(wait_until([&] { return intercom_test::frame_on_the_wire(intercom); }));
        }
        const long bytes_in = peer_.stat("bytes_in");
        ASSERT_EQ(peer_.command("resync"), "ok");
        if(c.frame_in_flight) {
            // The attempt has taken the free permit and waits for the other.
            ASSERT_TRUE(wait_until([&] { return intercom_test::free_permits(intercom) == 0; }));
        } else {
            ASSERT_TRUE(peer_.wait_stat("bytes_in", bytes_in + 1)) << "no leader came";
        }
        // The last session ends: error handling is back, and the restarted
        // co-processor asks again while the attempt still runs.
        intercom_error_handling_enable(intercom);
        if(!c.frame_in_flight) {
            // The first request's pulse has ended: the second is an edge of its own.
            ASSERT_TRUE(wait_until([] { return mcu_gpio_net_level(0, 0); }));
            const int falls = line_falls_;
            ASSERT_EQ(peer_.command("resync"), "ok");
            ASSERT_TRUE(wait_until([&] { return line_falls_ > falls; }))
                << "the request never came";
        }
        // Up to the end of the held attempt and not a tick further: the
        // next one, for the restarted co-processor, waits for its echo.
        ASSERT_TRUE(wait_until([&] {
            if(log_capture_->text().find(c.logged) != std::string::npos)
                return true;
            host_kernel_clock_advance(1);
            return false;
        }));
        if(c.frame_in_flight) {
            EXPECT_NE(log_capture_->text().find("Intercom error in disabled state: 2"),
                      std::string::npos);
        }
        ASSERT_EQ(peer_.command(c.release), "ok");
    }
    // Its flow control held, the attempt ended at once with the frame's
    // time-out; the restarted co-processor asks after it.
    if(c.frame_in_flight) {
        ASSERT_EQ(peer_.command("resync"), "ok");
    }
    ASSERT_TRUE(peer_.wait_stat("syncs", 2));
    ASSERT_TRUE(observer_.wait_event(IntercomEventTypeSyncStateChanged, 1, before + 1));
    EXPECT_TRUE(wait_in_sync(intercom));
    ASSERT_EQ(peer_.command("echo same"), "ok");
    EXPECT_EQ(send(intercom, IntercomChannelMatter, pattern(41, 6)), 41U);
    ASSERT_TRUE(observer_.wait_frames(1));
    EXPECT_EQ(observer_.frames().back().data, pattern(41, 6));
    const std::string text = log_capture_->text();
    EXPECT_EQ(text.find("Other side has died"), std::string::npos) << text;
    EXPECT_EQ(text.find("Externally requested sync failed"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Holds, AttemptHeldByTheFlasher,
                         ::testing::Values(HeldAttempt{"no_echo", "mute on", "mute off", false,
                                                       "Intercom error in disabled state: 0"},
                                           HeldAttempt{"frame_held", "stall on", "stall off", true,
                                                       "Intercom error in disabled state: 0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame that went out while the flasher owned the co-processor and is
// still held when error handling comes back was sent to the co-processor
// the flasher has since restarted: its time-out is logged, the frame
// dropped, and the link carries on.
TEST_F(LinkTest, AFrameHeldSinceTheFlasherOwnedTheCoprocessorDoesNotStopTheLink) {
    Intercom* intercom = up();
    intercom_error_handling_disable(intercom);
    ASSERT_EQ(peer_.command("echo same"), "ok");
    {
        mivo_test::ClockPause pause;
        ASSERT_EQ(peer_.command("stall on"), "ok");
        ASSERT_TRUE(wait_cts_held(true));
        EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(20, 0)), 20U);
        ASSERT_TRUE(wait_until([&] { return intercom_test::frame_on_the_wire(intercom); }));
        host_kernel_clock_advance(500);
        intercom_error_handling_enable(intercom);
        host_kernel_clock_advance(500);
        ASSERT_TRUE(wait_log(*log_capture_, "Intercom error in disabled state: 2"));
        ASSERT_EQ(peer_.command("stall off"), "ok");
        ASSERT_TRUE(wait_cts_held(false));
    }
    EXPECT_EQ(send(intercom, IntercomChannelWifi, pattern(30, 1), 2000), 30U);
    ASSERT_TRUE(observer_.wait_frames(1));
    EXPECT_EQ(observer_.frames()[0].data, pattern(30, 1));
    EXPECT_TRUE(wait_in_sync(intercom));
    EXPECT_EQ(log_capture_->text().find("Other side has died"), std::string::npos);
}

TEST_F(LinkTest, InDebugModeTheServiceResetsTheCoprocessorFirst) {
    mivo_test::run_in_thread([] {
        mivo_hal_nvm_set_flag(MivoHalNvmFlagDebug);
        return 0;
    });
    Intercom* intercom = up();
    EXPECT_NE(log_capture_->text().find("917 was reset"), std::string::npos);
    // The reset pulse reached the program over its reset line: it booted again.
    EXPECT_NE(peer_.command("stats").find("boots=2"), std::string::npos);
    EXPECT_TRUE(wait_in_sync(intercom));
}

class LinkMisuse : public mivo_test::CoreTest {};

TEST_F(LinkMisuse, Halts) {
    // The checks come before the object is touched.
    alignas(8) uint8_t storage[64] = {};
    auto* intercom = reinterpret_cast<Intercom*>(storage);
    const uint8_t byte = 0;
    EXPECT_DEATH(intercom_tx(nullptr, IntercomChannelWifi, &byte, 1, 0), "");
    EXPECT_DEATH(intercom_tx(intercom, IntercomChannelWifi, nullptr, 1, 0), "");
    EXPECT_DEATH(intercom_tx(intercom, IntercomChannelWifi, &byte, 0, 0), "");
    EXPECT_DEATH(
        intercom_set_rx_callback(intercom, static_cast<IntercomChannel>(16), nullptr, nullptr), "");
    EXPECT_DEATH(intercom_set_rx_callback(nullptr, IntercomChannelWifi, nullptr, nullptr), "");
    EXPECT_DEATH(intercom_is_in_sync(nullptr), "");
    EXPECT_DEATH(intercom_get_pubsub(nullptr), "");
    EXPECT_DEATH(intercom_error_handling_disable(nullptr), "");
}

} // namespace
