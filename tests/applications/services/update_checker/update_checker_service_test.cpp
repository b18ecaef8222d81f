// The update checker service on the controllable clock against an HTTPS
// server of the test's own: the schedule, Wi-Fi gating, what its hub tells
// subscribers, failed checks reported as errors, and the update server
// named at run time.
#include "update_checker_i.h"

#include "host_kernel.h"
#include "mivo_core_test.h"
#include "network.h"
#include "service_thread.h"
#include "storage_test_env.h"
#include "update_directory_cases.h"
#include "version/version.h"
#include "wait_until.h"
#include "wifi_i.h"

#include "core/core.h"
#include "core/record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRebootIntervalMs = 60000;
constexpr uint32_t kIntervalMs = 600000;
constexpr const char* kDirectoryName = "directory.json";

std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_host_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

/** tests/lib/fetch/https_peer.py as a child: its first line is its port, each
 *  later line the path of a request; it ends when its input closes. The
 *  peer writes a path before it answers, so the lines are read from the
 *  pipe when asked for: a request the device has its answer to is there. */
class HttpsPeer {
  public:
    HttpsPeer(const std::string& pki, const std::string& files) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if(pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for(int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            ::execl("/usr/bin/python3", "/usr/bin/python3", HTTPS_PEER_SCRIPT, pki.c_str(),
                    files.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
    }
    ~HttpsPeer() {
        ::close(input_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(output_);
    }
    int port() {
        if(!mivo_test::wait_until([this] { return !lines().empty(); }))
            return 0;
        return std::atoi(lines().front().c_str());
    }
    /** Paths asked for so far. */
    std::vector<std::string> requests() {
        std::vector<std::string> all = lines();
        if(!all.empty())
            all.erase(all.begin());
        return all;
    }

  private:
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        char buf[1024];
        ssize_t n;
        while((n = ::read(output_, buf, sizeof(buf))) > 0)
            partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        while((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return lines_;
    }
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::mutex mutex_;
    std::string partial_;
    std::vector<std::string> lines_;
};

std::string directory_json(const std::string& version) {
    char target[16];
    std::snprintf(target, sizeof(target), "f%u", version_get_target(version_get()));
    return std::string(R"({"channels":[{"id":"development","versions":[{"version":")") + version +
           R"(","files":[{"target":")" + target +
           R"(","type":"update_tar","url":"https://127.0.0.1/b.tar","sha256":"0123abcd"}]}]}]})";
}

// The test's Wi-Fi: the getter only reads the state cell.
Wifi* fake_wifi() {
    static Wifi* wifi = [] {
        Wifi* made = new Wifi{};
        made->state = mivo_state_alloc(sizeof(WifiInfo));
        mivo_record_create(RECORD_WIFI, made);
        return made;
    }();
    return wifi;
}

class UpdateCheckerService : public mivo_test::CoreClockTest {
  protected:
    static void SetUpTestSuite() {
        work_ = std::filesystem::temp_directory_path() /
                ("orlume-update-checker-" + std::to_string(::getpid()));
        std::filesystem::create_directories(work_ / "files");
        const std::string command =
            std::string("/usr/bin/python3 ") + TEST_PKI_SCRIPT + " " + (work_ / "pki").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(work_);
    }

    void SetUp() override {
        CoreClockTest::SetUp();
        log_ = std::make_unique<mivo_test::LogCapture>();
        {
            mivo_test::ClockPump pump(1ms);
            storage_test::prepare_board();
            storage_test::start_service();
        }
        // Kernel sockets carry the downloads: the record, not the IP stack.
        if(mivo_record_exists(RECORD_NETWORK) == false)
            mivo_record_create(RECORD_NETWORK, nullptr);
        set_wifi(WifiStateDisconnected);
        install_ca("ca.pem");
        serve(directory_json("99.0.0-test"));
        peer_ = std::make_unique<HttpsPeer>((work_ / "pki").string(), (work_ / "files").string());
        port_ = peer_->port();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        if(service_.running()) {
            finish_check();
            mivo_pubsub_unsubscribe(update_checker_get_pubsub(checker_), subscription_);
            service_.stop();
        }
        ::unsetenv(UPDATE_CHECKER_HOST_ENV);
        peer_.reset();
        log_.reset();
        CoreClockTest::TearDown();
    }

    void set_wifi(WifiState state) {
        WifiInfo info{};
        info.state = state;
        mivo_state_set(fake_wifi()->state, &info);
    }
    void install_ca(const char* name) {
        storage_test::write_file("/ext/apps_assets/ca/cacert.pem",
                                 read_host_file((work_ / "pki" / name).string()));
    }
    void serve(const std::string& directory) {
        write_host_file((work_ / "files" / kDirectoryName).string(), directory);
    }
    std::string url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Every key present: loading writes nothing back.
    void start(const std::string& directory_url, const std::string& channel = "development") {
        storage_test::write_file(
            "/ext/apps_data/update_checker/config.json",
            "{\"reboot_examination_interval\":" + std::to_string(kRebootIntervalMs) +
                ",\"examination_interval\":" + std::to_string(kIntervalMs) +
                ",\"url_directory_json\":\"" + directory_url + "\",\"current_channel\":\"" +
                channel + "\"}");
        checker_ = service_.start({"UpdateCheckerSrv", 8192, "update_checker"},
                                  update_checker_alloc, update_checker_free);
        subscription_ = mivo_pubsub_subscribe(update_checker_get_pubsub(checker_), on_event, this);
    }

    static void on_event(void* message, void* context) {
        auto* self = static_cast<UpdateCheckerService*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->events_.push_back(static_cast<UpdateCheckerEvent*>(message)->type);
    }
    std::vector<UpdateCheckerEventType> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    size_t count_in_log(const std::string& text) {
        const std::string all = log_->text();
        size_t count = 0;
        for(size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }
    size_t checks_started() {
        return count_in_log("Update started");
    }
    size_t checks_done() {
        return count_in_log("Check successful");
    }
    // A check runs on real sockets: the clock goes on meanwhile, slowly
    // enough that no idle limit of the download runs out on a loaded machine.
    bool finish_check() {
        mivo_test::ClockPump pump(1ms);
        return mivo_test::wait_until([this] { return checks_done() == checks_started(); });
    }
    // A download the server leaves hanging ends by its idle limit. Ticked
    // one by one its 15 s took longer than a wait on a loaded machine; in
    // steps of 20 per look it comes at once, and the clock still moves
    // only as fast as this thread runs, so a slow handshake cannot carry
    // it on to the next scheduled check.
    bool finish_stalled_check() {
        return mivo_test::wait_until([&] {
            if(checks_done() == checks_started())
                return true;
            host_kernel_clock_skip(20);
            return checks_done() == checks_started();
        });
    }

    // The next tick comes after `ms`, not before.
    void expect_tick_after(uint32_t ms, const std::function<size_t()>& count) {
        const size_t before = count();
        host_kernel_clock_advance(ms - 1);
        EXPECT_EQ(count(), before) << "a tick before " << ms << " ms";
        host_kernel_clock_advance(1);
        EXPECT_TRUE(mivo_test::wait_until([&] { return count() > before; }))
            << "no tick at " << ms << " ms";
    }
    size_t no_wifi_events() {
        size_t n = 0;
        for(UpdateCheckerEventType type : events())
            n += type == UpdateCheckerEventNoWifiConnection;
        return n;
    }
    std::string get(void (*getter)(UpdateChecker*, MivoString*)) {
        MivoString* text = mivo_string_alloc();
        getter(checker_, text);
        std::string copy = mivo_string_get_cstr(text);
        mivo_string_free(text);
        return copy;
    }

    static std::filesystem::path work_;
    std::unique_ptr<mivo_test::LogCapture> log_;
    std::unique_ptr<HttpsPeer> peer_;
    int port_ = 0;
    mivo_test::ServiceThread<UpdateChecker> service_;
    UpdateChecker* checker_ = nullptr;
    MivoPubSubSubscription* subscription_ = nullptr;
    std::mutex mutex_;
    std::vector<UpdateCheckerEventType> events_;
};

std::filesystem::path UpdateCheckerService::work_;

TEST_F(UpdateCheckerService, WhileWifiIsDownEachTickOnlyTellsNoWifiThenTheNextTickChecks) {
    start(url("/directory.json"));
    for(int tick = 0; tick < 3; ++tick)
        expect_tick_after(kRebootIntervalMs, [this] { return no_wifi_events(); });
    EXPECT_EQ(checks_started(), 0U);
    EXPECT_TRUE(peer_->requests().empty());

    set_wifi(WifiStateConnected);
    expect_tick_after(kRebootIntervalMs, [this] { return checks_started(); });
    ASSERT_TRUE(finish_check());
    EXPECT_EQ(peer_->requests(), std::vector<std::string>{"/directory.json"});
    EXPECT_EQ(events().back(), UpdateCheckerEventNewVersion);
    EXPECT_EQ(no_wifi_events(), 3U);
}

TEST_F(UpdateCheckerService, AfterACompletedCheckTheLongIntervalApplies) {
    set_wifi(WifiStateConnected);
    start(url("/directory.json"));
    expect_tick_after(kRebootIntervalMs, [this] { return checks_started(); });
    ASSERT_TRUE(finish_check());
    // The short period would have fired twice by now.
    host_kernel_clock_advance(2 * kRebootIntervalMs);
    EXPECT_EQ(checks_started(), 1U);
    // The long period began when the check completed, somewhat after its
    // start; a second at a time, so the download's idle limit stays far.
    uint32_t waited = 2 * kRebootIntervalMs;
    while(checks_started() < 2 && waited < kIntervalMs + 1000) {
        host_kernel_clock_advance(1000);
        waited += 1000;
    }
    EXPECT_EQ(checks_started(), 2U);
    ASSERT_TRUE(finish_check());
    EXPECT_EQ(peer_->requests().size(), 2U);
}

TEST_F(UpdateCheckerService, ACheckAskedForRunsAtOnceAndTheGettersTellWhatWasFound) {
    set_wifi(WifiStateConnected);
    start(url("/directory.json"));
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return checks_started() == 1; }));
    ASSERT_TRUE(finish_check());
    ASSERT_EQ(events(), std::vector<UpdateCheckerEventType>{UpdateCheckerEventNewVersion});
    EXPECT_EQ(get(update_checker_get_new_version), "99.0.0-test");
    EXPECT_EQ(get(update_checker_get_new_firmware_url), "https://127.0.0.1/b.tar");
    EXPECT_EQ(get(update_checker_get_new_firmware_sha256), "0123abcd");
    EXPECT_TRUE(update_checker_is_new_version(checker_));

    // The running version offered: nothing new, and the last offer stays.
    const std::string current = get(update_checker_get_current_version);
    ASSERT_FALSE(current.empty());
    serve(directory_json(current));
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return checks_started() == 2; }));
    ASSERT_TRUE(finish_check());
    EXPECT_EQ(events().back(), UpdateCheckerEventNoNewVersion);
    EXPECT_EQ(get(update_checker_get_new_version), "99.0.0-test");
}

// The worker writes the texts the getters copy on the service thread.
TEST_F(UpdateCheckerService, TheGettersAnswerWhileACheckRuns) {
    set_wifi(WifiStateConnected);
    start(url("/directory.json"));
    update_checker_check_update(checker_);
    {
        mivo_test::ClockPump pump(1ms);
        EXPECT_TRUE(mivo_test::wait_until([&] {
            get(update_checker_get_new_version);
            get(update_checker_get_current_version);
            return checks_started() == 1 && checks_done() == 1;
        }));
    }
    EXPECT_EQ(get(update_checker_get_new_version), "99.0.0-test");
}

TEST_F(UpdateCheckerService, AskingWhileWifiIsDownTellsNoWifiAndFetchesNothing) {
    start(url("/directory.json"));
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return no_wifi_events() == 1; }));
    EXPECT_EQ(checks_started(), 0U);
    EXPECT_TRUE(peer_->requests().empty());
}

// The running version is known from the start, whether a check ever ran or
// not: the version text, or the git hash where the text is "unknown".
TEST_F(UpdateCheckerService, TheRunningVersionIsKnownBeforeAnyCheck) {
    const Version* version = version_get();
    std::string expected = version_get_version(version);
    if(expected == "unknown")
        expected = version_get_githash(version);
    ASSERT_FALSE(expected.empty());
    start(url("/directory.json"));
    EXPECT_EQ(get(update_checker_get_current_version), expected);
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return no_wifi_events() == 1; }));
    EXPECT_EQ(get(update_checker_get_current_version), expected);
}

struct FailedCheck {
    const char* name;
    const char* path;      // asked of the server
    const char* directory; // served as the directory, or null: the good one
    const char* ca;        // the device's CA bundle
    bool download_fails;   // no directory file is left
    bool stalls;           // ended by the download's idle limit
};

void PrintTo(const FailedCheck& c, std::ostream* os) {
    *os << c.name;
}

const FailedCheck kFailedChecks[] = {
    {"not_found", "/missing.json", nullptr, "ca.pem", true, false},
    {"cut_body", "/cut/directory.json", nullptr, "ca.pem", true, false},
    {"untrusted_server", "/directory.json", nullptr, "other_ca.pem", true, false},
    {"stalled_server", "/stall", nullptr, "ca.pem", true, true},
    {"not_json", "/directory.json", "<html>oops</html>", "ca.pem", false, false},
    {"channel_missing", "/directory.json",
     R"({"channels":[{"id":"release","versions":[{"version":"1","files":[]}]}]})", "ca.pem", false,
     false},
};

class UpdateCheckerFailure : public UpdateCheckerService,
                             public testing::WithParamInterface<FailedCheck> {};

TEST_P(UpdateCheckerFailure, IsReportedAsAnErrorAndTheNextCheckRunsAgain) {
    const FailedCheck& c = GetParam();
    if(c.directory != nullptr)
        serve(c.directory);
    install_ca(c.ca);
    set_wifi(WifiStateConnected);
    start(url(c.path));
    for(size_t round = 1; round <= 2; ++round) {
        update_checker_check_update(checker_);
        EXPECT_TRUE(mivo_test::wait_until([&] { return checks_started() == round; }))
            << "round " << round;
        ASSERT_TRUE(c.stalls ? finish_stalled_check() : finish_check());
        ASSERT_EQ(events().size(), round);
        EXPECT_EQ(events().back(), UpdateCheckerEventError);
    }
    if(c.stalls) {
        // The loader passes each on as "Error: ..." once.
        EXPECT_EQ(count_in_log("Error: Timeout: no data for 15000 ms"), 2U);
    }
    if(c.download_fails) {
        EXPECT_FALSE(
            std::filesystem::exists(storage_test::host_path(UPDATE_CHECKER_DIRECTORY_PATH)));
    }
    EXPECT_EQ(get(update_checker_get_new_version), "unknown");
}

INSTANTIATE_TEST_SUITE_P(Checks, UpdateCheckerFailure, testing::ValuesIn(kFailedChecks),
                         [](const testing::TestParamInfo<FailedCheck>& info) {
                             return std::string(info.param.name);
                         });

// The whole directory came by its length: the check does not wait for the
// server to close, nor for the idle limit.
TEST_F(UpdateCheckerService, ADirectoryOnAConnectionKeptOpenEndsByItsLength) {
    set_wifi(WifiStateConnected);
    start(url("/keepalive/directory.json"));
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return checks_started() == 1; }));
    ASSERT_TRUE(finish_check());
    EXPECT_EQ(peer_->requests(), std::vector<std::string>{"/keepalive/directory.json"});
    ASSERT_EQ(events(), std::vector<UpdateCheckerEventType>{UpdateCheckerEventNewVersion});
    EXPECT_EQ(count_in_log("Timeout"), 0U);
    EXPECT_EQ(get(update_checker_get_new_version), "99.0.0-test");
}

// The parser's directories, each downloaded by the service as the device would.
class UpdateCheckerServedDirectory
    : public UpdateCheckerService,
      public testing::WithParamInterface<update_directory::ParseCase> {};

TEST_P(UpdateCheckerServedDirectory, FindsWhatTheParserFinds) {
    const update_directory::ParseCase& c = GetParam();
    const std::string name = std::string(c.name) + ".json";
    if(c.json != nullptr) {
        write_host_file((work_ / "files" / name).string(),
                        update_directory::for_target(c.json, version_get_target(version_get())));
    }
    set_wifi(WifiStateConnected);
    start(url("/" + name), c.channel);
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return checks_started() == 1; }));
    ASSERT_TRUE(finish_check());
    EXPECT_EQ(peer_->requests(), std::vector<std::string>{"/" + name});
    ASSERT_EQ(events().size(), 1U);
    EXPECT_EQ(events().back(), c.ok ? UpdateCheckerEventNewVersion : UpdateCheckerEventError);
    EXPECT_EQ(get(update_checker_get_new_version), c.ok ? c.version : "unknown");
    EXPECT_EQ(get(update_checker_get_new_firmware_url), c.url);
}

INSTANTIATE_TEST_SUITE_P(Directories, UpdateCheckerServedDirectory,
                         testing::ValuesIn(update_directory::kCases),
                         [](const testing::TestParamInfo<update_directory::ParseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UpdateCheckerService, TheUpdateServerNamedAtRunTimeReplacesTheConfiguredOne) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    ::setenv(UPDATE_CHECKER_HOST_ENV, host.c_str(), 1);
    set_wifi(WifiStateConnected);
    start("https://127.0.0.1:9/elsewhere.json");
    update_checker_check_update(checker_);
    EXPECT_TRUE(mivo_test::wait_until([this] { return checks_started() == 1; }));
    ASSERT_TRUE(finish_check());
    EXPECT_EQ(peer_->requests(), std::vector<std::string>{"/orlume-firmware/directory.json"});
    EXPECT_EQ(events().back(), UpdateCheckerEventNewVersion);
    // The stored URL stays as it was.
    EXPECT_NE(read_host_file(storage_test::host_path("/ext/apps_data/update_checker/config.json"))
                  .find("elsewhere.json"),
              std::string::npos);
}

} // namespace
