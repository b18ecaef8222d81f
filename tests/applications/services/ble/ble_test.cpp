// The BLE service over the real link to the co-processor program, which
// answers channel 5 as a BLE stack and a phone would; the device name lives
// on a storage service over a host folder, the battery values come from a
// stand-in for the power service. Every case runs in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ble_i.h"
#include "coprocessor_peer.h"
#include "core/core.h"
#include "device_name/device_name.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "power/power.h"
#include "service_thread.h"
#include "storage_test_env.h"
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

MivoPubSub* power_hub = nullptr;

} // namespace

extern "C" void power_get_info(Power* power, PowerInfo* info) {
    (void)power;
    *info = PowerInfo{};
    info->charge = 77;
    info->is_charging = true;
}

extern "C" MivoPubSub* power_get_pubsub(Power* power) {
    (void)power;
    return power_hub;
}

namespace {

class BleTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        static std::once_flag once;
        std::call_once(once, [] {
            storage_test::prepare_board();
            storage_test::start_service();
            intercom_test::hal_start();
        });
        ASSERT_TRUE(peer_.wire());
        intercom_ = intercom_test::start_link();
        ASSERT_NE(intercom_, nullptr);
        power_hub = mivo_pubsub_alloc();
        static int stand_in;
        mivo_record_create(RECORD_POWER, &stand_in);
        mivo_record_create("network", nullptr);
        mivo_test::run_in_thread([] {
            device_name_startup();
            return 0;
        });
        ble_ = service_.start({"BleSrv", 16384, "ble"}, ble_alloc);
    }

    bool call(const std::function<bool(Ble*)>& body) {
        bool result = false;
        mivo_test::run_in_thread([&] {
            result = body(ble_);
            return 0;
        });
        return result;
    }

    /** What the co-processor received, as names, once `last` was received. */
    std::string wire_log(const std::string& last = "") {
        std::string log;
        mivo_test::wait_until([&] {
            const std::string reply = peer_.command("ble log 64");
            EXPECT_THAT(reply, StartsWith("ok"));
            log = reply.size() > 3 ? reply.substr(3) : "";
            return last.empty() || log.ends_with(last);
        });
        return log;
    }

    /** Moves the paused clock on once the link's last frame has left: the
     *  co-processor logs a request as soon as it has the bytes, and the
     *  link's own end of the frame may come later on a loaded machine, when
     *  the move would run out its send time. */
    void advance_when_sent(uint32_t ms) {
        ASSERT_TRUE(intercom_test::wait_link_idle(intercom_));
        host_kernel_clock_advance(ms);
    }

    std::string peer_status() {
        return peer_.command("ble status");
    }

    /** Runs `body` on a thread of its own while the firmware's clock stands
     *  still (with BLE not enabled: the HTTP repeater, which runs while it is,
     *  never blocks while it has no server to reach). Once the co-processor's log ends with `sent`,
     * the clock moves to one tick before `bound`, where the call must still wait, then to the
     * bound, where it must have answered. */
    bool answer_at_the_bound(const std::function<bool(Ble*)>& body, const std::string& sent,
                             uint32_t bound) {
        mivo_test::ClockPause pause;
        auto answer = std::async(std::launch::async, [&] { return call(body); });
        EXPECT_THAT(wire_log(sent), ::testing::EndsWith(sent));
        advance_when_sent(bound - 1);
        EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the bound";
        host_kernel_clock_advance(1);
        const bool in_time = answer.wait_for(mivo_test::case_limit) == std::future_status::ready;
        EXPECT_TRUE(in_time) << "still waiting at the bound";
        if(!in_time)
            host_kernel_clock_advance(bound);
        return answer.get();
    }

    void set_name(const char* text) {
        mivo_test::run_in_thread([&] {
            DeviceName* device_name =
                static_cast<DeviceName*>(mivo_record_open(RECORD_DEVICE_NAME));
            MivoString* name = mivo_string_alloc_set_str(text);
            EXPECT_TRUE(device_name_set(device_name, name, nullptr));
            mivo_string_free(name);
            mivo_record_close(RECORD_DEVICE_NAME);
            return 0;
        });
    }

    /** A first round trip on the host's clock: the link lets frames out
     *  only once it has settled after its synchronisation. */
    void settle_link() {
        BleStatus status = {};
        EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
        EXPECT_EQ(status.state, BleServiceStateReset);
    }

    CoprocessorPeer peer_;
    mivo_test::ServiceThread<Ble> service_;
    Ble* ble_ = nullptr;
    Intercom* intercom_ = nullptr;
};

constexpr const char* kFirstStart =
    "init,name,service-init 0,service-init 1,service-init 2,service-init 3,service-init 4,enable";

TEST_F(BleTest, FreshStartInitialisesTheFiveServicesBeforeEnable) {
    EXPECT_EQ(wire_log(), "") << "nothing is sent before a client asks";
    EXPECT_TRUE(call(ble_start));
    EXPECT_EQ(wire_log("enable"), kFirstStart);
    EXPECT_THAT(peer_status(), HasSubstr("state=advertising"));
    EXPECT_THAT(peer_status(), HasSubstr("name=Orlume ready=11111"));
    // What the services put in their Init packs.
    EXPECT_EQ(peer_.command("ble value 1 0"), "ok 4d") << "battery level 77";
    EXPECT_EQ(peer_.command("ble value 1 1"), "ok 00a304")
        << "present, wired source, charging, level good, charging type 2";
    EXPECT_EQ(peer_.command("ble value 2 0"), "ok ") << "UART values travel only when written";

    // Later calls find the initialisation done.
    EXPECT_TRUE(call(ble_stop));
    EXPECT_THAT(peer_status(), HasSubstr("state=ready"));
    EXPECT_TRUE(call(ble_start));
    EXPECT_EQ(wire_log("enable"), std::string(kFirstStart) + ",disable,enable");
    EXPECT_TRUE(call(ble_init));
    EXPECT_EQ(wire_log(), std::string(kFirstStart) + ",disable,enable") << "no second Init";
}

// Nothing listens on the loopback port 80 here: the repeater that Enable
// starts is refused at once, and must ask again only once a poll interval
// has gone by, not as fast as the refusals come.
TEST_F(BleTest, ARefusedRepeaterConnectionIsRetriedOncePerPollInterval) {
    mivo_test::LogCapture log;
    const uint32_t start = mivo_get_tick();
    EXPECT_TRUE(call(ble_start));
    mivo_test::run_in_thread([&] {
        while(mivo_get_tick() - start < 3000)
            mivo_delay_ms(100);
        return 0;
    });
    const uint32_t elapsed = mivo_get_tick() - start;
    size_t reopens = 0;
    for(size_t at = log.text().find("Reopen conn"); at != std::string::npos;
        at = log.text().find("Reopen conn", at + 1))
        reopens++;
    EXPECT_GE(reopens, 1U);
    EXPECT_LE(reopens, elapsed / 1000 + 2) << "over " << elapsed << " ms";
    EXPECT_TRUE(call(ble_stop));
}

TEST_F(BleTest, AFailedServiceInitIsAnErrorThatStays) {
    mivo_test::LogCapture log;
    EXPECT_EQ(peer_.command("ble service-fail 3"), "ok");
    EXPECT_FALSE(call(ble_start));
    EXPECT_THAT(log.text(), HasSubstr("HM10 UART"));
    // Every service's init is queued before the first answer comes, so the
    // last one goes out even after the failed one; on a loaded machine the
    // co-processor may log it only after the start has answered.
    const std::string before = wire_log("service-init 4");
    EXPECT_THAT(before, ::testing::Not(HasSubstr("enable")));
    struct Case {
        const char* name;
        bool (*call)(Ble*);
        const char* text;
    };
    const Case cases[] = {
        {"start", ble_start, "No init, error occured"},
        {"init", ble_init, "No init, error occured"},
        {"stop", ble_stop, "No init, error occured"},
    };
    for(const Case& c : cases) {
        log.clear();
        EXPECT_FALSE(call(c.call)) << c.name;
        EXPECT_THAT(log.text(), HasSubstr(c.text)) << c.name;
    }
    EXPECT_EQ(wire_log(), before) << "nothing more is sent";
}

TEST_F(BleTest, ForgetWhileTheCoprocessorReportsResetSendsNothing) {
    EXPECT_FALSE(call(ble_forget));
    EXPECT_EQ(wire_log("status"), "status");
    EXPECT_TRUE(call(ble_start));
    EXPECT_EQ(peer_.command("ble pair"), "ok");
    EXPECT_TRUE(call(ble_forget));
    EXPECT_THAT(wire_log("forget"), ::testing::EndsWith("enable,status,forget"));
    EXPECT_THAT(peer_status(), HasSubstr("pairing=not-paired"));
}

TEST_F(BleTest, StatusAfterACentralConnects) {
    EXPECT_TRUE(call(ble_start));
    std::promise<void> reported;
    auto subscription = mivo_pubsub_subscribe(
        ble_get_status_pubsub(ble_),
        [](void* message, void* context) {
            (void)message;
            static_cast<std::promise<void>*>(context)->set_value();
        },
        &reported);
    EXPECT_EQ(peer_.command("ble connect 5C:F3:70:A1:02:9E"), "ok");
    ASSERT_EQ(reported.get_future().wait_for(mivo_test::case_limit), std::future_status::ready);
    mivo_pubsub_unsubscribe(ble_get_status_pubsub(ble_), subscription);
    EXPECT_STREQ(ble_->remote_device_address, "5C:F3:70:A1:02:9E");
    BleStatus status = {};
    EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    EXPECT_EQ(status.state, BleServiceStateConnected);
    EXPECT_STREQ(status.remote_device_address, "5C:F3:70:A1:02:9E");
}

TEST_F(BleTest, AFalseAnswerIsFalseAndAnErrorStateAfterwards) {
    EXPECT_EQ(peer_.command("ble answer-false enable"), "ok");
    EXPECT_FALSE(call(ble_start));
    EXPECT_FALSE(call(ble_start)) << "the error stays";
    BleStatus status = {};
    mivo_test::LogCapture log;
    EXPECT_FALSE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    EXPECT_THAT(log.text(), HasSubstr("Local service error"));
}

TEST_F(BleTest, AWithheldAnswerGivesFalseAndTheNextCallWorks) {
    EXPECT_TRUE(call(ble_init));
    EXPECT_EQ(peer_.command("ble withhold status"), "ok");
    BleStatus status = {};
    EXPECT_FALSE(answer_at_the_bound([&](Ble* ble) { return ble_get_status(ble, &status); },
                                     "service-init 4,status", BLE_COMMAND_TIMEOUT_MS));
    EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    EXPECT_EQ(status.state, BleServiceStateReady);
    // The lost answer could still have come: the device name marks the
    // place in the order of answers before the second query goes out.
    EXPECT_THAT(wire_log("status"), ::testing::EndsWith("service-init 4,status,name,status"));
    EXPECT_TRUE(call(ble_start));
    EXPECT_TRUE(call(ble_stop));
}

// The first initialisation (Init and the five services) has a bound of its own.
TEST_F(BleTest, AWithheldServiceInitEndsTheFirstStartAtItsBoundAndTheNextStartWorks) {
    settle_link();
    EXPECT_EQ(peer_.command("ble withhold service-init 2"), "ok");
    EXPECT_FALSE(answer_at_the_bound(ble_start, "service-init 4", BLE_INIT_TIMEOUT_MS));
    EXPECT_THAT(wire_log(), ::testing::Not(HasSubstr("enable")));
    EXPECT_TRUE(call(ble_start));
    EXPECT_THAT(wire_log("enable"), ::testing::EndsWith(std::string(",") + kFirstStart));
    EXPECT_THAT(peer_status(), HasSubstr("state=advertising"));
}

// A stack that stalls answers late, in order: the answer to a query whose
// caller gave up comes just before the next query's own.
TEST_F(BleTest, ALateAnswerIsNotTakenByTheNextCommandOfItsKind) {
    EXPECT_TRUE(call(ble_init));
    mivo_test::LogCapture log;
    BleStatus first = {};
    BleStatus second = {};
    {
        mivo_test::ClockPause pause;
        EXPECT_EQ(peer_.command("ble hold status"), "ok");
        auto gave_up = std::async(std::launch::async, [&] {
            return call([&](Ble* ble) { return ble_get_status(ble, &first); });
        });
        wire_log("service-init 4,status");
        advance_when_sent(BLE_COMMAND_TIMEOUT_MS);
        ASSERT_EQ(gave_up.wait_for(mivo_test::case_limit), std::future_status::ready);
        EXPECT_FALSE(gave_up.get());
        // The next answer says false; the held one, still to come, true.
        EXPECT_EQ(peer_.command("ble answer-false status"), "ok");
        auto next = std::async(std::launch::async, [&] {
            return call([&](Ble* ble) { return ble_get_status(ble, &second); });
        });
        wire_log("service-init 4,status,name");
        EXPECT_EQ(peer_.command("ble release"), "ok 2") << "status, name";
        ASSERT_EQ(next.wait_for(mivo_test::case_limit), std::future_status::ready);
        EXPECT_FALSE(next.get()) << "the late answer was taken";
    }
    EXPECT_THAT(log.text(), HasSubstr("Response 4 without its request dropped"));
    EXPECT_THAT(log.text(), HasSubstr("Failed to get state from remote"));
    EXPECT_THAT(wire_log(), ::testing::EndsWith("service-init 4,status,name,status"));
}

// Access over BLE is per connection: only a report for the connection now
// can say its peer paired; a report that ends it or names another peer
// leaves no one paired, whatever its pairing field says.
// A restart of the co-processor (its reset line; a bootloader session or
// its own boot end the same way) loses the set-up and the connection: the
// link synchronises again, the service sets BLE up as it was, and whether
// a peer is paired is unknown until the co-processor reports again.
TEST_F(BleTest, ACoprocessorRestartSetsBleUpAgainAndForgetsThePairing) {
    EXPECT_TRUE(call(ble_start));
    EXPECT_EQ(wire_log(kFirstStart), kFirstStart);
    EXPECT_EQ(peer_.command("ble pair"), "ok");
    ASSERT_TRUE(mivo_test::wait_until(
        [&] { return ble_get_pairing_state(ble_) == BlePairingStatePaired; }));
    ASSERT_EQ(peer_.command("reset"), "ok");
    const std::string twice = std::string(kFirstStart) + "," + kFirstStart;
    EXPECT_EQ(wire_log(twice), twice);
    ASSERT_TRUE(mivo_test::wait_until([&] {
        return peer_status().starts_with("ok state=advertising");
    })) << peer_status();
    EXPECT_THAT(peer_status(), HasSubstr("ready=11111"));
    EXPECT_THAT(peer_status(), HasSubstr("name=Orlume"));
    EXPECT_EQ(ble_get_pairing_state(ble_), BlePairingStateUnkown);
    // The next report tells again (a central without a bond).
    EXPECT_EQ(peer_.command("ble connect 11:22:33:44:55:66"), "ok");
    EXPECT_TRUE(mivo_test::wait_until(
        [&] { return ble_get_pairing_state(ble_) == BlePairingStateNotPaired; }));
    BleStatus status = {};
    EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    EXPECT_EQ(status.state, BleServiceStateConnected);
}

TEST_F(BleTest, APairingHoldsForItsConnectionOnly) {
    EXPECT_TRUE(call(ble_start));
    std::atomic<int> reports{0};
    auto subscription = mivo_pubsub_subscribe(
        ble_get_status_pubsub(ble_),
        [](void* message, void* context) {
            (void)message;
            ++*static_cast<std::atomic<int>*>(context);
        },
        &reports);
    const auto report = [&](uint8_t state, uint8_t pairing, const std::string& address) {
        std::string hex = "010105000000010014000000";
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02x", state);
        hex += byte;
        std::snprintf(byte, sizeof(byte), "%02x", pairing);
        hex += byte;
        for(size_t i = 0; i < 18; ++i) {
            std::snprintf(byte, sizeof(byte), "%02x",
                          i < address.size() ? static_cast<unsigned char>(address[i]) : 0);
            hex += byte;
        }
        const int before = reports.load();
        EXPECT_EQ(peer_.command("send 5 " + hex), "ok");
        return mivo_test::wait_until([&] { return reports.load() > before; });
    };
    const uint8_t connected = BleServiceStateConnected;
    const uint8_t advertising = BleServiceStateAdvertising;
    const uint8_t paired = BlePairingStatePaired;
    const uint8_t not_paired = BlePairingStateNotPaired;
    const std::string phone = "AA:BB:CC:DD:EE:FF";
    const std::string other = "66:66:66:66:66:66";
    struct Step {
        const char* name;
        uint8_t state;
        uint8_t pairing;
        const std::string& address;
        BlePairingState expected;
    };
    const Step steps[] = {
        {"a central connects", connected, not_paired, phone, BlePairingStateNotPaired},
        {"it pairs", connected, paired, phone, BlePairingStatePaired},
        {"another central, said paired", connected, paired, other, BlePairingStateNotPaired},
        {"the same connection again", connected, paired, other, BlePairingStatePaired},
        {"it leaves, said paired", advertising, paired, phone, BlePairingStateNotPaired},
        {"the phone comes back, said paired", connected, paired, phone, BlePairingStateNotPaired},
        {"its bond encrypts the link", connected, paired, phone, BlePairingStatePaired},
        {"it leaves", advertising, not_paired, phone, BlePairingStateNotPaired},
    };
    for(const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(report(step.state, step.pairing, step.address));
        EXPECT_EQ(ble_get_pairing_state(ble_), step.expected);
    }
    // The co-processor's own way, one report for each of its lines (the
    // phone has no bond yet): a second central after a pairing.
    const struct {
        std::string line;
        BlePairingState expected;
    } lines[] = {{"ble connect " + phone, BlePairingStateNotPaired},
                 {"ble pair", BlePairingStatePaired},
                 {"ble disconnect", BlePairingStateNotPaired},
                 {"ble connect " + other, BlePairingStateNotPaired}};
    int expected_reports = reports.load();
    for(const auto& line : lines) {
        SCOPED_TRACE(line.line);
        EXPECT_EQ(peer_.command(line.line), "ok");
        ++expected_reports;
        ASSERT_TRUE(mivo_test::wait_until([&] { return reports.load() >= expected_reports; }));
        EXPECT_EQ(ble_get_pairing_state(ble_), line.expected);
    }
    mivo_pubsub_unsubscribe(ble_get_status_pubsub(ble_), subscription);
    EXPECT_TRUE(call(ble_stop));
}

// An Error the co-processor reports while an answer is on its way stays:
// the answer does not turn the state back.
struct ErrorMeanwhileCase {
    const char* name;
    const char* held;
    bool started; // BLE is started before the call
    bool (*call)(Ble*);
    const char* sent; // the co-processor's log once the held request is in
};

void PrintTo(const ErrorMeanwhileCase& c, std::ostream* os) {
    *os << c.name;
}

class BleErrorMeanwhileTest : public BleTest,
                              public ::testing::WithParamInterface<ErrorMeanwhileCase> {};

TEST_P(BleErrorMeanwhileTest, TheCallIsFalseAndTheErrorStays) {
    const ErrorMeanwhileCase& c = GetParam();
    settle_link();
    if(c.started) {
        EXPECT_TRUE(call(ble_start));
        EXPECT_TRUE(call(ble_stop));
    }
    mivo_test::LogCapture log;
    {
        mivo_test::ClockPause pause;
        EXPECT_EQ(peer_.command(std::string("ble hold ") + c.held), "ok");
        auto answer = std::async(std::launch::async, [&] { return call(c.call); });
        wire_log(c.sent);
        // SetStatus with state Error, past the held frames.
        EXPECT_EQ(peer_.command("send 5 010105000000010014000000"
                                "0501000000000000000000000000000000000000"),
                  "ok");
        ASSERT_TRUE(intercom_test::wait_log(log, "Remote service error"));
        EXPECT_EQ(peer_.command("ble release"), "ok 1");
        ASSERT_EQ(answer.wait_for(mivo_test::case_limit), std::future_status::ready);
        EXPECT_FALSE(answer.get());
    }
    EXPECT_EQ(ble_->state, BleServiceStateError);
    const std::string sent = wire_log();
    log.clear();
    EXPECT_FALSE(call(ble_start));
    EXPECT_THAT(log.text(), HasSubstr("No init, error occured"));
    EXPECT_EQ(wire_log(), sent) << "nothing more is sent";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BleErrorMeanwhileTest,
    ::testing::Values(ErrorMeanwhileCase{"LastServiceInit", "service-init 4", false, ble_start,
                                         "service-init 4"},
                      ErrorMeanwhileCase{"Enable", "enable", true, ble_start, "disable,enable"},
                      ErrorMeanwhileCase{"Disable", "disable", true, ble_stop, "disable,disable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BleTest, ALateAnswerIsNotTakenByTheNextCommand) {
    EXPECT_TRUE(call(ble_start));
    mivo_test::LogCapture log;
    // The co-processor's next frame leaves well after the caller gave up.
    EXPECT_EQ(peer_.command("fault delay 4500"), "ok");
    EXPECT_FALSE(call(ble_forget)) << "GetStatus answered too late";
    ASSERT_TRUE(intercom_test::wait_log(log, "without its request dropped"));
    EXPECT_TRUE(call(ble_stop));
    EXPECT_THAT(wire_log("disable"), ::testing::EndsWith("enable,status,disable"));
}

TEST_F(BleTest, ANameChangeDuringACommandIsSentAfterIt) {
    EXPECT_TRUE(call(ble_start));
    mivo_test::LogCapture log;
    EXPECT_EQ(peer_.command("ble withhold status"), "ok");
    std::thread caller([&] {
        BleStatus status = {};
        EXPECT_FALSE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    });
    wire_log("enable,status");
    set_name("Desk");
    caller.join();
    // Device Events announces the change at once; the name itself waits for the command.
    EXPECT_THAT(wire_log("name"), ::testing::EndsWith("enable,status,service-update 4,name"));
    EXPECT_EQ(peer_.command("ble value 4 0"), "ok 01000000");
    EXPECT_THAT(peer_status(), HasSubstr("name=Desk"));
    EXPECT_THAT(log.text(), HasSubstr("Invoke retry"));
    BleStatus status = {};
    EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }))
        << "the name's answer gave the lock back";
}

TEST_F(BleTest, FramesOutsideTheContractDoNotStopIt) {
    EXPECT_TRUE(call(ble_start));
    const char* frames[] = {
        "",                             // empty
        "0102",                         // shorter than a header
        "000204000000010000000000",     // source Unknown
        "010004000000010000000000",     // type Unknown
        "010209000000010000000000",     // command 9
        "010204000000010000ff0000",     // data_size beyond the frame
        "020201000900010000000000",     // service 9
        "0201030000000100020000000307", // peer write to a characteristic that is not there
    };
    for(const char* hex : frames)
        EXPECT_EQ(peer_.command(std::string("send 5 ") + hex), "ok") << hex;
    BleStatus status = {};
    EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    EXPECT_EQ(status.state, BleServiceStateAdvertising);
}

TEST_F(BleTest, AUartChannelAboveHm10Halts) {
    const uint8_t byte = 0;
    EXPECT_DEATH(ble_uart_tx_data(ble_, 2, &byte, 1), "mivo_check failed");
}

} // namespace

namespace {

// How long a device event value waits for its confirmation.
constexpr uint32_t kEventsConfirmMs = 500;

size_t count_of(const std::string& text, const std::string& word) {
    size_t n = 0;
    for(size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

} // namespace

TEST_F(BleTest, DeviceEventsKeepOneValueInFlightAndRestoreAnUnconfirmedOne) {
    EXPECT_TRUE(call(ble_start));
    mivo_test::LogCapture log;
    EXPECT_EQ(peer_.command("ble tx-done off 4"), "ok");
    // The value's confirmation time runs only when the test moves the clock:
    // however slow the machine, "Second" comes while "First" is in flight.
    std::optional<mivo_test::ClockPause> pause;
    pause.emplace();
    set_name("First");
    EXPECT_TRUE(
        mivo_test::wait_until([&] { return count_of(wire_log(), "service-update 4") == 1; }));
    EXPECT_EQ(peer_.command("ble value 4 0"), "ok 01000000");
    // In flight: a second change waits; unconfirmed, the flags come back.
    set_name("Second");
    advance_when_sent(kEventsConfirmMs - 1);
    EXPECT_EQ(log.text().find("Events restored"), std::string::npos) << "restored too early";
    host_kernel_clock_advance(1);
    EXPECT_TRUE(mivo_test::wait_until(
        [&] { return log.text().find("Events restored") != std::string::npos; }));
    EXPECT_EQ(count_of(wire_log(), "service-update 4"), 1U);
    // The rest waits on the co-processor's confirmations, which the clock
    // does not hold up; a lost one is restored on time as before.
    pause.reset();
    // The next event takes the restored flags along.
    EXPECT_EQ(peer_.command("ble tx-done on 4"), "ok");
    set_name("Third");
    EXPECT_TRUE(
        mivo_test::wait_until([&] { return count_of(wire_log(), "service-update 4") == 2; }));
    EXPECT_EQ(peer_.command("ble value 4 0"), "ok 01000000");
    // Confirmed: the next change goes out on its own.
    set_name("Fourth");
    EXPECT_TRUE(
        mivo_test::wait_until([&] { return count_of(wire_log(), "service-update 4") == 3; }));
}

TEST_F(BleTest, TheBatteryServiceSendsItsValuesOnEveryPowerEvent) {
    EXPECT_TRUE(call(ble_start));
    const size_t before = count_of(wire_log(), "service-update 1");
    PowerEvent event = {};
    event.type = PowerEventBatteryNotPresent;
    mivo_pubsub_publish(power_hub, &event);
    EXPECT_TRUE(mivo_test::wait_until(
        [&] { return count_of(wire_log(), "service-update 1") == before + 1; }));
    EXPECT_EQ(peer_.command("ble value 1 0"), "ok 4d") << "the level again, unchanged";
    EXPECT_EQ(peer_.command("ble value 1 1"), "ok 00a204") << "no battery present";
}

TEST_F(BleTest, AnEmptyUpdateIsNotAnsweredAndAnOverLongWriteIsDroppedAndLogged) {
    EXPECT_TRUE(call(ble_start));
    mivo_test::LogCapture log;
    // Service 3 (HM10 UART): an Update request without data, then a write of
    // 101 bytes to its 100-byte Rx.
    EXPECT_EQ(peer_.command("send 5 020103000300010000000000"), "ok");
    EXPECT_EQ(peer_.command("ble write 3 0 " + std::string(202, 'a')), "ok");
    EXPECT_TRUE(
        mivo_test::wait_until([&] { return count_of(wire_log(), "service-written 3") >= 1; }));
    EXPECT_EQ(count_of(wire_log(), "service-written 3"), 1U) << "only the write is answered";
    EXPECT_THAT(log.text(), HasSubstr("Data_size == 0"));
    EXPECT_THAT(log.text(), HasSubstr("HM10 UART - write of 101 bytes to 0 refused"));
    BleStatus status = {};
    EXPECT_TRUE(call([&](Ble* ble) { return ble_get_status(ble, &status); }));
    EXPECT_EQ(status.state, BleServiceStateAdvertising);
}
