// SNTP client: one NTPv4 client-mode request, the transmit time of the
// answer as milliseconds since the Unix epoch.
#include "mg_internal.h"

#include <cstring>

namespace {

constexpr uint64_t kEpochDelta = 2208988800ULL; // 1900 to 1970, seconds
constexpr size_t kPacket = 48;
constexpr size_t kOriginate = 24;
constexpr size_t kTransmit = 40;

void sntp_cb(struct mg_connection* c, int ev, void* ev_data) {
    if(ev == MG_EV_CONNECT) {
        mg_sntp_request(c);
    } else if(ev == MG_EV_READ) {
        int64_t ms = mg_sntp_parse(c->recv.buf, c->recv.len);
        // An answer to our request echoes its transmit time as its
        // originate time; one that does not is no answer of this server's
        // (a sender forging its address).
        if(ms >= 0 &&
           std::memcmp(c->recv.buf + kOriginate, c->sntp_transmit, sizeof(c->sntp_transmit)) != 0)
            ms = -1;
        c->recv.len = 0;
        if(ms < 0) {
            mg_error(c, "%s", "invalid SNTP reply");
            return;
        }
        mg_call(c, MG_EV_SNTP_TIME, &ms);
    }
    (void)ev_data;
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

extern "C" {

int64_t mg_sntp_parse(const unsigned char* buf, size_t len) {
    if(len < kPacket)
        return -1;
    const int mode = buf[0] & 7;
    const int version = (buf[0] >> 3) & 7;
    const int leap = buf[0] >> 6;
    const int stratum = buf[1];
    // A server answer (mode 4) from a synchronised server (stratum 1-15).
    if(mode != 4 || version < 1 || version > 4 || leap == 3 || stratum == 0 || stratum > 15)
        return -1;
    const uint64_t seconds = be32(buf + 40);
    const uint64_t fraction = be32(buf + 44);
    if(seconds < kEpochDelta)
        return -1;
    const uint64_t ms = (seconds - kEpochDelta) * 1000 + ((fraction * 1000) >> 32);
    return static_cast<int64_t>(ms);
}

void mg_sntp_request(struct mg_connection* c) {
    unsigned char packet[kPacket];
    std::memset(packet, 0, sizeof(packet));
    packet[0] = (4 << 3) | 3; // version 4, client
    // The transmit time is echoed by the server; random bits suffice, and
    // they are what an answer must carry back.
    mg_random(packet + kTransmit, 8);
    std::memcpy(c->sntp_transmit, packet + kTransmit, sizeof(c->sntp_transmit));
    mg_send(c, packet, sizeof(packet));
}

struct mg_connection* mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                      void* fn_data) {
    struct mg_connection* c =
        mg_connect(mgr, url == nullptr ? "udp://pool.ntp.org:123" : url, fn, fn_data);
    if(c == nullptr)
        return nullptr;
    c->pfn = sntp_cb;
    if(!c->is_connecting && c->sock >= 0 && !c->is_closing)
        mg_sntp_request(c);
    return c;
}

} // extern "C"
