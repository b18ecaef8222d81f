// The download client's idle limit on the controllable clock, from a start
// at 0 and from one short of the 32-bit tick's wrap, against an HTTP server
// of the test's own on loopback that sends half a body and then stalls.
#include "fetch/fetch_client.h"

#include "host_kernel.h"
#include "mivo_core_test.h"
#include "network.h"
#include "wait_until.h"

#include "core/core.h"
#include "core/record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kIdleMs = 1000;

/** Answers one GET with a head for 10 bytes and the first 5 of them; the
 *  rest follows when the test says so. */
class HalfBodyServer {
  public:
    HalfBodyServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::listen(fd_, 4);
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HalfBodyServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin";
    }
    void send_rest() {
        rest_ = true;
    }

  private:
    void serve() {
        int c = -1;
        while(!stop_ && c < 0) {
            pollfd p{fd_, POLLIN, 0};
            if(::poll(&p, 1, 20) > 0)
                c = ::accept(fd_, nullptr, nullptr);
        }
        if(c < 0)
            return;
        std::string got;
        char buf[1024];
        ssize_t n;
        while(got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof(buf), 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
        const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234";
        ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
        bool sent = false;
        while(!stop_) {
            if(rest_ && !sent) {
                ::send(c, "56789", 5, MSG_NOSIGNAL);
                sent = true;
            }
            pollfd p{c, POLLIN, 0};
            if(::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof(buf), 0) <= 0)
                break;
        }
        ::close(c);
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> rest_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Seen {
    std::mutex mutex;
    std::string body;
    std::string error;
};

class FetchIdleLimit : public mivo_test::CoreClockTest,
                       public testing::WithParamInterface<uint32_t> {
  protected:
    uint32_t start_tick() const override {
        return GetParam();
    }
    void SetUp() override {
        CoreClockTest::SetUp();
        // The web library runs on kernel sockets: the record, not the IP stack.
        mivo_record_create(RECORD_NETWORK, nullptr);
        client_ = fetch_client_alloc();
        fetch_client_set_context(client_, &seen_);
        fetch_client_set_idle_timeout(client_, kIdleMs);
        fetch_client_set_callback_raw_data(
            client_, [](const uint8_t* data, size_t length, void* context) {
                auto* seen = static_cast<Seen*>(context);
                std::lock_guard<std::mutex> guard(seen->mutex);
                seen->body.append(reinterpret_cast<const char*>(data), length);
            });
        fetch_client_set_callback_error(client_, [](const char* message, void* context) {
            auto* seen = static_cast<Seen*>(context);
            std::lock_guard<std::mutex> guard(seen->mutex);
            seen->error += message;
        });
    }
    void TearDown() override {
        fetch_client_forced_done(client_);
        EXPECT_TRUE(
            mivo_test::wait_until([&] { return fetch_client_is_processing_done(client_); }));
        fetch_client_free(client_);
        EXPECT_TRUE(mivo_test::wait_until([] { return mivo_record_destroy(RECORD_NETWORK); }));
        CoreClockTest::TearDown();
    }
    std::string body() {
        std::lock_guard<std::mutex> guard(seen_.mutex);
        return seen_.body;
    }
    std::string error() {
        std::lock_guard<std::mutex> guard(seen_.mutex);
        return seen_.error;
    }

    HalfBodyServer server_;
    Seen seen_;
    FetchClient* client_ = nullptr;
};

// Silent for 600 ms across the wrap: still within the limit, and the rest
// of the body completes the download.
TEST_P(FetchIdleLimit, AQuietSpanAcrossTheWrapIsNoTimeout) {
    fetch_client_run(client_, server_.url().c_str());
    ASSERT_TRUE(mivo_test::wait_until([&] { return body() == "01234"; }));
    host_kernel_clock_advance(600);
    // The client looks at its idle time after each poll of its sockets,
    // which lasts up to 1 s of real time while nothing comes: long enough
    // for it to look at least once at the clock standing past the wrap.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(error(), "");
    server_.send_rest();
    ASSERT_TRUE(mivo_test::wait_until([&] { return fetch_client_is_processing_done(client_); }));
    EXPECT_EQ(body(), "0123456789");
    EXPECT_EQ(error(), "");
}

// Silent for the whole limit across the wrap: the download ends by it.
TEST_P(FetchIdleLimit, TheLimitStillEndsASilentDownloadAcrossTheWrap) {
    fetch_client_run(client_, server_.url().c_str());
    ASSERT_TRUE(mivo_test::wait_until([&] { return body() == "01234"; }));
    host_kernel_clock_advance(kIdleMs);
    ASSERT_TRUE(mivo_test::wait_until([&] { return fetch_client_is_processing_done(client_); }));
    EXPECT_EQ(error(), "Timeout: no data for 1000 ms");
    EXPECT_EQ(body(), "01234");
}

INSTANTIATE_TEST_SUITE_P(Starts, FetchIdleLimit, testing::Values(0U, 0U - 300U),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0 ? std::string("AtZero")
                                                    : "WrapIn" + std::to_string(0U - info.param);
                         });

} // namespace
