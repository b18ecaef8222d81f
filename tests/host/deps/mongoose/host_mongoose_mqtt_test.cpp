// The web library stand-in's MQTT client: packets against tables, and the
// client against a real broker (mosquitto) with paho-mqtt as the other peer.
#include "mongoose.h"

#include "mivo_core_test.h"
#include "wait_until.h"
#include "mqtt_broker.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef MQTT_PEER_SCRIPT
#error "MQTT_PEER_SCRIPT names the paho peer"
#endif

namespace {

// Tests an MQTT client on two levels: parsing of hand-built packets, and whole exchanges with a
// live broker. The packet tests need no network and compare the parsed fields with a table. In the
// broker tests one handler writes every event of interest into a record owned by the test body,
// and the body compares that record with what it expects. Nothing moves on the client's side
// unless the fixture polls the manager, so each wait is a polling loop with a time limit. A record
// must stay alive until its connection has closed or TearDown has detached the handler.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    // The list holds int, so values from 0x80 up need no cast where packets are written, and zero
    // bytes are kept.
    for(int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// The fields after result are compared only when result is MQTT_OK; the failing cases fill them
// with zeros and empty strings.
struct ParseCase {
    const char* name;
    std::string packet;
    uint8_t version;
    int result;
    uint8_t cmd;
    uint16_t id;
    uint8_t ack;
    const char* topic;
    const char* data;
};

class MqttParse : public testing::TestWithParam<ParseCase> {};

TEST_P(MqttParse, ReadsThePacket) {
    const ParseCase& c = GetParam();
    struct mg_mqtt_message m;
    const int rc = mg_mqtt_parse(reinterpret_cast<const uint8_t*>(c.packet.data()), c.packet.size(),
                                 c.version, &m);
    ASSERT_EQ(rc, c.result);
    if(rc != MQTT_OK)
        return;
    EXPECT_EQ(m.cmd, c.cmd);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.ack, c.ack);
    // An absent field may have a null pointer, which must not reach the std::string constructor.
    EXPECT_EQ(std::string(m.topic.buf == nullptr ? "" : m.topic.buf, m.topic.len), c.topic);
    EXPECT_EQ(std::string(m.data.buf == nullptr ? "" : m.data.buf, m.data.len), c.data);
    // Every accepted packet in the table stands alone in its buffer, so the parsed size has to
    // equal the whole input.
    EXPECT_EQ(m.dgram.len, c.packet.size());
}

// Incomplete means more bytes could still finish the packet: CutBody announces 5 and brings 3.
// Malformed means none could: LengthOfFiveBytes still has the continuation bit set in its fourth
// length byte, and PublishPropsPastEnd announces 9 bytes of properties with 1 left. In
// PublishQos2V5, 0x34 is a publish with QoS 2, followed by length 8, topic "t", id 7, an empty
// property block and the payload "ok".
INSTANTIATE_TEST_SUITE_P(
    Packets, MqttParse,
    testing::Values(
        ParseCase{"Empty", "", 5, MQTT_INCOMPLETE, 0, 0, 0, "", ""},
        ParseCase{"CutLength", bytes({0x30, 0x80}), 5, MQTT_INCOMPLETE, 0, 0, 0, "", ""},
        ParseCase{"LengthOfFiveBytes", bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}), 5,
                  MQTT_MALFORMED, 0, 0, 0, "", ""},
        ParseCase{"CutBody", bytes({0x30, 0x05, 0x00, 0x01, 'a'}), 5, MQTT_INCOMPLETE, 0, 0, 0, "",
                  ""},
        ParseCase{"ConnackRefused5", bytes({0x20, 0x03, 0x00, 0x87, 0x00}), 5, MQTT_OK,
                  MQTT_CMD_CONNACK, 0, 0x87, "", ""},
        ParseCase{"ConnackAccepted4", bytes({0x20, 0x02, 0x00, 0x00}), 4, MQTT_OK, MQTT_CMD_CONNACK,
                  0, 0, "", ""},
        ParseCase{"SubackGranted2", bytes({0x90, 0x04, 0x12, 0x34, 0x00, 0x02}), 5, MQTT_OK,
                  MQTT_CMD_SUBACK, 0x1234, 0, "", ""},
        ParseCase{"PublishQos0V4", bytes({0x30, 0x05, 0x00, 0x01, 't', 'h', 'i'}), 4, MQTT_OK,
                  MQTT_CMD_PUBLISH, 0, 0, "t", "hi"},
        ParseCase{"PublishQos2V5", bytes({0x34, 0x08, 0x00, 0x01, 't', 0x00, 0x07, 0x00, 'o', 'k'}),
                  5, MQTT_OK, MQTT_CMD_PUBLISH, 7, 0, "t", "ok"},
        ParseCase{"PublishPropsPastEnd", bytes({0x30, 0x05, 0x00, 0x01, 't', 0x09, 0x00}), 5,
                  MQTT_MALFORMED, 0, 0, 0, "", ""},
        ParseCase{"PublishQos3", bytes({0x36, 0x03, 0x00, 0x01, 't'}), 4, MQTT_MALFORMED, 0, 0, 0,
                  "", ""},
        ParseCase{"PingResp", bytes({0xd0, 0x00}), 5, MQTT_OK, MQTT_CMD_PINGRESP, 0, 0, "", ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The property block is 0x13 = 19 bytes: 4 for the response topic, 5 for the correlation data, 7
// for the user property and 3 for the identifier. With the topic, the block's length byte and "xy"
// that makes the 0x19 = 25 of the header. The identifier is a variable-length number: 0xac 0x02 is
// 44 + 2 * 128 = 300.
TEST(MqttProps, ReadsEachPropertyOfAPublish) {
    // Response topic "r", correlation data 01 02, a user property k=v, a
    // subscription identifier 300.
    const std::string packet =
        bytes({0x30, 0x19, 0x00, 0x01, 't', 0x13, 0x08, 0x00, 0x01, 'r',  0x09, 0x00, 0x02, 0x01,
               0x02, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v',  0x0b, 0xac, 0x02, 'x',  'y'});
    struct mg_mqtt_message m;
    ASSERT_EQ(mg_mqtt_parse(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), 5, &m),
              MQTT_OK);
    EXPECT_EQ(std::string(m.data.buf, m.data.len), "xy");
    struct mg_mqtt_prop p;
    std::vector<std::string> seen;
    // Offset 0 asks for the first property, each result is passed back in to get the next, and a
    // result of 0 ends the walk.
    for(size_t ofs = mg_mqtt_next_prop(&m, &p, 0); ofs > 0; ofs = mg_mqtt_next_prop(&m, &p, ofs))
        seen.push_back(std::to_string(p.id) + ":" + std::string(p.key.buf, p.key.len) + "=" +
                       std::string(p.val.buf, p.val.len) + "/" + std::to_string(p.iv));
    // Each entry reads id:key=value/number. Only the user property, 38, has a key, and only the
    // identifier, 11, fills the number.
    EXPECT_EQ(seen, (std::vector<std::string>{"8:=r/0", "9:=\x01\x02/0", "38:k=v/0", "11:=/300"}));
}

// What the handler saw on one connection. In cmds each SUBACK is followed by an extra entry, its
// last byte with 0x100 added, so a grant of QoS 1 is stored as 9 and then 0x101.
struct Seen {
    std::vector<int> cmds;
    std::vector<int> opens;
    std::vector<std::string> messages; // topic, payload, qos, response topic, correlation
    bool closed = false;
};

// Finds its record through fn_data. There is no lock, so a record may only be read by the thread
// that polls the manager.
void record(struct mg_connection* c, int ev, void* ev_data) {
    Seen* seen = static_cast<Seen*>(c->fn_data);
    if(ev == MG_EV_MQTT_OPEN) {
        seen->opens.push_back(*static_cast<int*>(ev_data));
    } else if(ev == MG_EV_MQTT_CMD) {
        auto* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        seen->cmds.push_back(mm->cmd);
        // The last byte of a SUBACK is the reason code of its last topic. The added 0x100 keeps it
        // apart from command numbers, which fit in a byte.
        if(mm->cmd == MQTT_CMD_SUBACK)
            seen->cmds.push_back(0x100 | static_cast<uint8_t>(mm->dgram.buf[mm->dgram.len - 1]));
    } else if(ev == MG_EV_MQTT_MSG) {
        auto* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        // Joined with bars into one comparable string, properties appended as id=value, for
        // example t/req|GET|2|8=t/resp.
        std::string text = std::string(mm->topic.buf, mm->topic.len) + "|" +
                           std::string(mm->data.buf, mm->data.len) + "|" + std::to_string(mm->qos);
        struct mg_mqtt_prop p;
        for(size_t ofs = mg_mqtt_next_prop(mm, &p, 0); ofs > 0;
            ofs = mg_mqtt_next_prop(mm, &p, ofs))
            text += "|" + std::to_string(p.id) + "=" + std::string(p.val.buf, p.val.len);
        seen->messages.push_back(text);
    } else if(ev == MG_EV_CLOSE) {
        seen->closed = true;
    }
}

int count_of(const std::vector<int>& v, int x) {
    int n = 0;
    for(int e : v)
        n += e == x;
    return n;
}

// Gives each test a broker and a connection manager of its own, plus helpers that poll until the
// expected event has been recorded.
class MqttBrokerTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(broker.start("allow_anonymous true\n"));
        mg_mgr_init(&mgr);
    }
    void TearDown() override {
        // The records the handlers write live in the test bodies, gone by now.
        for(struct mg_connection* c = mgr.conns; c != nullptr; c = c->next)
            c->fn = nullptr;
        // Freeing the manager closes the connections still open, which can raise one more close
        // event; hence the loop above comes first.
        mg_mgr_free(&mgr);
    }
    // The condition is checked before the first poll, so one that already holds returns at once.
    // Conditions on the other peer go through here too, because the client must keep answering the
    // broker meanwhile. Returns false once the limit has passed.
    bool pump_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + mivo_test::case_limit;
        while(!done()) {
            if(std::chrono::steady_clock::now() > limit)
                return false;
            mg_mgr_poll(&mgr, 10);
        }
        return true;
    }
    // Returns once the broker has answered or the connection has closed, whether or not it was
    // accepted; callers look at opens for the result. The record must outlive the connection's use
    // of it.
    struct mg_connection* connect(Seen* seen, uint8_t version = 5) {
        struct mg_mqtt_opts opts;
        std::memset(&opts, 0, sizeof(opts));
        opts.version = version;
        opts.clean = true;
        opts.client_id = mg_str("orlume-test");
        opts.user = mg_str("Orlume device test");
        struct mg_connection* c = mg_mqtt_connect(&mgr, broker.url().c_str(), &opts, record, seen);
        EXPECT_NE(c, nullptr);
        EXPECT_TRUE(pump_until([&] { return !seen->opens.empty() || seen->closed; }));
        return c;
    }
    // Asks for QoS 2 and waits for the first SUBACK in the record. A second call with the same
    // record would find the earlier one and return without waiting.
    void subscribe(struct mg_connection* c, Seen* seen, const char* topic) {
        struct mg_mqtt_opts opts;
        std::memset(&opts, 0, sizeof(opts));
        opts.topic = mg_str(topic);
        opts.qos = 2;
        mg_mqtt_sub(c, &opts);
        EXPECT_TRUE(pump_until([&] { return count_of(seen->cmds, MQTT_CMD_SUBACK) > 0; }));
    }
    mivo_test::MqttBroker broker;
    struct mg_mgr mgr;
};

TEST_F(MqttBrokerTest, ConnectsAndAnswersPings) {
    Seen seen;
    struct mg_connection* c = connect(&seen);
    // Exactly one open event, with reason 0, which means accepted.
    ASSERT_EQ(seen.opens, std::vector<int>{0});
    mg_mqtt_ping(c);
    ASSERT_TRUE(pump_until([&] { return count_of(seen.cmds, MQTT_CMD_PINGRESP) == 1; }));
    EXPECT_FALSE(seen.closed);
}

TEST_F(MqttBrokerTest, SubackCarriesTheGrantedQos) {
    struct Case {
        const char* config;
        int last_byte;
    };
    // A broker that grants at most QoS 1 answers a QoS 2 request with 1.
    const Case cases[] = {{"", 2}, {"max_qos 1\n", 1}};
    for(const Case& c : cases) {
        // SetUp has already started a broker with the default settings, so it is stopped to make
        // room for one with this case's configuration.
        broker.stop();
        ASSERT_TRUE(broker.start(std::string("allow_anonymous true\n") + c.config));
        Seen seen;
        struct mg_connection* conn = connect(&seen);
        subscribe(conn, &seen, "t/#");
        std::string cmds;
        for(int cmd : seen.cmds)
            cmds += std::to_string(cmd) + " ";
        EXPECT_EQ(count_of(seen.cmds, 0x100 | c.last_byte), 1) << c.config << ": " << cmds;
        // The record is local to this pass of the loop, so the connection has to be closed, and
        // its close event handled, before the record goes away.
        conn->is_closing = 1;
        pump_until([&] { return seen.closed; });
    }
}

TEST_F(MqttBrokerTest, ConnackReasonOfARefusingBrokerComesWithTheOpenEvent) {
    broker.stop();
    ASSERT_TRUE(broker.start("allow_anonymous false\n"));
    Seen seen;
    connect(&seen);
    // The refusal is delivered as an open event with a non-zero reason, not just as a close. The
    // close follows separately and is waited for below.
    ASSERT_EQ(seen.opens.size(), 1u);
    EXPECT_EQ(seen.opens[0], 0x87); // not authorised
    EXPECT_TRUE(pump_until([&] { return seen.closed; }));
}

TEST_F(MqttBrokerTest, Qos2PublishReachesPahoWithResponseTopicAndCorrelationData) {
    mivo_test::MqttPeer peer(MQTT_PEER_SCRIPT,
                             {std::to_string(broker.port()), "sub", "peer/in", "1"});
    // The peer must report ready before anything is published, or the message could go out with no
    // subscriber.
    ASSERT_TRUE(pump_until([&] { return peer.has("ready"); }));
    Seen seen;
    struct mg_connection* c = connect(&seen);
    struct mg_mqtt_prop props[2];
    std::memset(props, 0, sizeof(props));
    props[0].id = MQTT_PROP_RESPONSE_TOPIC;
    props[0].val = mg_str("peer/answer");
    props[1].id = MQTT_PROP_CORRELATION_DATA;
    // The length is given explicitly because the data starts with a zero byte, at which mg_str
    // would stop.
    props[1].val = mg_str_n("\x00\xff\x10", 3);
    struct mg_mqtt_opts opts;
    std::memset(&opts, 0, sizeof(opts));
    opts.topic = mg_str("peer/in");
    opts.message = mg_str("hello");
    opts.qos = 2;
    opts.props = props;
    opts.num_props = 2;
    // A QoS 2 publish returns its packet id, which is never 0.
    EXPECT_NE(mg_mqtt_pub(c, &opts), 0);
    // QoS 2 from this side: PUBREC answered with PUBREL, then PUBCOMP.
    ASSERT_TRUE(pump_until([&] { return count_of(seen.cmds, MQTT_CMD_PUBCOMP) == 1; }));
    EXPECT_EQ(count_of(seen.cmds, MQTT_CMD_PUBREC), 1);
    // The broker's PUBCOMP says nothing about delivery to the peer, so the peer's second line, the
    // message, is waited for separately.
    ASSERT_TRUE(pump_until([&] { return peer.lines().size() >= 2; }));
    // The peer prints binary values in hex: 68656c6c6f is "hello", and 00ff10 shows that the
    // leading zero byte survived.
    EXPECT_EQ(peer.lines()[1], R"({"topic": "peer/in", "qos": 2, "payload": "68656c6c6f", )"
                               R"("response_topic": "peer/answer", "correlation": "00ff10"})");
}

TEST_F(MqttBrokerTest, Qos2MessageFromPahoArrivesOnceWithItsProperties) {
    Seen seen;
    struct mg_connection* c = connect(&seen);
    // Subscribed before the peer starts, so its single message finds a subscriber.
    subscribe(c, &seen, "t/#");
    mivo_test::MqttPeer peer(MQTT_PEER_SCRIPT, {std::to_string(broker.port()), "pub", "t/req",
                                                "GET", "t/resp", "c0ffee"});
    // The peer's publish completes only after this side's PUBREC and PUBCOMP.
    ASSERT_TRUE(pump_until([&] { return peer.has("published"); }));
    // PUBREL is the sender's last step in a QoS 2 delivery, so by now a duplicate would have had
    // its chance to appear in the record.
    ASSERT_TRUE(pump_until([&] { return count_of(seen.cmds, MQTT_CMD_PUBREL) == 1; }));
    ASSERT_EQ(seen.messages.size(), 1u);
    // Properties 8 and 9 are the response topic and the correlation data; the peer's argument
    // c0ffee arrives as three raw bytes.
    EXPECT_EQ(seen.messages[0], "t/req|GET|2|8=t/resp|9=\xc0\xff\xee");
}

} // namespace
