// MQTT 3.1.1 and 5 client: packets, properties, QoS 1 and 2 handshakes.
#include "mg_internal.h"

#include <cstring>
#include <string>

namespace {

// Per connection, in pfn_data while the protocol handler is attached.
struct MqttState {
    // Protocol level as sent in CONNECT: 4 for MQTT 3.1.1, 5 for MQTT 5. It decides whether
    // packets carry property blocks.
    uint8_t version;
    // The id handed out last, not the next one: next_packet_id increments before use, so a zeroed
    // state starts at 1.
    uint16_t next_id;
};

// The cast holds only while mqtt_handler owns pfn_data; the result is null once the close event
// has freed the state.
MqttState* mqtt_state(struct mg_connection* c) {
    return static_cast<MqttState*>(c->pfn_data);
}

// Without a state the 3.1.1 layout is assumed, so no property blocks are written or expected.
uint8_t conn_version(struct mg_connection* c) {
    MqttState* state = mqtt_state(c);
    return state != nullptr ? state->version : 4;
}

// MQTT integers go high byte first: 0x1234 becomes 12 34.
void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

void put_u32(std::string& out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v & 0xffff));
}

// Seven bits per byte, lowest group first, with the top bit set while more follow. 321 is 2 * 128
// + 65, so it becomes C1 02. The do loop makes zero produce one byte, which an empty length field
// needs.
void put_varint(std::string& out, uint32_t v) {
    do {
        uint8_t byte = static_cast<uint8_t>(v % 128);
        v /= 128;
        if(v > 0)
            byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while(v > 0);
}

void put_str(std::string& out, struct mg_str s) {
    put_u16(out, static_cast<uint16_t>(s.len));
    // A null buffer is replaced by an empty literal, since std::string::append must not be given a
    // null pointer.
    out.append(s.buf != nullptr ? s.buf : "", s.len);
}

// Both put_props and mg_mqtt_next_prop take the wire format from this table, so an id added here
// can be written and read alike. Property ids carry no type on the wire; for an unlisted id (-1)
// the writer skips the property and the reader stops.
int prop_type(uint8_t id) {
    switch(id) {
        case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR:
        case MQTT_PROP_REQUEST_PROBLEM_INFORMATION:
        case MQTT_PROP_REQUEST_RESPONSE_INFORMATION:
        case MQTT_PROP_MAXIMUM_QOS:
        case MQTT_PROP_RETAIN_AVAILABLE:
        case MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE:
        case MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE:
        case MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE:
            return MQTT_PROP_TYPE_BYTE;
        case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL:
        case MQTT_PROP_SESSION_EXPIRY_INTERVAL:
        case MQTT_PROP_WILL_DELAY_INTERVAL:
        case MQTT_PROP_MAXIMUM_PACKET_SIZE:
            return MQTT_PROP_TYPE_INT;
        case MQTT_PROP_CONTENT_TYPE:
        case MQTT_PROP_RESPONSE_TOPIC:
        case MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER:
        case MQTT_PROP_AUTHENTICATION_METHOD:
        case MQTT_PROP_RESPONSE_INFORMATION:
        case MQTT_PROP_SERVER_REFERENCE:
        case MQTT_PROP_REASON_STRING:
            return MQTT_PROP_TYPE_STRING;
        case MQTT_PROP_CORRELATION_DATA:
        case MQTT_PROP_AUTHENTICATION_DATA:
            return MQTT_PROP_TYPE_BINARY_DATA;
        case MQTT_PROP_SUBSCRIPTION_IDENTIFIER:
            return MQTT_PROP_TYPE_VARIABLE_INT;
        case MQTT_PROP_SERVER_KEEP_ALIVE:
        case MQTT_PROP_RECEIVE_MAXIMUM:
        case MQTT_PROP_TOPIC_ALIAS_MAXIMUM:
        case MQTT_PROP_TOPIC_ALIAS:
            return MQTT_PROP_TYPE_SHORT;
        case MQTT_PROP_USER_PROPERTY:
            return MQTT_PROP_TYPE_STRING_PAIR;
        default:
            return -1;
    }
}

// The property block: its length as a variable integer, then each property.
void put_props(std::string& out, const struct mg_mqtt_prop* props, size_t count) {
    // Collected separately because the block's length comes first and is itself of variable size.
    std::string body;
    for(size_t i = 0; i < count; ++i) {
        const struct mg_mqtt_prop& p = props[i];
        const int type = prop_type(p.id);
        // Skipped before the id byte is written, so no id is left in the block without a value.
        if(type < 0)
            continue;
        body.push_back(static_cast<char>(p.id));
        switch(type) {
            case MQTT_PROP_TYPE_BYTE:
                body.push_back(static_cast<char>(p.iv & 0xff));
                break;
            case MQTT_PROP_TYPE_SHORT:
                put_u16(body, static_cast<uint16_t>(p.iv));
                break;
            case MQTT_PROP_TYPE_INT:
                put_u32(body, p.iv);
                break;
            case MQTT_PROP_TYPE_VARIABLE_INT:
                put_varint(body, p.iv);
                break;
            case MQTT_PROP_TYPE_STRING_PAIR:
                put_str(body, p.key);
                put_str(body, p.val);
                break;
            default:
                // Strings and binary data share one form, a 16-bit length and the bytes; both take
                // the value from val.
                put_str(body, p.val);
                break;
        }
    }
    // Written even when there are no properties, as a single 0 byte. One message expiry interval
    // gives 5: the id and four value bytes.
    put_varint(out, static_cast<uint32_t>(body.size()));
    out += body;
}

void send_packet(struct mg_connection* c, uint8_t cmd, uint8_t flags, const std::string& body) {
    mg_mqtt_send_header(c, cmd, flags, static_cast<uint32_t>(body.size()));
    mg_send(c, body.data(), body.size());
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: the packet id, and a reason 0 (left out).
void send_ack(struct mg_connection* c, uint8_t cmd, uint16_t id) {
    std::string body;
    put_u16(body, id);
    // MQTT requires the flag bits 0010 on PUBREL and zero on the other three.
    send_packet(c, cmd, cmd == MQTT_CMD_PUBREL ? 2 : 0, body);
}

uint16_t next_packet_id(struct mg_connection* c) {
    MqttState* state = mqtt_state(c);
    if(state == nullptr)
        return 1;
    // Packet id 0 is not allowed in MQTT, so the 16-bit counter goes from 65535 to 1.
    if(++state->next_id == 0)
        state->next_id = 1;
    return state->next_id;
}

// Reads a variable integer of at most four bytes; its length, 0 when cut or too long.
size_t get_varint(const uint8_t* p, size_t len, uint32_t* value) {
    uint32_t v = 0;
    for(size_t i = 0; i < 4 && i < len; ++i) {
        // The reverse of put_varint: C1 02 gives 65 + (2 << 7) = 321. On failure value is left
        // untouched.
        v |= static_cast<uint32_t>(p[i] & 0x7f) << (7 * i);
        if((p[i] & 0x80) == 0) {
            *value = v;
            return i + 1;
        }
    }
    return 0;
}

void mqtt_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    // The state is freed here and the pointer cleared, so a later mqtt_state call sees null
    // instead of released memory.
    if(ev == MG_EV_CLOSE) {
        mg_free(c->pfn_data);
        c->pfn_data = nullptr;
        return;
    }
    if(ev != MG_EV_READ)
        return;
    // One read may bring several packets, or only part of one. Each round handles one whole
    // packet; an incomplete rest stays in recv for the next read event.
    for(;;) {
        struct mg_mqtt_message mm;
        const int rc = mg_mqtt_parse(c->recv.buf, c->recv.len, conn_version(c), &mm);
        if(rc == MQTT_INCOMPLETE)
            break;
        if(rc == MQTT_MALFORMED) {
            mg_error(c, "MQTT malformed message");
            break;
        }
        switch(mm.cmd) {
            case MQTT_CMD_CONNACK: {
                int ack = mm.ack;
                mg_call(c, MG_EV_MQTT_OPEN, &ack);
                // The user hears the code first, also on refusal. Any code but 0 then sets the
                // connection draining, which also ends this loop.
                if(ack != 0) {
                    MG_ERROR(("%lu MQTT refused, code %d", c->id, ack));
                    c->is_draining = 1;
                }
                break;
            }
            case MQTT_CMD_PUBLISH:
                // The acknowledgement is queued before the user's handler runs. A QoS 2 message is
                // handed over at its PUBLISH, and the later PUBREL is only answered with PUBCOMP.
                if(mm.qos == 1)
                    send_ack(c, MQTT_CMD_PUBACK, mm.id);
                else if(mm.qos == 2)
                    send_ack(c, MQTT_CMD_PUBREC, mm.id);
                mg_call(c, MG_EV_MQTT_MSG, &mm);
                break;
            case MQTT_CMD_PUBREC:
                // Second half of our own QoS 2 publish: the broker's PUBREC is answered with
                // PUBREL under the same id.
                send_ack(c, MQTT_CMD_PUBREL, mm.id);
                break;
            case MQTT_CMD_PUBREL:
                send_ack(c, MQTT_CMD_PUBCOMP, mm.id);
                break;
            default:
                break;
        }
        // Raised for every parsed packet, after any specific event, so this is where a user sees
        // PUBACK, SUBACK or PINGRESP.
        mg_call(c, MG_EV_MQTT_CMD, &mm);
        // Removal comes last because the strings in mm point into recv. The length is checked
        // again since a handler may have changed the buffer.
        if(c->recv.len >= mm.dgram.len)
            mg_iobuf_del(&c->recv, 0, mm.dgram.len);
        if(c->is_closing || c->is_draining)
            break;
    }
}

} // namespace

extern "C" {

void mg_mqtt_send_header(struct mg_connection* c, uint8_t cmd, uint8_t flags, uint32_t len) {
    std::string head;
    // The command fills the high four bits, the flags the low four: PUBLISH (3) with flags 2 gives
    // 0x32.
    head.push_back(static_cast<char>((cmd << 4) | (flags & 0x0f)));
    // The length counts only what follows this header; the caller must send exactly that many
    // bytes next.
    put_varint(head, len);
    mg_send(c, head.data(), head.size());
}

void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    struct mg_mqtt_opts none;
    std::memset(&none, 0, sizeof(none));
    // Zeroed options mean version 4, no will, no login and, because the client id is empty, a
    // clean session.
    if(opts == nullptr)
        opts = &none;
    const uint8_t version = opts->version == 5 ? 5 : 4;
    // Stored before anything is sent, so later packets and the parsing of replies use the version
    // announced in CONNECT.
    if(MqttState* state = mqtt_state(c))
        state->version = version;
    std::string body;
    put_str(body, mg_str("MQTT"));
    body.push_back(static_cast<char>(version));
    // These flags tell the broker which fields follow, so each condition here must match the one
    // that writes the field below. User, password and clean session together give 0xC2.
    uint8_t flags = 0;
    if(opts->user.len > 0)
        flags |= 0x80;
    if(opts->pass.len > 0)
        flags |= 0x40;
    if(opts->topic.len > 0) {
        flags |= 0x04;
        // The will's QoS sits in bits 3 and 4: QoS 1 adds 0x08, QoS 2 adds 0x10.
        flags |= static_cast<uint8_t>((opts->qos & 3) << 3);
        if(opts->retain)
            flags |= 0x20;
    }
    // An empty client id forces a clean session, as a generated id differs between logins and
    // could not resume an old one.
    if(opts->clean || opts->client_id.len == 0)
        flags |= 0x02;
    body.push_back(static_cast<char>(flags));
    put_u16(body, opts->keepalive);
    if(version == 5)
        put_props(body, opts->props, opts->num_props);
    // Ten random bytes as hex digits take 20 characters, plus the terminating zero of the last
    // snprintf. Each earlier zero is overwritten by the next pair.
    char generated[21];
    struct mg_str id = opts->client_id;
    if(id.len == 0) {
        // The library makes up an id when none is given.
        uint8_t random[10];
        mg_random(random, sizeof(random));
        for(size_t i = 0; i < sizeof(random); ++i)
            std::snprintf(generated + 2 * i, 3, "%02x", random[i]);
        id = mg_str_n(generated, 20);
    }
    // The payload order is fixed by MQTT: client id, will properties (5 only), will topic, will
    // message, user, password.
    put_str(body, id);
    if(opts->topic.len > 0) {
        if(version == 5)
            put_props(body, opts->will_props, opts->num_will_props);
        put_str(body, opts->topic);
        put_str(body, opts->message);
    }
    if(opts->user.len > 0)
        put_str(body, opts->user);
    if(opts->pass.len > 0)
        put_str(body, opts->pass);
    send_packet(c, MQTT_CMD_CONNECT, 0, body);
}

struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url,
                                      const struct mg_mqtt_opts* opts, mg_event_handler_t fn,
                                      void* fn_data) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if(c == nullptr)
        return nullptr;
    // Allocated with mg_calloc because mqtt_handler releases it with mg_free.
    auto* state = static_cast<MqttState*>(mg_calloc(1, sizeof(MqttState)));
    // On this path the connection is still returned, already marked closing and without the MQTT
    // handler; only a failed mg_connect gives the caller null.
    if(state == nullptr) {
        c->is_closing = 1;
        return c;
    }
    state->version = 4;
    // Handler and state must be in place before the login, which records the chosen version in the
    // state.
    c->pfn = mqtt_handler;
    c->pfn_data = state;
    // Queued now; it leaves once the connection (and its TLS, if any) is up.
    mg_mqtt_login(c, opts);
    return c;
}

// Returns the packet id to match against the later PUBACK or PUBREC, or 0 for QoS 0, which has
// neither id nor acknowledgement.
uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    const uint8_t qos = opts->qos & 3;
    uint16_t id = 0;
    std::string body;
    put_str(body, opts->topic);
    if(qos > 0) {
        // A repeat must carry the id of the first attempt, so no new one is drawn from the
        // counter.
        id = opts->retransmit_id != 0 ? opts->retransmit_id : next_packet_id(c);
        put_u16(body, id);
    }
    if(conn_version(c) == 5)
        put_props(body, opts->props, opts->num_props);
    // The message has no length of its own; it runs to the end of the packet.
    body.append(opts->message.buf != nullptr ? opts->message.buf : "", opts->message.len);
    // Retain is bit 0, QoS bits 1 and 2, the duplicate mark bit 3. A retained QoS 1 message sent
    // again has 2 + 1 + 8 = 0x0b.
    uint8_t flags = static_cast<uint8_t>(qos << 1);
    if(opts->retain)
        flags |= 1;
    if(opts->retransmit_id != 0)
        flags |= 8;
    send_packet(c, MQTT_CMD_PUBLISH, flags, body);
    return id;
}

void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    std::string body;
    put_u16(body, next_packet_id(c));
    if(conn_version(c) == 5)
        put_props(body, opts->props, opts->num_props);
    put_str(body, opts->topic);
    body.push_back(static_cast<char>(opts->qos & 3));
    // SUBSCRIBE must carry the flag bits 0010. Each call subscribes to one topic filter, followed
    // by its QoS byte.
    send_packet(c, MQTT_CMD_SUBSCRIBE, 2, body);
}

void mg_mqtt_ping(struct mg_connection* c) {
    mg_mqtt_send_header(c, MQTT_CMD_PINGREQ, 0, 0);
}

void mg_mqtt_pong(struct mg_connection* c) {
    mg_mqtt_send_header(c, MQTT_CMD_PINGRESP, 0, 0);
}

// Parses one packet at the start of buf without copying: topic, data and dgram point into buf and
// are valid only as long as it is. The packet's size is dgram.len.
int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m) {
    std::memset(m, 0, sizeof(*m));
    if(len < 2)
        return MQTT_INCOMPLETE;
    uint32_t remaining = 0;
    const size_t varlen = get_varint(buf + 1, len - 1, &remaining);
    // get_varint returns 0 for two cases. With four length bytes present the field is too long and
    // can never become valid; with fewer, the rest may still arrive.
    if(varlen == 0)
        return (len - 1 >= 4) ? MQTT_MALFORMED : MQTT_INCOMPLETE;
    const size_t head = 1 + varlen;
    // The subtraction cannot wrap, as get_varint never uses more than the len - 1 bytes it was
    // given.
    if(len - head < remaining)
        return MQTT_INCOMPLETE;
    m->cmd = static_cast<uint8_t>(buf[0] >> 4);
    m->qos = static_cast<uint8_t>((buf[0] >> 1) & 3);
    m->dgram = mg_str_n(reinterpret_cast<const char*>(buf), head + remaining);
    const uint8_t* p = buf + head;
    const uint8_t* end = p + remaining;
    // Properties of MQTT 5 at p: their block length and where the block starts.
    auto read_props = [&](const uint8_t* at) -> const uint8_t* {
        uint32_t size = 0;
        const size_t n = get_varint(at, static_cast<size_t>(end - at), &size);
        // n is tested first, so the remaining space minus n cannot go below zero.
        if(n == 0 || size > static_cast<size_t>(end - at) - n)
            return nullptr;
        // Kept as an offset from the packet's first byte, which is how mg_mqtt_next_prop finds the
        // block through dgram.
        m->props_start = static_cast<size_t>(at + n - buf);
        m->props_size = size;
        return at + n + size;
    };
    switch(m->cmd) {
        case MQTT_CMD_CONNACK:
            if(end - p < 2)
                return MQTT_MALFORMED;
            // The first byte holds the session-present flag; the second is the result code, 0 for
            // accepted.
            m->ack = p[1];
            if(version == 5 && end - p > 2 && read_props(p + 2) == nullptr)
                return MQTT_MALFORMED;
            break;
        case MQTT_CMD_PUBACK:
        case MQTT_CMD_PUBREC:
        case MQTT_CMD_PUBREL:
        case MQTT_CMD_PUBCOMP:
        case MQTT_CMD_SUBACK:
        case MQTT_CMD_UNSUBACK:
            if(end - p < 2)
                return MQTT_MALFORMED;
            m->id = static_cast<uint16_t>((p[0] << 8) | p[1]);
            // In MQTT 5 the properties of SUBACK and UNSUBACK follow the id directly. The publish
            // acknowledgements have a reason code in between and may end after the id or the
            // reason, hence the size test there.
            if(m->cmd == MQTT_CMD_SUBACK || m->cmd == MQTT_CMD_UNSUBACK) {
                if(version == 5 && read_props(p + 2) == nullptr)
                    return MQTT_MALFORMED;
            } else if(version == 5 && end - p > 3 && read_props(p + 3) == nullptr) {
                return MQTT_MALFORMED;
            }
            if(end - p > 2)
                m->ack = p[2];
            break;
        case MQTT_CMD_PUBLISH: {
            // Both QoS bits set, 3, is not a valid level.
            if(m->qos > 2)
                return MQTT_MALFORMED;
            if(end - p < 2)
                return MQTT_MALFORMED;
            const size_t topic_len = static_cast<size_t>((p[0] << 8) | p[1]);
            p += 2;
            if(static_cast<size_t>(end - p) < topic_len)
                return MQTT_MALFORMED;
            m->topic = mg_str_n(reinterpret_cast<const char*>(p), topic_len);
            p += topic_len;
            // The id exists only for QoS 1 and 2; reading it for QoS 0 would eat the first two
            // bytes of what follows.
            if(m->qos > 0) {
                if(end - p < 2)
                    return MQTT_MALFORMED;
                m->id = static_cast<uint16_t>((p[0] << 8) | p[1]);
                p += 2;
            }
            if(version == 5) {
                p = read_props(p);
                if(p == nullptr)
                    return MQTT_MALFORMED;
            }
            // Whatever is left is the message, possibly empty.
            m->data = mg_str_n(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
            break;
        }
        // Packets such as PINGRESP need only the fields already set: cmd, qos and dgram.
        default:
            break;
    }
    return MQTT_OK;
}

// Call with ofs 0 first, then with each returned value until 0 comes back. A block holding one
// message expiry interval returns 5, and the call with 5 returns 0. Zero also stands for a damaged
// property, so it does not prove that the whole block was read.
size_t mg_mqtt_next_prop(struct mg_mqtt_message* msg, struct mg_mqtt_prop* prop, size_t ofs) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(msg->dgram.buf);
    if(msg->props_size == 0 || msg->props_start + msg->props_size > msg->dgram.len)
        return 0;
    const size_t start = msg->props_start;
    const size_t end = start + msg->props_size;
    size_t at = start + ofs;
    if(at >= end)
        return 0;
    std::memset(prop, 0, sizeof(*prop));
    prop->id = base[at++];
    // Moves at past the string it read, so two calls in a row yield a pair's key and then its
    // value.
    auto get_str = [&](struct mg_str* out) {
        if(end - at < 2)
            return false;
        const size_t n = static_cast<size_t>((base[at] << 8) | base[at + 1]);
        at += 2;
        if(end - at < n)
            return false;
        *out = mg_str_n(reinterpret_cast<const char*>(base + at), n);
        at += n;
        return true;
    };
    switch(prop_type(prop->id)) {
        case MQTT_PROP_TYPE_BYTE:
            if(end - at < 1)
                return 0;
            prop->iv = base[at++];
            break;
        case MQTT_PROP_TYPE_SHORT:
            if(end - at < 2)
                return 0;
            prop->iv = static_cast<uint32_t>((base[at] << 8) | base[at + 1]);
            at += 2;
            break;
        case MQTT_PROP_TYPE_INT:
            if(end - at < 4)
                return 0;
            prop->iv = (static_cast<uint32_t>(base[at]) << 24) |
                       (static_cast<uint32_t>(base[at + 1]) << 16) |
                       (static_cast<uint32_t>(base[at + 2]) << 8) | base[at + 3];
            at += 4;
            break;
        case MQTT_PROP_TYPE_VARIABLE_INT: {
            const size_t n = get_varint(base + at, end - at, &prop->iv);
            if(n == 0)
                return 0;
            at += n;
            break;
        }
        case MQTT_PROP_TYPE_STRING_PAIR:
            // The order matters: the key precedes the value on the wire, and each call continues
            // where the last one stopped.
            if(!get_str(&prop->key) || !get_str(&prop->val))
                return 0;
            break;
        case MQTT_PROP_TYPE_STRING:
        case MQTT_PROP_TYPE_BINARY_DATA:
            if(!get_str(&prop->val))
                return 0;
            break;
        default:
            return 0; // unknown id: the rest cannot be read
    }
    // Relative to the block's start, and at least 1 because the id byte was consumed, so it cannot
    // be mistaken for the end.
    return at - start;
}

} // extern "C"
