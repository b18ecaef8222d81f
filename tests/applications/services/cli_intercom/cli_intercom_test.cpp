// The tunnel against the co-processor program's shell over the real link.
// Every case runs in a process of its own (CTest): the link and the tunnel,
// like the device's, are created once and never freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli_intercom_i.h"
#include "coprocessor_peer.h"
#include "core/core.h"
#include "host_kernel.h"
#include "mcu_uart.h"
#include "mivo_core_test.h"
#include "wait_until.h"
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

using intercom_test::CoprocessorPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kVersion = "1b11.3.1.0.5.0.42";
const std::string kPrompt = "\r\n917>: ";

std::string hex(const std::string& bytes) {
    std::string text;
    char two[3];
    for(unsigned char b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        text += two;
    }
    return text;
}

std::string unhex(const std::string& text) {
    std::string bytes;
    for(size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

/** Reads from a pipe end until `text` has arrived (or the time is up);
 *  everything read, `text` included. */
std::string read_until(PipeSide* side, const std::string& text,
                       int timeout_ms = mivo_test::case_limit_ms) {
    std::string got;
    mivo_test::run_in_thread([&] {
        const uint32_t start = mivo_get_tick();
        while(got.size() < text.size() ||
              got.compare(got.size() - text.size(), text.size(), text) != 0) {
            if(pipe_bytes_available(side) == 0) {
                if(mivo_get_tick() - start > static_cast<uint32_t>(timeout_ms))
                    break;
                mivo_delay_tick(1);
                continue;
            }
            char c;
            if(pipe_receive(side, &c, 1) != 1)
                break;
            got.push_back(c);
        }
        return 0;
    });
    return got;
}

void send(PipeSide* side, const std::string& text) {
    mivo_test::run_in_thread([&] {
        EXPECT_EQ(pipe_send(side, text.data(), text.size()), text.size());
        return 0;
    });
}

void free_side(PipeSide* side) {
    mivo_test::run_in_thread([&] {
        pipe_free(side);
        return 0;
    });
}

class TunnelTest : public mivo_test::CoreTest {
  protected:
    TunnelTest() : peer_("--nwp-version " + std::string(kVersion)) {}

    void SetUp() override {
        CoreTest::SetUp();
        intercom_test::hal_start();
        ASSERT_TRUE(peer_.wire());
        intercom_ = intercom_test::start_link();
        ASSERT_NE(intercom_, nullptr);
        // The tunnel only waits for the command line's registry to exist.
        static int registry_stand_in;
        mivo_record_create("cli", &registry_stand_in);
        MivoThread* thread =
            mivo_thread_alloc_service("CliIntercomSrv", 16384, cli_intercom_srv, nullptr);
        mivo_thread_set_appid(thread, "cli_intercom");
        mivo_thread_start(thread);
        tunnel_thread_ = thread;
        mivo_test::run_in_thread([&] {
            tunnel_ = static_cast<CliIntercom*>(mivo_record_open(RECORD_CLI_INTERCOM));
            return 0;
        });
    }

    CliIntercomSpawnStatus spawn(PipeSide* side) {
        CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
        mivo_test::run_in_thread([&] {
            status = cli_intercom_spawn(tunnel_, side);
            return 0;
        });
        return status;
    }

    void join() {
        mivo_test::run_in_thread([&] {
            cli_intercom_join(tunnel_);
            return 0;
        });
    }

    /** Joins in the background; the future is ready once the join returned. */
    std::future<void> join_async() {
        return std::async(std::launch::async, [this] { join(); });
    }

    /** A connected pipe whose local end has seen the prompt. The Spawn's
     *  send waits only 100 ms for a free frame buffer: on a loaded machine
     *  the frames of an earlier session may still hold both, and a real
     *  caller would simply try again. */
    PipeSideBundle open_session() {
        PipeSideBundle pipe = pipe_alloc(256, 1);
        CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
        mivo_test::wait_until([&] {
            status = spawn(pipe.bobs_side);
            return status != CliIntercomSpawnStatusTimeout;
        });
        EXPECT_EQ(status, CliIntercomSpawnStatusOk);
        EXPECT_EQ(read_until(pipe.alices_side, kPrompt), kPrompt);
        return pipe;
    }

    /** Local end freed, joined, spawned end freed. */
    void close_session(PipeSideBundle pipe) {
        free_side(pipe.alices_side);
        join();
        free_side(pipe.bobs_side);
    }

    /** Channel-4 messages the co-processor received, oldest first. */
    std::vector<std::string> shell_messages() {
        std::vector<std::string> out;
        std::string reply = peer_.command("frames 256");
        EXPECT_THAT(reply, StartsWith("ok"));
        size_t at = 0;
        while((at = reply.find(" 4:", at)) != std::string::npos) {
            at += 3;
            const size_t end = reply.find(' ', at);
            out.push_back(
                unhex(reply.substr(at, end == std::string::npos ? std::string::npos : end - at)));
        }
        return out;
    }

    /** Typed text of the Data messages, each checked for its form. */
    std::string typed_text(const std::vector<std::string>& messages) {
        std::string text;
        for(const std::string& m : messages) {
            const uint8_t status = static_cast<uint8_t>(m[0]);
            if((status >> 6) != 2)
                continue;
            EXPECT_EQ(m.size(), 1U + (status & 0x3FU)) << hex(m);
            EXPECT_GT(status & 0x3FU, 0U);
            text += m.substr(1);
        }
        return text;
    }

    /** The co-processor holds the link until "stall off", and frames of
     *  another channel fill both transmit buffers behind the hold. */
    void hold_both_frame_buffers() {
        ASSERT_EQ(peer_.command("stall on"), "ok");
        // The hold travels over the wire; the frames must meet it.
        ASSERT_TRUE(mivo_test::wait_until([] { return mcu_uart_is_cts_blocked(0); }))
            << "the chip never saw CTS held";
        const uint8_t other[4] = {1, 2, 3, 4};
        mivo_test::run_in_thread([&] {
            for(int frame = 0; frame < 2; frame++) {
                EXPECT_EQ(intercom_tx(intercom_, IntercomChannelWifi, other, sizeof(other),
                                      MivoWaitForever),
                          sizeof(other));
            }
            return 0;
        });
    }

    /** The link's first synchronisation ends on the running clock (it waits
     *  a while before the first frame may go): once one frame has passed,
     *  the clock may be paused. */
    void pass_a_first_frame() {
        const uint8_t probe[1] = {0};
        mivo_test::run_in_thread([&] {
            EXPECT_EQ(intercom_tx(intercom_, IntercomChannelWifi, probe, 1, MivoWaitForever), 1U);
            return 0;
        });
        ASSERT_TRUE(peer_.wait_stat("frames_in", 1));
    }

    CoprocessorPeer peer_;
    Intercom* intercom_ = nullptr;
    CliIntercom* tunnel_ = nullptr;
    MivoThread* tunnel_thread_ = nullptr;
};

std::string device_info_answer() {
    std::string text;
    const std::pair<const char*, const char*> rows[] = {{"device_name", "SiWx917"},
                                                        {"sl_nwp_firmware", kVersion},
                                                        {"wlan_mac", "02:91:70:00:00:01"},
                                                        {"ble_mac", "02:91:70:00:00:02"}};
    for(const auto& [name, value] : rows) {
        char line[96];
        std::snprintf(line, sizeof(line), "%-30s: %s", name, value);
        if(!text.empty())
            text += "\r\n";
        text += line;
    }
    return text;
}

struct QueryCase {
    const char* name;
    std::string command;
    std::string answer;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class QueryTest : public TunnelTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, AnswerBetweenTheEchoedLineAndTheNextPromptReachesTheDestination) {
    const QueryCase& c = GetParam();
    PipeSideBundle destination = pipe_alloc(2048, 1);
    bool ok = false;
    std::string answer;
    mivo_test::run_in_thread([&] {
        ok = cli_command_sl_cli_send_command_get_response(destination.alices_side,
                                                          c.command.c_str());
        const size_t n = pipe_bytes_available(destination.bobs_side);
        answer.resize(n);
        pipe_receive(destination.bobs_side, answer.data(), n);
        pipe_free(destination.alices_side);
        pipe_free(destination.bobs_side);
        return 0;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer, c.answer);

    // Spawn first, the line as typed, Disconnect last; the shell is closed.
    const auto messages = shell_messages();
    ASSERT_GE(messages.size(), 3U);
    EXPECT_EQ(hex(messages.front()), "00");
    EXPECT_EQ(hex(messages.back()), "40");
    EXPECT_EQ(typed_text(messages), c.command + "\r");
    EXPECT_THAT(peer_.command("shell status"), StartsWith("ok connected=0 lines=1"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, QueryTest,
    ::testing::Values(QueryCase{"DeviceInfo", "device_info", device_info_answer()},
                      QueryCase{"Unknown", "nope", "Command not found: nope"},
                      QueryCase{"EmptyLine", "", ""},
                      QueryCase{"LongerThanOneMessage", std::string(100, 'x'),
                                "Command not found: " + std::string(100, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, QueryFailsWhileTheTunnelIsTakenAndLeavesTheSessionAlone) {
    PipeSideBundle pipe = open_session();
    bool ok = true;
    mivo_test::run_in_thread([&] {
        ok = cli_command_sl_cli_send_command_get_response(nullptr, "device_info");
        return 0;
    });
    EXPECT_FALSE(ok);
    send(pipe.alices_side, "help\r");
    EXPECT_THAT(read_until(pipe.alices_side, kPrompt), HasSubstr("device_info    firmware"));
    close_session(pipe);
}

TEST_F(TunnelTest, QueryGivesUpWhenTheShellNeverAnswers) {
    ASSERT_EQ(peer_.command("shell mute on"), "ok");
    bool ok = true;
    mivo_test::run_in_thread([&] {
        ok = cli_command_sl_cli_send_command_get_response(nullptr, "device_info");
        return 0;
    });
    EXPECT_FALSE(ok);
    // The tunnel is free again.
    ASSERT_EQ(peer_.command("shell mute off"), "ok");
    close_session(open_session());
}

TEST_F(TunnelTest, SecondSpawnIsRefusedAndTheFirstConnectionStaysIntact) {
    PipeSideBundle first = open_session();
    PipeSideBundle second = pipe_alloc(256, 1);
    EXPECT_EQ(spawn(second.bobs_side), CliIntercomSpawnStatusChannelTaken);
    // Not attached anywhere: both ends can go.
    free_side(second.alices_side);
    free_side(second.bobs_side);

    send(first.alices_side, "device_info\r");
    const std::string out = read_until(first.alices_side, kPrompt);
    EXPECT_EQ(out, "device_info\r\n" + device_info_answer() + kPrompt);
    close_session(first);
    EXPECT_EQ(peer_.stat("shell_spawns"), 1);
}

TEST_F(TunnelTest, JoinWithoutConnectionReturnsAtOnce) {
    join();
    close_session(open_session());
    join();
}

TEST_F(TunnelTest, LocalBurstGoesOutInMessagesOfAtMost63Bytes) {
    PipeSideBundle pipe = open_session();
    ASSERT_EQ(peer_.command("clear"), "ok");
    std::string burst;
    for(int i = 0; i < 100; i++)
        burst.push_back(static_cast<char>('a' + i % 26));
    send(pipe.alices_side, burst);
    ASSERT_TRUE(peer_.wait_stat("shell_bytes_in", 100));
    const auto messages = shell_messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(hex(messages[0]), "bf" + hex(burst.substr(0, 63)));
    EXPECT_EQ(hex(messages[1]), "a5" + hex(burst.substr(63)));
    // The shell echoed it all back.
    EXPECT_EQ(read_until(pipe.alices_side, burst), burst);
    close_session(pipe);
}

TEST_F(TunnelTest, MalformedMessagesFromTheCoprocessorAreDropped) {
    PipeSideBundle pipe = open_session();
    for(const char* raw : {"8361", "00", "c0", "c161", "4161", "80", "01"}) {
        EXPECT_EQ(peer_.command(std::string("shell raw ") + raw), "ok") << raw;
    }
    ASSERT_EQ(peer_.command("shell output 6f6b"), "ok");
    EXPECT_EQ(read_until(pipe.alices_side, "ok"), "ok");

    // The connection is still there: a Disconnect ends it.
    auto joined = join_async();
    ASSERT_EQ(peer_.command("shell raw 40"), "ok");
    ASSERT_EQ(joined.wait_for(mivo_test::case_limit), std::future_status::ready);
    free_side(pipe.alices_side);
    free_side(pipe.bobs_side);
}

TEST_F(TunnelTest, CoprocessorDisconnectReleasesAWaitingJoinAndTheLastOutput) {
    PipeSideBundle pipe = open_session();
    auto joined = join_async();
    ASSERT_EQ(peer_.command("shell output " + hex("bye")), "ok");
    ASSERT_EQ(peer_.command("shell disconnect"), "ok");
    ASSERT_EQ(joined.wait_for(mivo_test::case_limit), std::future_status::ready);
    EXPECT_EQ(read_until(pipe.alices_side, "bye"), "bye");
    // The spawned end is released: freeing it does not halt.
    free_side(pipe.alices_side);
    free_side(pipe.bobs_side);
    // And the channel is free for the next one.
    close_session(open_session());
    EXPECT_EQ(peer_.stat("shell_spawns"), 2);
}

struct CloseCase {
    const char* name;
    bool coprocessor_answers;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseTest : public TunnelTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, FreeingTheLocalEndSendsDisconnectAndTheJoinReturns) {
    const CloseCase& c = GetParam();
    ASSERT_EQ(
        peer_.command(std::string("shell answer-close ") + (c.coprocessor_answers ? "on" : "off")),
        "ok");
    PipeSideBundle pipe = open_session();
    {
        // The firmware's clock stands still: the Disconnect cannot miss its
        // send time-out on a slow machine, and only an answer ends the close
        // until the test lets the close time-out pass.
        mivo_test::ClockPause pause;
        free_side(pipe.alices_side);
        auto joined = join_async();
        mivo_test::wait_until([&] { return shell_messages().size() >= 2; });
        if(!c.coprocessor_answers) {
            ASSERT_TRUE(intercom_test::wait_link_idle(intercom_));
            host_kernel_clock_advance(CLI_INTERCOM_CLOSE_TIMEOUT - 1);
            EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout)
                << "released before the time-out";
            host_kernel_clock_advance(1);
        }
        ASSERT_EQ(joined.wait_for(mivo_test::case_limit), std::future_status::ready);
    }
    free_side(pipe.bobs_side);
    const auto messages = shell_messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(hex(messages[0]), "00");
    EXPECT_EQ(hex(messages[1]), "40");

    ASSERT_EQ(peer_.command("shell answer-close on"), "ok");
    close_session(open_session());
}

INSTANTIATE_TEST_SUITE_P(Peers, CloseTest,
                         ::testing::Values(CloseCase{"CoprocessorAnswers", true},
                                           CloseCase{"CoprocessorSilent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, SlowLocalReaderDoesNotHoldUpTheOtherChannels) {
    intercom_test::Observer observer;
    observer.attach(intercom_, {IntercomChannelWifi});
    mivo_test::LogCapture log;
    PipeSideBundle pipe = open_session();
    std::string flood;
    for(int i = 0; i < 2000; i++)
        flood.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(peer_.command("shell output " + hex(flood)), "ok");
    ASSERT_EQ(peer_.command("send 1 aabb"), "ok");
    ASSERT_TRUE(observer.wait_frames(1)) << "the link's receive thread is stuck";
    EXPECT_TRUE(intercom_test::wait_log(log, "Local reader too slow"));

    // What the reader gets starts with the output, unmangled.
    const std::string got = read_until(pipe.alices_side, flood.substr(0, 300));
    EXPECT_EQ(got, flood.substr(0, 300));
    close_session(pipe);
}

TEST_F(TunnelTest, SpawnThatCannotBeSentTimesOutAndLeavesTheEndFree) {
    // Held until the Spawn gave up, on the paused clock: on the running one
    // a loaded machine could let the held frames' send limit run out first,
    // and the link then stops for good.
    ASSERT_NO_FATAL_FAILURE(pass_a_first_frame());
    PipeSideBundle pipe = pipe_alloc(256, 1);
    {
        mivo_test::ClockPause pause;
        ASSERT_NO_FATAL_FAILURE(hold_both_frame_buffers());
        std::atomic<MivoThreadId> spawner = nullptr;
        auto spawned = std::async(std::launch::async, [&] {
            CliIntercomSpawnStatus status = CliIntercomSpawnStatusOk;
            mivo_test::run_in_thread([&] {
                spawner = mivo_thread_get_current_id();
                status = cli_intercom_spawn(tunnel_, pipe.bobs_side);
                return 0;
            });
            return status;
        });
        ASSERT_TRUE(mivo_test::wait_until([&] {
            const MivoThreadId waiter = spawner.load();
            return waiter != nullptr && host_kernel_task_is_waiting(waiter);
        }));
        ASSERT_TRUE(mivo_test::wait_until([&] {
            host_kernel_clock_advance(1);
            return spawned.wait_for(0s) == std::future_status::ready;
        }));
        EXPECT_EQ(spawned.get(), CliIntercomSpawnStatusTimeout);
        ASSERT_EQ(peer_.command("stall off"), "ok");
    }
    // Not kept by the tunnel: freeing it does not halt, and a join has
    // nothing to wait for.
    join();
    free_side(pipe.alices_side);
    free_side(pipe.bobs_side);
    // Once the link moves again the channel is free.
    ASSERT_TRUE(peer_.wait_stat("frames_in", 3));
    close_session(open_session());
    EXPECT_EQ(peer_.stat("shell_spawns"), 1);
}

struct AnswerCase {
    const char* name;
    bool shell_answers;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswerTest : public TunnelTest, public ::testing::WithParamInterface<AnswerCase> {};

// A Spawn lost on the way (the co-processor restarting after a flash) gets
// no answer: the connection ends with a reason instead of waiting for ever.
TEST_P(AnswerTest, ConnectionLastsOnlyIfTheShellAnswersWithinTheTimeOut) {
    const AnswerCase& c = GetParam();
    ASSERT_EQ(peer_.command(std::string("shell mute ") + (c.shell_answers ? "off" : "on")), "ok");
    ASSERT_NO_FATAL_FAILURE(pass_a_first_frame());
    PipeSideBundle pipe = pipe_alloc(256, 1);
    std::future<void> joined;
    if(c.shell_answers) {
        // Read on the running clock: a reader waits in ticks.
        ASSERT_EQ(spawn(pipe.bobs_side), CliIntercomSpawnStatusOk);
        ASSERT_EQ(read_until(pipe.alices_side, kPrompt), kPrompt);
        mivo_test::ClockPause pause;
        ASSERT_TRUE(intercom_test::wait_link_idle(intercom_));
        joined = join_async();
        host_kernel_clock_advance(CLI_INTERCOM_ANSWER_TIMEOUT);
        EXPECT_EQ(joined.wait_for(200ms), std::future_status::timeout)
            << "an answered connection was ended";
    } else {
        mivo_test::ClockPause pause;
        ASSERT_EQ(spawn(pipe.bobs_side), CliIntercomSpawnStatusOk);
        ASSERT_TRUE(peer_.wait_stat("shell_spawns", 1));
        ASSERT_TRUE(intercom_test::wait_link_idle(intercom_));
        joined = join_async();
        host_kernel_clock_advance(CLI_INTERCOM_ANSWER_TIMEOUT - 1);
        EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout)
            << "released before the time-out";
        host_kernel_clock_advance(1);
        // Written before the close, so already there.
        EXPECT_EQ(read_until(pipe.alices_side, CLI_INTERCOM_NO_ANSWER_TEXT),
                  CLI_INTERCOM_NO_ANSWER_TEXT);
        ASSERT_EQ(joined.wait_for(mivo_test::case_limit), std::future_status::ready);
    }
    if(c.shell_answers) {
        send(pipe.alices_side, "device_info\r");
        EXPECT_EQ(read_until(pipe.alices_side, kPrompt),
                  "device_info\r\n" + device_info_answer() + kPrompt);
        free_side(pipe.alices_side);
        ASSERT_EQ(joined.wait_for(mivo_test::case_limit), std::future_status::ready);
    } else {
        free_side(pipe.alices_side);
    }
    free_side(pipe.bobs_side);
    const auto messages = shell_messages();
    ASSERT_GE(messages.size(), 2U);
    EXPECT_EQ(hex(messages.front()), "00");
    EXPECT_EQ(hex(messages.back()), "40");

    ASSERT_EQ(peer_.command("shell mute off"), "ok");
    close_session(open_session());
}

INSTANTIATE_TEST_SUITE_P(Shells, AnswerTest,
                         ::testing::Values(AnswerCase{"Answers", true},
                                           AnswerCase{"Silent", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The shell's first bytes can reach the tunnel before its loop has applied
// the start of the answer timer (the Spawn waited for a frame buffer, and
// both wake-ups are taken together): they still count as the answer.
TEST_F(TunnelTest, ShellOutputThatArrivesWhileTheSpawnIsSentCountsAsTheAnswer) {
    // Only the bytes sent below answer; the Spawn itself gets nothing.
    ASSERT_EQ(peer_.command("shell mute on"), "ok");
    ASSERT_NO_FATAL_FAILURE(pass_a_first_frame());
    mivo_test::LogCapture log;
    const MivoLogLevel level = mivo_log_get_level();
    PipeSideBundle pipe = pipe_alloc(256, 1);
    std::future<void> joined;
    {
        // The clock stands still from before the hold: the frames held
        // behind it cannot run out their send time.
        mivo_test::ClockPause pause;
        // Held until released below.
        ASSERT_NO_FATAL_FAILURE(hold_both_frame_buffers());
        mivo_log_set_level(MivoLogLevelDebug);
        auto spawned = std::async(std::launch::async, [&] { return spawn(pipe.bobs_side); });
        // Whatever fails below, the Spawn can end before its future is
        // waited for.
        struct Release {
            CoprocessorPeer& peer;
            ~Release() {
                peer.command("stall off");
            }
        } release{peer_};
        // Once the request is taken, the only wait of the tunnel's thread is
        // the Spawn's send.
        ASSERT_TRUE(mivo_test::wait_until([&] {
            return log.text().find("ApiSpawn") != std::string::npos &&
                   host_kernel_task_is_waiting(tunnel_thread_);
        })) << "the Spawn never waited";
        mivo_log_set_level(level);
        ASSERT_EQ(peer_.command("shell output " + hex(kPrompt)), "ok");
        ASSERT_TRUE(mivo_test::wait_until([&] {
            return mivo_stream_buffer_bytes_available(tunnel_->intercom_rx_stream) >=
                   kPrompt.size();
        })) << "the output never arrived";
        ASSERT_EQ(peer_.command("stall off"), "ok");
        ASSERT_EQ(spawned.wait_for(mivo_test::case_limit), std::future_status::ready);
        ASSERT_EQ(spawned.get(), CliIntercomSpawnStatusOk);
        ASSERT_TRUE(peer_.wait_stat("shell_spawns", 1));
        // The clock moved below must run out no frame's send time.
        ASSERT_TRUE(intercom_test::wait_link_idle(intercom_));
        joined = join_async();
        host_kernel_clock_advance(CLI_INTERCOM_ANSWER_TIMEOUT);
        host_kernel_settle();
        EXPECT_EQ(log.text().find("No answer from the co-processor shell"), std::string::npos)
            << "a connection whose shell answered was ended";
    }
    EXPECT_EQ(read_until(pipe.alices_side, kPrompt), kPrompt);
    free_side(pipe.alices_side);
    ASSERT_EQ(joined.wait_for(mivo_test::case_limit), std::future_status::ready);
    free_side(pipe.bobs_side);
    ASSERT_EQ(peer_.command("shell mute off"), "ok");
    close_session(open_session());
}

TEST(TunnelDeathTest, SpawnWithoutAPipeEndHalts) {
    mivo_test::core_start();
    alignas(8) static char stand_in[64];
    EXPECT_DEATH(cli_intercom_spawn(reinterpret_cast<CliIntercom*>(stand_in), nullptr),
                 "mivo_check failed");
}

} // namespace
