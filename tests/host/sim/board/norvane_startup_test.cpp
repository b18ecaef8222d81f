// Start-up of the services table and the banner, with a table of test
// services in place of the generated one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "applications.h"
#include "core/log.h"
#include "core/thread.h"
#include "mivo_core_test.h"
#include "norvane.h"

namespace {

// Parameterised cases are named by their index: their values hold pointers.
const auto case_name = [](const auto& info) { return "case" + std::to_string(info.index); };

// While false, the test services sleep for ever as real ones must; the death test sets it to make
// them return.
std::atomic<bool> services_return{false};
std::atomic<int> started{0};
// Plain strings written by the service threads. Each is stored before started is raised, so a
// reader that has seen the count reach 2 may read both.
std::string seen_appids[2];

// Shared body of both services; index picks the slot in seen_appids, so the two threads write to
// different strings.
int32_t service_body(int index) {
    seen_appids[index] = mivo_thread_get_appid(mivo_thread_get_current_id());
    started++;
    if(services_return)
        return 0;
    for(;;)
        mivo_delay_ms(1000);
}

int32_t alpha_srv(void*) {
    return service_body(0);
}

int32_t beta_srv(void*) {
    return service_body(1);
}

} // namespace

// Defined outside the unnamed namespace and with C linkage, so that the start-up code links to
// this table. The third field is the id that the service's thread is expected to report.
extern "C" const NorvaneInternalApplication NORVANE_SERVICES[] = {
    {alpha_srv, "AlphaSrv", "alpha", 2048, 0},
    {beta_srv, "BetaSrv", "beta", 4096, 0},
};
// Has to match the number of entries above; the start-up line prints it.
extern "C" const size_t NORVANE_SERVICES_COUNT = 2;

namespace {

class StartupTest : public mivo_test::CoreTest {};

TEST_F(StartupTest, ServicesStartInTableOrderWithTheirIds) {
    // The lines for single services are logged at debug level and would be missing from the
    // capture otherwise.
    mivo_log_set_level(MivoLogLevelDebug);
    mivo_test::LogCapture capture;
    mivo_test::run_in_thread([] {
        norvane_init_services();
        return 0;
    });
    // The service threads may first run after norvane_init_services has returned, so the ids are
    // read only once both have reported.
    while(started < 2)
        mivo_delay_ms(1);
    const std::string text = capture.text();
    const auto count = text.find("[SvcStartup] \033[0mStarting 2 services\r\n");
    const auto alpha = text.find("[D][SvcStartup] \033[0mStarting service AlphaSrv\r\n");
    const auto beta = text.find("[D][SvcStartup] \033[0mStarting service BetaSrv\r\n");
    ASSERT_NE(count, std::string::npos) << text;
    ASSERT_NE(alpha, std::string::npos) << text;
    ASSERT_NE(beta, std::string::npos) << text;
    EXPECT_LT(count, alpha);
    EXPECT_LT(alpha, beta);
    EXPECT_EQ(seen_appids[0], "alpha");
    EXPECT_EQ(seen_appids[1], "beta");
}

TEST_F(StartupTest, ServiceLinesOnlyAtDebugLevel) {
    mivo_log_set_level(MivoLogLevelInfo);
    mivo_test::LogCapture capture;
    mivo_test::run_in_thread([] {
        norvane_init();
        return 0;
    });
    const std::string text = capture.text();
    EXPECT_NE(text.find("Starting 2 services"), std::string::npos);
    // The summary line does not match this search, because its number stands between the two
    // words: "Starting 2 services".
    EXPECT_EQ(text.find("Starting service"), std::string::npos);
    EXPECT_NE(text.find("[I][Norvane] \033[0mBoot mode 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("[I][Norvane] \033[0mStartup complete\r\n"), std::string::npos);
}

TEST_F(StartupTest, ServiceThatReturnsHalts) {
    // The statement runs in a child process, so setting services_return there leaves it false for
    // the other tests. The endless loop keeps the child alive until a service has returned and the
    // halt message can appear; finishing normally would fail the test.
    EXPECT_DEATH(
        {
            services_return = true;
            mivo_test::run_in_thread([] {
                norvane_init_services();
                return 0;
            });
            for(;;)
                mivo_delay_ms(10);
        },
        "Service threads MUST NOT return");
}

struct BannerCase {
    bool dirty;
    const char* expected;
};

class BannerTest : public mivo_test::CoreTest, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(BannerTest, DirtyMarkFollowsTheBranchNumber) {
    const BannerCase c = GetParam();
    Version version = {VERSION_MAGIC,
                       VERSION_MAJOR,
                       VERSION_MINOR,
                       "abc1234",
                       "main",
                       "2026-01-02",
                       "1.2.3",
                       VERSION_TARGET,
                       c.dirty,
                       "orlume",
                       "https://example.invalid/orlume.git"};
    mivo_test::LogCapture capture;
    norvane_print_version("Firmware", &version);
    // The expected text is searched for as a part of the output. In the case that is not dirty,
    // the line end directly after "(0)" proves that no mark was printed.
    EXPECT_NE(capture.text().find(c.expected), std::string::npos) << capture.text();
}

INSTANTIATE_TEST_SUITE_P(
    Builds, BannerTest,
    ::testing::Values(
        BannerCase{
            true,
            "[I][Norvane] \033[0m\r\n\tFirmware version:\t1.2.3\r\n\tBuild date:\t\t2026-01-02"
            "\r\n\tGit Commit:\t\tabc1234 (0) (dirty)\r\n\tGit Branch:\t\tmain\r\n"},
        BannerCase{false, "\tGit Commit:\t\tabc1234 (0)\r\n\tGit Branch:\t\tmain\r\n"}),
    case_name);

// A null record must give a log line in place of the version block.
TEST_F(StartupTest, NoRecordSaysSo) {
    mivo_test::LogCapture capture;
    norvane_print_version("Firmware", nullptr);
    EXPECT_NE(capture.text().find("[I][Norvane] \033[0mNo build info for Firmware\r\n"),
              std::string::npos);
}

} // namespace
