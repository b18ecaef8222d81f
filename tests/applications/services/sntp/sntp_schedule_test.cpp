// When time synchronisation asks its server: the boot delay, the
// background interval after a success, the retry interval after a failure,
// an attempt at once when the settings change, and no attempt while Wi-Fi
// is not connected. The clock is the
// controllable one; the server is a UDP socket of the test that counts the
// requests and answers each as the case says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "wait_until.h"
#include "core/record.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "mivo_hal_random.h"
#include "network.h"
#include "service_thread.h"
#include "sntp_i.h"
#include "storage_test_env.h"
#include "wifi_i.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kEpochDelta = 2208988800U; // 1900 to 1970
constexpr uint32_t kServerTime = 1700000000U; // 2023-11-14 22:13:20 UTC

/** Answers SNTP requests on 127.0.0.1 with kServerTime, or with a reply
 *  the client must refuse while `refuse` (stratum 0) or `forge` (an
 *  originate time that is not the request's transmit time, as a sender
 *  that forged the server's address would send) is set. */
class Responder {
  public:
    Responder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const {
        return port_;
    }
    int requests() const {
        return requests_.load();
    }
    void refuse(bool on) {
        refuse_ = on;
    }
    void forge(bool on) {
        forge_ = on;
    }
    /** The time the replies carry from now on, in Unix seconds. */
    void set_time(uint32_t unix_seconds) {
        time_ = unix_seconds;
    }
    /** While on, requests are counted but their replies wait for release(). */
    void hold(bool on) {
        hold_ = on;
    }
    void release() {
        hold_ = false;
        release_ = true;
    }
    /** Waits (real time, as long as the case may) until `count` requests have come. */
    bool wait_requests(int count) const {
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(requests_.load() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        return requests_.load() >= count;
    }

  private:
    void serve() {
        while(!stop_) {
            send_released();
            pollfd p{fd_, POLLIN, 0};
            if(::poll(&p, 1, 20) <= 0)
                continue;
            unsigned char in[48];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n =
                ::recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if(n != 48)
                continue;
            if(hold_) {
                held_.push_back({from, transmit_of(in)});
                requests_++;
                continue;
            }
            reply(from, transmit_of(in));
            requests_++;
        }
    }

    static uint64_t transmit_of(const unsigned char* request) {
        uint64_t transmit;
        std::memcpy(&transmit, request + 40, 8);
        return transmit;
    }

    void reply(const sockaddr_in& to, uint64_t transmit) {
        unsigned char out[48] = {};
        out[0] = (4 << 3) | 4; // version 4, server
        out[1] = refuse_ ? 0 : 2;
        // The request's transmit time comes back as the originate time.
        if(forge_)
            transmit ^= 1;
        std::memcpy(out + 24, &transmit, 8);
        const uint32_t seconds = htonl(time_.load() + kEpochDelta);
        std::memcpy(out + 40, &seconds, 4);
        ::sendto(fd_, out, sizeof(out), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    void send_released() {
        if(!release_.exchange(false))
            return;
        for(const Held& held : held_)
            reply(held.to, held.transmit);
        held_.clear();
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> refuse_{false};
    std::atomic<bool> forge_{false};
    std::atomic<bool> hold_{false};
    std::atomic<uint32_t> time_{kServerTime};
    std::atomic<bool> release_{false};
    struct Held {
        sockaddr_in to;
        uint64_t transmit;
    };
    std::vector<Held> held_; // the serving thread's own
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SntpSchedule : public mivo_test::CoreClockTest {
  protected:
    void SetUp() override {
        CoreClockTest::SetUp();
        log_.emplace();
        {
            mivo_test::ClockPump pump(1ms);
            storage_test::prepare_board();
            storage_test::start_service();
            // The request's transmit-time bits come from the chip's RNG.
            mivo_hal_random_init();
        }
        // The web library's UDP runs on kernel sockets: the worker needs the
        // record, not the IP stack's worker (whose poll outside the kernel
        // would hold every tick of the clock back).
        mivo_record_create(RECORD_NETWORK, nullptr);
        // Wi-Fi as its record shows it: only the state the service reads.
        wifi_.state = mivo_state_alloc(sizeof(WifiInfo));
        set_wifi(WifiStateConnected);
        mivo_record_create(RECORD_WIFI, &wifi_);
        // Every key present and valid: loading writes nothing back (a write
        // would wait for ticks of the stopped clock).
        storage_test::write_file(
            "/ext/apps_data/sntp/settings.json",
            "{\"timezone\":240,\"background_sync_interval\":10800,\"retry_sync_interval\":600,"
            "\"boot_delay\":300,\"is_enabled\":true,\"server_address\":\"udp://127.0.0.1:" +
                std::to_string(responder_.port()) + "\"}");
        sntp_ = service_.start({"SntpSrv", 8192, "sntp"}, sntp_alloc, sntp_free);
        ASSERT_EQ(sntp_state(), SntpStateBoot);
    }

    // The records are the case's own: the next case creates them again.
    // The last attempt's worker may still be ending, holding "network".
    void TearDown() override {
        if(service_.running())
            service_.stop();
        EXPECT_TRUE(mivo_test::wait_until([] { return mivo_record_destroy(RECORD_NETWORK); }));
        EXPECT_TRUE(mivo_test::wait_until([] { return mivo_record_destroy(RECORD_WIFI); }));
        if(wifi_.state != nullptr)
            mivo_state_free(wifi_.state);
        CoreClockTest::TearDown();
    }

    void set_wifi(WifiState state) {
        WifiInfo info{};
        info.state = state;
        mivo_state_set(wifi_.state, &info);
    }

    /** No attempt for the next `seconds` (the ticks in them find Wi-Fi
     *  down). */
    void expect_no_attempt_for(uint32_t seconds) {
        const int before = responder_.requests();
        advance(seconds);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(responder_.requests(), before) << "asked within " << seconds << " s";
    }

    SntpState sntp_state() {
        return sntp_get_state(sntp_);
    }

    /** Waits (real time, as long as the case may) for the service to take `state` after
     *  the attempt the clock started. */
    bool wait_state(SntpState state) {
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(sntp_state() != state && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        host_kernel_settle();
        return sntp_state() == state;
    }

    /** Moves the clock by whole seconds. */
    void advance(uint32_t seconds) {
        host_kernel_clock_advance(seconds * 1000U);
    }

    /** No attempt `seconds` - 1 after now, one at `seconds`. */
    void expect_next_attempt_after(uint32_t seconds) {
        const int before = responder_.requests();
        advance(seconds - 1);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(responder_.requests(), before) << "asked before " << seconds << " s";
        advance(1);
        EXPECT_TRUE(responder_.wait_requests(before + 1)) << "not asked at " << seconds << " s";
        EXPECT_TRUE(wait_outcomes(before + 1))
            << "no outcome of the attempt at " << seconds << " s";
    }

    /** Waits (real time, as long as the case may) until `count` attempts have ended, their
     *  reply taken or refused. The reply travels outside the kernel: a clock
     *  moved on before it is in would pass the attempt's own deadline. */
    bool wait_outcomes(int count) {
        auto outcomes = [this] {
            const std::string text = log_->text();
            int n = 0;
            for(const char* line : {"SNTP time update successful", "SNTP time update failed"})
                for(size_t at = text.find(line); at != std::string::npos;
                    at = text.find(line, at + 1))
                    n++;
            return n;
        };
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(outcomes() < count && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        host_kernel_settle();
        return outcomes() >= count;
    }

    std::optional<mivo_test::LogCapture> log_; // once the core runs
    Responder responder_;
    Wifi wifi_{};
    mivo_test::ServiceThread<Sntp> service_;
    Sntp* sntp_ = nullptr;
};

TEST_F(SntpSchedule, FirstAttemptAfterTheBootDelayThenTheBackgroundInterval) {
    expect_next_attempt_after(300);
    ASSERT_TRUE(wait_state(SntpStateInSync));
    expect_next_attempt_after(10800);
    ASSERT_TRUE(wait_state(SntpStateInSync));
    expect_next_attempt_after(10800);
}

TEST_F(SntpSchedule, AFailureRetriesAfterTheRetryIntervalUntilASuccess) {
    responder_.refuse(true);
    expect_next_attempt_after(300);
    ASSERT_TRUE(wait_state(SntpStateRetry));
    expect_next_attempt_after(600);
    // Still failing: the retry period stays.
    expect_next_attempt_after(600);
    responder_.refuse(false);
    expect_next_attempt_after(600);
    ASSERT_TRUE(wait_state(SntpStateInSync));
    expect_next_attempt_after(10800);
}

// A reply whose originate time is not the request's transmit time answers
// no request of ours: refused, the clock is not set, the retry period follows.
TEST_F(SntpSchedule, AReplyThatDoesNotEchoTheRequestIsRefused) {
    responder_.forge(true);
    expect_next_attempt_after(300);
    ASSERT_TRUE(wait_state(SntpStateRetry));
    const std::string text = log_->text();
    EXPECT_NE(text.find("SNTP error: invalid SNTP reply"), std::string::npos) << text;
    EXPECT_EQ(text.find("Exact UTC time"), std::string::npos) << text;
    responder_.forge(false);
    expect_next_attempt_after(600);
    ASSERT_TRUE(wait_state(SntpStateInSync));
}

TEST_F(SntpSchedule, NewSettingsStartAnAttemptAtOnce) {
    advance(100);
    SntpSettings settings{};
    mivo_test::run_in_thread([&] {
        sntp_get_settings(sntp_, &settings);
        settings.timezone_offset = 60;
        EXPECT_TRUE(sntp_set_settings(sntp_, &settings));
        return 0;
    });
    EXPECT_TRUE(responder_.wait_requests(1)) << "no attempt at once";
    ASSERT_TRUE(wait_state(SntpStateInSync));
    // The success took the background period.
    expect_next_attempt_after(10800);
}

TEST_F(SntpSchedule, DisablingStopsTheAttempts) {
    SntpSettings settings{};
    mivo_test::run_in_thread([&] {
        sntp_get_settings(sntp_, &settings);
        settings.is_enabled = false;
        EXPECT_TRUE(sntp_set_settings(sntp_, &settings));
        return 0;
    });
    EXPECT_EQ(sntp_state(), SntpStateRetry);
    advance(20000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(responder_.requests(), 0);
}

// A reply read only once the attempt's deadline has passed has set the
// clock all the same: the attempt is a success, not a time-out. (The
// worker's poll may give up first, in real time; then nothing was set.)
TEST_F(SntpSchedule, AReplyReadPastTheDeadlineCountsAsASuccess) {
    responder_.hold(true);
    advance(300);
    ASSERT_TRUE(responder_.wait_requests(1));
    // Past the attempt's 30 s at once: its worker waits outside the kernel.
    host_kernel_clock_skip(31000);
    responder_.release();
    ASSERT_TRUE(wait_outcomes(1));
    const std::string text = log_->text();
    const bool set = text.find("Exact UTC time") != std::string::npos;
    EXPECT_EQ(text.find("SNTP time update successful") != std::string::npos, set) << text;
    EXPECT_EQ(sntp_state(), set ? SntpStateInSync : SntpStateRetry);
}

// A time the RTC cannot hold (1990: before the years its two digits
// count) set nothing: a failure, retried at the retry interval until a
// time it takes comes.
TEST_F(SntpSchedule, ATimeTheRtcRefusesIsAFailureRetriedAtTheRetryInterval) {
    responder_.set_time(631152000U); // 1990-01-01 00:00:00 UTC
    expect_next_attempt_after(300);
    ASSERT_TRUE(wait_state(SntpStateRetry));
    std::string text = log_->text();
    EXPECT_NE(text.find("RTC refused the time: 1990-01-01 00:00:00 UTC"), std::string::npos)
        << text;
    EXPECT_NE(text.find("SNTP time update failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("SNTP time update successful"), std::string::npos) << text;
    EXPECT_EQ(text.find("Exact UTC time"), std::string::npos) << text;
    expect_next_attempt_after(600);
    EXPECT_EQ(sntp_state(), SntpStateRetry);
    responder_.set_time(kServerTime);
    expect_next_attempt_after(600);
    ASSERT_TRUE(wait_state(SntpStateInSync));
    text = log_->text();
    EXPECT_NE(text.find("Exact UTC time: 2023-11-14 22:13:20"), std::string::npos) << text;
    expect_next_attempt_after(10800);
}

// The schedule and the attempt's 30 s deadline on a clock that starts
// short of the 32-bit tick's wrap: 20 s before the first attempt's
// deadline (which then falls after it) or 100 s into the boot delay.
class SntpAcrossTheWrap : public SntpSchedule, public ::testing::WithParamInterface<uint32_t> {
  protected:
    uint32_t start_tick() const override {
        return 0U - GetParam();
    }
};

TEST_P(SntpAcrossTheWrap, ASilentServerEndsByTheDeadlineAndTheRetryFollows) {
    responder_.hold(true);
    expect_no_attempt_for(299);
    advance(1);
    ASSERT_TRUE(responder_.wait_requests(1)) << "not asked at 300 s";
    // Past the attempt's 30 s at once: its worker waits outside the kernel.
    host_kernel_clock_skip(31000);
    ASSERT_TRUE(wait_state(SntpStateRetry));
    EXPECT_NE(log_->text().find("SNTP update timeout"), std::string::npos) << log_->text();
    responder_.hold(false);
    expect_next_attempt_after(600);
    ASSERT_TRUE(wait_state(SntpStateInSync));
    expect_next_attempt_after(10800);
}

INSTANTIATE_TEST_SUITE_P(Starts, SntpAcrossTheWrap, ::testing::Values(320000U, 200000U),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "WrapIn" + std::to_string(info.param / 1000U) + "s";
                         });

class SntpWifiDown : public SntpSchedule, public ::testing::WithParamInterface<WifiState> {};

// The boot period goes on while Wi-Fi is down: the first tick after the
// link comes up asks.
TEST_P(SntpWifiDown, TicksAskNothingUntilWifiIsConnected) {
    set_wifi(GetParam());
    expect_no_attempt_for(300);
    expect_no_attempt_for(300);
    EXPECT_EQ(sntp_state(), SntpStateBoot);
    set_wifi(WifiStateConnected);
    expect_next_attempt_after(300);
    ASSERT_TRUE(wait_state(SntpStateInSync));
}

INSTANTIATE_TEST_SUITE_P(States, SntpWifiDown,
                         ::testing::Values(WifiStateUnknown, WifiStateDisconnected,
                                           WifiStateConnecting, WifiStateDisconnecting,
                                           WifiStateReconnecting));

TEST_F(SntpSchedule, ALinkLostAfterASuccessKeepsTheBackgroundPeriod) {
    expect_next_attempt_after(300);
    ASSERT_TRUE(wait_state(SntpStateInSync));
    set_wifi(WifiStateDisconnected);
    expect_no_attempt_for(10800);
    EXPECT_EQ(sntp_state(), SntpStateInSync);
    set_wifi(WifiStateConnected);
    expect_next_attempt_after(10800);
}

TEST_F(SntpSchedule, NewSettingsWhileWifiIsDownWaitForTheLink) {
    set_wifi(WifiStateDisconnected);
    SntpSettings settings{};
    mivo_test::run_in_thread([&] {
        sntp_get_settings(sntp_, &settings);
        settings.timezone_offset = 60;
        EXPECT_TRUE(sntp_set_settings(sntp_, &settings));
        return 0;
    });
    expect_no_attempt_for(600);
    set_wifi(WifiStateConnected);
    // The new settings run the timer at the retry interval.
    expect_next_attempt_after(600);
    ASSERT_TRUE(wait_state(SntpStateInSync));
}

} // namespace
