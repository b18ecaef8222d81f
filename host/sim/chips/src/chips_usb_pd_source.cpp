// USB-C source on the far end of the UCPD1 model's cable.
#include "chips_usb_pd_source.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "chips_bq25798.h"
#include "mcu_board.h"
#include "mcu_ucpd.h"

namespace {

// Control and data messages number their types separately: 1 is GoodCRC without objects and source
// capabilities with them.
constexpr uint8_t kGoodCrc = 1;
constexpr uint8_t kAccept = 3;
constexpr uint8_t kReject = 4;
constexpr uint8_t kPsRdy = 6;
constexpr uint8_t kWait = 12;
constexpr uint8_t kSoftReset = 13;
constexpr uint8_t kSourceCapabilities = 1;
constexpr uint8_t kRequest = 2;

// State of the simulated source, shared by the API, the console command and the receiver's
// callback, all under source_mutex.
struct Source {
    bool plugged = false;
    bool pd = false;
    uint8_t line = 0;
    std::vector<uint32_t> pdos;
    uint8_t revision = 2;
    ChipsUsbPdReply reply = ChipsUsbPdReplyAccept;
    uint8_t tx_id = 0;
    std::deque<uint8_t> outstanding; // ids sent, GoodCRC not yet taken
    // Stays false while the sink's receiver is off; the listening event then sends the
    // capabilities.
    bool caps_sent = false;
    bool soft_reset_pending = false;
    ChipsUsbPdContract contract{};
    std::vector<ChipsUsbPdMessage> received;
    unsigned hard_resets = 0;
    unsigned mismatches = 0;
    // Set by the first usbpd command. Until then plugging and contracts leave the charger model
    // untouched.
    bool drive_charger = false;
    bool hold_answers = false;
    std::vector<uint32_t> unanswered; // requests taken while answers are held
};

// Recursive because messages are delivered with the lock held, and an answer may come back through
// partner on the same thread before the delivery returns.
std::recursive_mutex& source_mutex() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

Source& source() {
    static auto* s = new Source;
    return *s;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// Packs a Power Delivery header: type in bits 0 to 4, revision in 6 and 7, id in 9 to 11, object
// count in 12 to 14; bits 5 and 8 mark the sender as host side and power source. Accept with id 3
// and revision field 2 gives 0x07A3.
uint16_t header(uint8_t type, uint8_t id, uint8_t count, uint8_t revision) {
    return static_cast<uint16_t>((type & 0x1F) | (1U << 5) | ((revision & 3U) << 6) | (1U << 8) |
                                 ((id & 7U) << 9) | ((count & 7U) << 12));
}

// Lays the message out low byte first, two header bytes and four per object, so one object makes
// six bytes. Objects past the seventh are dropped.
void deliver(uint16_t h, const uint32_t* objects, size_t count) {
    uint8_t bytes[MCU_UCPD_MESSAGE_MAX] = {};
    bytes[0] = static_cast<uint8_t>(h);
    bytes[1] = static_cast<uint8_t>(h >> 8);
    for(size_t i = 0; i < count && i < 7; i++)
        for(size_t b = 0; b < 4; b++)
            bytes[2 + i * 4 + b] = static_cast<uint8_t>(objects[i] >> (8 * b));
    mcu_ucpd_deliver(0, bytes, 2 + 4 * (count < 7 ? count : 7));
}

// Under the lock: a message of the source's own with the next id.
void send(Source& s, uint8_t type, const uint32_t* objects, size_t count) {
    uint8_t id = s.tx_id;
    s.tx_id = (s.tx_id + 1) % 8;
    // Recorded before delivery, because the GoodCRC may arrive while deliver is still running.
    s.outstanding.push_back(id);
    deliver(header(type, id, static_cast<uint8_t>(count), s.revision), objects, count);
}

void send_caps(Source& s) {
    if(!s.plugged || !s.pd || s.pdos.empty())
        return;
    // Nobody listens yet: sent when the sink's receiver comes on.
    if(!mcu_ucpd_rx_enabled()) {
        s.caps_sent = false;
        return;
    }
    // Set before sending, so a listening event raised during the delivery does not send the
    // capabilities a second time.
    s.caps_sent = true;
    send(s, kSourceCapabilities, s.pdos.data(), s.pdos.size());
}

void charger_usb(Source& s, bool present, uint32_t mv, uint32_t ma) {
    if(s.drive_charger)
        chips_bq25798_set_usb(present, static_cast<uint16_t>(mv), static_cast<uint16_t>(ma));
}

// Falls back to the 5 V a source supplies without a contract. The request counter is kept.
void contract_reset(Source& s) {
    s.contract.valid = false;
    s.contract.position = 0;
    s.contract.voltage_mv = 5000;
    s.contract.current_ma = 0;
    s.contract.pps = false;
}

void handle_request(Source& s, uint32_t rdo) {
    // A forced Reject or Wait is sent without looking at the request.
    if(s.reply == ChipsUsbPdReplyReject || s.reply == ChipsUsbPdReplyWait) {
        send(s, s.reply == ChipsUsbPdReplyReject ? kReject : kWait, nullptr, 0);
        return;
    }
    // The position counts from 1, so 0 is refused along with positions past the offered list.
    unsigned position = rdo >> 28;
    bool ok = position >= 1 && position <= s.pdos.size();
    uint32_t voltage = 0, current = 0;
    bool pps = false;
    if(ok) {
        uint32_t pdo = s.pdos[position - 1];
        // Fixed supply: voltage in 50 mV steps, currents in 10 mA steps. A 9 V, 3 A offer holds
        // 180 and 300; a request with 200 in its operating field asks for 2000 mA. Both the
        // operating and the maximum current must fit the offer.
        if((pdo >> 30) == 0) {
            voltage = ((pdo >> 10) & 0x3FF) * 50;
            current = ((rdo >> 10) & 0x3FF) * 10;
            uint32_t max_current = ((rdo)&0x3FF) * 10;
            ok = current <= (pdo & 0x3FF) * 10 && max_current <= (pdo & 0x3FF) * 10;
        } else if((pdo >> 28) == 0xC) {
            pps = true;
            voltage = ((rdo >> 9) & 0xFFF) * 20;
            current = (rdo & 0x7F) * 50;
            ok = voltage >= ((pdo >> 8) & 0xFF) * 100 && voltage <= ((pdo >> 17) & 0xFF) * 100 &&
                 current <= (pdo & 0x7F) * 50;
        } else {
            ok = false;
        }
    }
    // A refused request leaves an earlier contract and its voltage in force.
    if(!ok) {
        send(s, kReject, nullptr, 0);
        return;
    }
    send(s, kAccept, nullptr, 0);
    s.contract.valid = true;
    s.contract.position = static_cast<uint8_t>(position);
    s.contract.voltage_mv = voltage;
    s.contract.current_ma = current;
    s.contract.pps = pps;
    // The charger gets the new voltage between Accept and PS_RDY, since PS_RDY tells the sink that
    // the supply is ready.
    charger_usb(s, true, voltage, current);
    send(s, kPsRdy, nullptr, 0);
}

void on_message(Source& s, const uint8_t* data, size_t size) {
    if(size < 2)
        return;
    uint16_t h = static_cast<uint16_t>(data[0] | (data[1] << 8));
    ChipsUsbPdMessage m{};
    m.type = h & 0x1F;
    m.revision = (h >> 6) & 3;
    m.message_id = (h >> 9) & 7;
    m.count = (h >> 12) & 7;
    m.data = m.count > 0;
    // Bounded by the bytes received as well as the header's count; objects missing from a short
    // message stay 0.
    for(size_t i = 0; i < m.count && 2 + i * 4 + 4 <= size; i++)
        m.objects[i] = static_cast<uint32_t>(data[2 + i * 4]) |
                       (static_cast<uint32_t>(data[3 + i * 4]) << 8) |
                       (static_cast<uint32_t>(data[4 + i * 4]) << 16) |
                       (static_cast<uint32_t>(data[5 + i * 4]) << 24);
    // A GoodCRC should match the oldest id sent. A wrong one is counted but still removes that id,
    // so one mismatch does not upset the following comparisons. It is neither acknowledged nor
    // recorded.
    if(!m.data && m.type == kGoodCrc) {
        if(s.outstanding.empty() || s.outstanding.front() != m.message_id)
            s.mismatches++;
        if(!s.outstanding.empty())
            s.outstanding.pop_front();
        return;
    }
    // GoodCRC first, with the sink's id.
    uint16_t good = static_cast<uint16_t>((kGoodCrc) | (1U << 5) | ((s.revision & 3U) << 6) |
                                          (1U << 8) | ((m.message_id & 7U) << 9));
    // Uses deliver, not send: a GoodCRC repeats the received id, takes none of the source's own
    // and expects no reply.
    deliver(good, nullptr, 0);
    s.received.push_back(m);
    if(m.data && m.type == kRequest && m.count == 1) {
        // Counts requests as they arrive, also those held back or refused.
        s.contract.requests++;
        if(s.hold_answers)
            s.unanswered.push_back(m.objects[0]);
        else
            handle_request(s, m.objects[0]);
    } else if(!m.data && m.type == kAccept && s.soft_reset_pending) {
        // The sink accepted the soft reset, so negotiation starts over with the capabilities.
        s.soft_reset_pending = false;
        send_caps(s);
    }
}

void partner(McuUcpdPartnerEvent event, uint8_t ordered_set, const uint8_t* data, size_t size,
             void*) {
    Guard g(source_mutex());
    Source& s = source();
    if(!s.plugged)
        return;
    switch(event) {
        case McuUcpdPartnerMessage:
            // Messages of other ordered sets are ignored, as is everything while the source is
            // plugged as plain Type-C.
            if(ordered_set == 0 && s.pd)
                on_message(s, data, size);
            break;
        case McuUcpdPartnerHardReset:
            // Both sides start afresh: held requests are dropped, ids restart at 0 and the supply
            // returns to 5 V before the capabilities are offered again.
            s.hard_resets++;
            s.unanswered.clear();
            s.tx_id = 0;
            s.outstanding.clear();
            contract_reset(s);
            charger_usb(s, true, 5000, 0);
            send_caps(s);
            break;
        case McuUcpdPartnerListening:
            if(!s.caps_sent)
                send_caps(s);
            break;
    }
}

// Turns the advertised current into a CC level from 1 to 3; 500 mA gives 1, 1500 mA gives 2.
uint8_t level_of(uint32_t current_ma) {
    if(current_ma >= 3000)
        return 3;
    if(current_ma >= 1500)
        return 2;
    return 1;
}

void plug(Source& s, uint8_t line, uint8_t level) {
    s.plugged = true;
    s.line = line;
    s.tx_id = 0;
    s.outstanding.clear();
    s.caps_sent = false;
    s.contract = ChipsUsbPdContract{};
    // Needed after the clearing above, which does not put the voltage at 5000.
    contract_reset(s);
    charger_usb(s, true, 5000, 0);
    // Raised last, so the source state is complete when the sink sees the attachment. Just the
    // chosen line gets the level, which sets the plug's orientation.
    mcu_ucpd_set_cc_levels(line == 1 ? level : 0, line == 2 ? level : 0);
}

bool reply_text(char* reply, size_t size, bool ok, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool reply_text(char* reply, size_t size, bool ok, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reply, size, format, args);
    va_end(args);
    return ok;
}

// usbpd off | typec <mA> [line] | pd <pdo> [<pdo> ...] | hrst | softreset | state
// A pdo is "<mV>:<mA>" (fixed) or "pps:<min mV>-<max mV>:<mA>".
bool command_usbpd(const char* args, char* reply, size_t size, void*) {
    const char* usage =
        "usage: usbpd off | typec 500|1500|3000 [1|2] | pd <mV>:<mA>|pps:<mV>-<mV>:<mA> ... | "
        "hrst | softreset | state";
    char what[16] = {};
    int used = 0;
    if(std::sscanf(args, "%15s%n", what, &used) < 1)
        return reply_text(reply, size, false, "%s", usage);
    const char* rest = args + used;
    {
        Guard g(source_mutex());
        // The lock is released again before the command runs, and the flag is set even if the
        // arguments turn out wrong.
        source().drive_charger = true;
    }
    if(std::strcmp(what, "off") == 0) {
        chips_usb_pd_source_unplug();
    } else if(std::strcmp(what, "typec") == 0) {
        unsigned ma = 0, line = 1;
        if(std::sscanf(rest, "%u %u", &ma, &line) < 1 || (ma != 500 && ma != 1500 && ma != 3000) ||
           (line != 1 && line != 2))
            return reply_text(reply, size, false, "%s", usage);
        chips_usb_pd_source_plug_type_c(static_cast<uint8_t>(line), ma);
    } else if(std::strcmp(what, "pd") == 0) {
        std::vector<uint32_t> pdos;
        char item[48];
        int n = 0;
        // Takes at most seven offers, the most a message can carry; further words are not read.
        while(pdos.size() < 7 && std::sscanf(rest, "%47s%n", item, &n) == 1) {
            rest += n;
            unsigned a = 0, b = 0, c = 0;
            if(std::sscanf(item, "pps:%u-%u:%u", &a, &b, &c) == 3) {
                // pps:5000-11000:3000 stores 110 as the upper limit, 50 as the lower and 60 for
                // the current.
                pdos.push_back((3U << 30) | (((b / 100) & 0xFF) << 17) | (((a / 100) & 0xFF) << 8) |
                               ((c / 50) & 0x7F));
            } else if(std::sscanf(item, "%u:%u", &a, &b) == 2) {
                // 9000:3000 stores 180 and 300. Remainders are cut off, so 9049 mV also becomes
                // 180.
                pdos.push_back((((a / 50) & 0x3FF) << 10) | ((b / 10) & 0x3FF));
            } else {
                return reply_text(reply, size, false, "%s", usage);
            }
        }
        if(pdos.empty())
            return reply_text(reply, size, false, "%s", usage);
        chips_usb_pd_source_plug_pd(1, pdos.data(), pdos.size(), 2);
    } else if(std::strcmp(what, "hrst") == 0) {
        chips_usb_pd_source_send_hard_reset();
    } else if(std::strcmp(what, "softreset") == 0) {
        chips_usb_pd_source_send_soft_reset();
    } else if(std::strcmp(what, "state") == 0) {
        ChipsUsbPdContract c = chips_usb_pd_source_contract();
        return reply_text(reply, size, true, "contract %s position %u %u mV %u mA%s",
                          c.valid ? "yes" : "no", c.position, static_cast<unsigned>(c.voltage_mv),
                          static_cast<unsigned>(c.current_ma), c.pps ? " pps" : "");
    } else {
        return reply_text(reply, size, false, "%s", usage);
    }
    return reply_text(reply, size, true, "done");
}

} // namespace

extern "C" {

void chips_usb_pd_source_attach(void) {
    static std::once_flag once;
    std::call_once(once, [] { mcu_board_register_command("usbpd", command_usbpd, nullptr); });
    mcu_ucpd_set_partner(partner, nullptr);
}

// Back to an unplugged source with cleared logs and counters, except that charger control stays as
// chosen. The CC levels are not touched.
void chips_usb_pd_source_reset_state(void) {
    Guard g(source_mutex());
    bool drive = source().drive_charger;
    source() = Source{};
    source().drive_charger = drive;
    contract_reset(source());
}

void chips_usb_pd_source_plug_type_c(uint8_t line, uint32_t current_ma) {
    Guard g(source_mutex());
    Source& s = source();
    s.pd = false;
    s.pdos.clear();
    plug(s, line, level_of(current_ma));
}

void chips_usb_pd_source_plug_pd(uint8_t line, const uint32_t* pdos, size_t count,
                                 uint8_t revision) {
    Guard g(source_mutex());
    Source& s = source();
    s.pd = true;
    s.pdos.assign(pdos, pdos + (count < 7 ? count : 7));
    s.revision = revision;
    // Offers PD at the 3 A level. The capabilities go out later, when the receiver starts
    // listening.
    plug(s, line, 3);
}

// Sets both CC lines directly, for combinations that plug cannot produce. The contract and the
// charger stay as they were.
void chips_usb_pd_source_plug_levels(uint8_t cc1, uint8_t cc2) {
    Guard g(source_mutex());
    Source& s = source();
    s.plugged = true;
    s.pd = false;
    mcu_ucpd_set_cc_levels(cc1, cc2);
}

void chips_usb_pd_source_unplug(void) {
    Guard g(source_mutex());
    Source& s = source();
    s.plugged = false;
    s.unanswered.clear();
    contract_reset(s);
    charger_usb(s, false, 0, 0);
    mcu_ucpd_set_cc_levels(0, 0);
}

void chips_usb_pd_source_set_reply(ChipsUsbPdReply reply) {
    Guard g(source_mutex());
    source().reply = reply;
}

void chips_usb_pd_source_hold_answers(bool hold) {
    Guard g(source_mutex());
    Source& s = source();
    s.hold_answers = hold;
    if(hold)
        return;
    std::vector<uint32_t> due;
    // Taken out first, because a hard reset arriving during an answer clears unanswered and would
    // break a loop running over it.
    due.swap(s.unanswered);
    for(uint32_t rdo : due)
        handle_request(s, rdo);
}

void chips_usb_pd_source_send_capabilities(void) {
    Guard g(source_mutex());
    send_caps(source());
}

void chips_usb_pd_source_send_hard_reset(void) {
    Guard g(source_mutex());
    Source& s = source();
    s.tx_id = 0;
    s.outstanding.clear();
    contract_reset(s);
    // Ids and contract are cleared before delivery, so whatever the sink sends in response meets
    // the reset state.
    mcu_ucpd_deliver_hard_reset();
    charger_usb(s, true, 5000, 0);
    send_caps(s);
}

void chips_usb_pd_source_send_soft_reset(void) {
    Guard g(source_mutex());
    Source& s = source();
    // The soft reset itself goes out with id 0. The flag is set before sending, as the sink's
    // Accept may arrive during the call.
    s.tx_id = 0;
    s.soft_reset_pending = true;
    send(s, kSoftReset, nullptr, 0);
}

void chips_usb_pd_source_send_control(uint8_t type) {
    Guard g(source_mutex());
    send(source(), type, nullptr, 0);
}

ChipsUsbPdContract chips_usb_pd_source_contract(void) {
    Guard g(source_mutex());
    return source().contract;
}

// Copies up to max messages, oldest first, but returns the number recorded; a result above max
// means some were left out.
size_t chips_usb_pd_source_received(ChipsUsbPdMessage* messages, size_t max) {
    Guard g(source_mutex());
    const auto& r = source().received;
    for(size_t i = 0; i < r.size() && i < max; i++)
        messages[i] = r[i];
    return r.size();
}

void chips_usb_pd_source_received_clear(void) {
    Guard g(source_mutex());
    source().received.clear();
}

unsigned chips_usb_pd_source_hard_resets_received(void) {
    Guard g(source_mutex());
    return source().hard_resets;
}

unsigned chips_usb_pd_source_good_crc_mismatches(void) {
    Guard g(source_mutex());
    return source().mismatches;
}

} // extern "C"
