// The command line over TCP, driven by a real TCP client.
#include "cli_socket_fixture.h"

#include "case_per_process.h"

#include "cli_socket/cli_socket.h"
#include "core/check.h"
#include "core/kernel.h"
#include "network.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using cli_socket_test::Client;
using cli_socket_test::start_server;
using cli_socket_test::wait_for_log;

// The server lives as long as the process, as on the device, and the
// sessions a case closes end on their own time: run whole, a loaded machine
// can still count them against the next case's limit of eight.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

const std::string kPrompt = "\r\n>: ";

class CliSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        port = start_server();
        ASSERT_NE(port, 0);
    }

    /** Connects and reads past the greeting to the first prompt. */
    std::unique_ptr<Client> connect() {
        auto client = std::make_unique<Client>(port);
        client->read_until(kPrompt);
        return client;
    }

    /** Runs one line and returns its output up to the next prompt. */
    static std::string run(Client& client, const std::string& line) {
        client.send(line + "\r");
        return client.read_until(kPrompt);
    }

    uint16_t port = 0;
};

TEST_F(CliSocket, RunsACommandAndEchoesTheLine) {
    auto client = connect();
    const std::string out = run(*client, "say hello");
    EXPECT_NE(out.find("say hello"), std::string::npos) << out;
    EXPECT_NE(out.find("said:hello"), std::string::npos) << out;
}

// Input sent at once, before the session thread is ready, is not lost.
TEST_F(CliSocket, InputTypedBeforeTheGreetingIsKept) {
    Client client(port);
    client.send("say early\r");
    const std::string out = client.read_until("said:early");
    EXPECT_NE(out.find("said:early"), std::string::npos);
}

TEST_F(CliSocket, LogsAcceptAndSessionStartWithThePeer) {
    mivo_test::LogCapture log;
    auto client = connect();
    const std::string peer = "127.0.0.1:" + std::to_string(client->local_port());
    EXPECT_TRUE(wait_for_log(log, "[CliSocketServer] \033[0mAccepted " + peer)) << log.text();
    EXPECT_TRUE(wait_for_log(log, "[CliSocketClient] \033[0mStarted for " + peer)) << log.text();
    client->send("exit\r");
    EXPECT_TRUE(client->read_until_closed());
    EXPECT_TRUE(wait_for_log(log, "Stopped for " + peer)) << log.text();
}

// The shell asks no one who they are: only the device itself (exactly
// 127.0.0.1) and hosts on the USB cable get one; any other peer is closed
// at once, before a greeting.
TEST_F(CliSocket, APeerOffTheTrustedLinksIsRefusedAtAccept) {
    mivo_test::LogCapture log;
    Client stranger(port, "127.0.0.2");
    const std::string peer = "127.0.0.2:" + std::to_string(stranger.local_port());
    EXPECT_TRUE(stranger.read_until_closed());
    EXPECT_TRUE(wait_for_log(log, "Refused " + peer +
                                      ": the command line is served on the USB network only"))
        << log.text();
    EXPECT_EQ(log.text().find("Accepted " + peer), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Started for " + peer), std::string::npos) << log.text();
    // The device's own peer still gets its shell.
    auto client = connect();
    EXPECT_NE(run(*client, "say here").find("said:here"), std::string::npos);
}

TEST_F(CliSocket, TwoSessionsHaveTheirOwnLinesAndExitClosesOnlyOne) {
    auto first = connect();
    auto second = connect();
    first->send("say al");
    EXPECT_NE(run(*second, "say bee").find("said:bee\r\n"), std::string::npos);
    const std::string out = run(*first, "pha");
    EXPECT_NE(out.find("said:alpha"), std::string::npos) << out;

    first->send("exit\r");
    EXPECT_TRUE(first->read_until_closed());
    EXPECT_NE(run(*second, "say still here").find("said:still here"), std::string::npos);
}

TEST_F(CliSocket, CtrlDEndsTheSession) {
    auto client = connect();
    client->send("\x04");
    EXPECT_TRUE(client->read_until_closed());
}

// Option negotiation a telnet client may send first: none of these bytes is
// printable or a key, so the line is as if they had not been sent.
TEST_F(CliSocket, TelnetNegotiationChangesNothingOnTheLine) {
    auto client = connect();
    const std::string negotiation = "\xff\xfb\x18"  // WILL terminal type
                                    "\xff\xfb\x1f"  // WILL window size
                                    "\xff\xfd\x05"  // DO status
                                    "\xff\xfd\x01"; // DO echo
    const std::string out = run(*client, negotiation + "say x");
    EXPECT_NE(out.find("said:x\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nsaid:x\r\n"), std::string::npos) << out;
    const std::string again = run(*client, "say y");
    EXPECT_NE(again.find("said:y\r\n"), std::string::npos) << again;
}

// TCP has acknowledged every byte of a paste far larger than the pipe, so
// every byte must reach the command, in order.
TEST_F(CliSocket, LargePasteLosesNoBytes) {
    auto client = connect();
    std::string paste;
    uint64_t sum = 0;
    for(size_t i = 0; i < 60000; ++i) {
        const char c = static_cast<char>('0' + (i * 7) % 64);
        paste.push_back(c);
        sum += static_cast<uint8_t>(c);
    }
    client->send("slurp " + std::to_string(paste.size()) + "\r" + paste);
    const std::string out = client->read_until(kPrompt);
    EXPECT_NE(out.find("got 60000 sum " + std::to_string(sum)), std::string::npos)
        << out.substr(0, 200);
    // The session still takes lines afterwards.
    EXPECT_NE(run(*client, "say after").find("said:after"), std::string::npos);
}

// Output larger than the pipe and the send buffer arrives whole, even while
// the client reads slowly.
TEST_F(CliSocket, LargeOutputArrivesWhole) {
    auto client = connect();
    client->send("spew 100000\r");
    const std::string out = client->read_until("END");
    const size_t start = out.find("abcdefghijklmnopqrstuvwxyzabc");
    ASSERT_NE(start, std::string::npos);
    const std::string body = out.substr(start, out.size() - start - 3);
    ASSERT_EQ(body.size(), 100000U);
    for(size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(body[i], 'a' + static_cast<int>(i % 26)) << "at " << i;
}

TEST_F(CliSocket, PeerClosingDuringACommandEndsTheSession) {
    mivo_test::LogCapture log;
    const int before = cli_socket_test::waits_finished();
    auto client = connect();
    const std::string peer = "127.0.0.1:" + std::to_string(client->local_port());
    client->send("wait 300\r");
    client->read_until("wait 300");
    client->close();
    EXPECT_TRUE(wait_for_log(log, "Stopped for ")) << log.text();
    // The command runs to its end and the server keeps serving.
    auto other = connect();
    EXPECT_NE(run(*other, "say next").find("said:next"), std::string::npos);
    const auto end = std::chrono::steady_clock::now() + mivo_test::case_limit;
    while(cli_socket_test::waits_finished() == before && std::chrono::steady_clock::now() < end)
        mivo_delay_ms(1);
    EXPECT_EQ(cli_socket_test::waits_finished(), before + 1);
    EXPECT_EQ(log.text().find("[CliSocketClient] \033[0mSocket is null"), std::string::npos)
        << log.text();
}

TEST_F(CliSocket, SessionsBeyondTheLimitAreRefusedNotCrashing) {
    std::vector<std::unique_ptr<Client>> clients;
    for(int i = 0; i < 8; ++i)
        clients.push_back(connect());
    Client extra(port);
    EXPECT_TRUE(extra.read_until_closed());
    clients.front()->send("exit\r");
    EXPECT_TRUE(clients.front()->read_until_closed());
    clients.erase(clients.begin());
    // A place is free again once a session has ended.
    bool served = false;
    const auto end = std::chrono::steady_clock::now() + mivo_test::case_limit;
    while(!served && std::chrono::steady_clock::now() < end) {
        Client candidate(port);
        served = candidate.try_send("say in\r") && candidate.try_read_until("said:in");
        if(!served)
            mivo_delay_ms(5);
    }
    EXPECT_TRUE(served);
}

} // namespace

namespace {

// A listener that cannot have its port halts the system.
TEST(CliSocketListener, PortInUseHalts) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(sa);
    getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string port = std::to_string(ntohs(sa.sin_port));
    EXPECT_EXIT(
        {
            mivo_test::core_start();
            setenv("ORLUME_CLI_ADDR", "127.0.0.1", 1);
            setenv("ORLUME_CLI_PORT", port.c_str(), 1);
            mivo_test::run_in_thread([] {
                network_on_system_start();
                cli_socket_on_system_start();
                for(;;)
                    mivo_delay_ms(10);
                return 0;
            });
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "mivo_check failed");
    close(holder);
}

} // namespace
