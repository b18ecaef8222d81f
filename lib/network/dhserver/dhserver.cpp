/**
 * @file dhserver.cpp
 * The DHCP server: DISCOVER gets an OFFER from the client's entry or the
 * first free one, REQUEST of a pool address an ACK that stores the client's
 * MAC. Every length in the request is checked against what arrived.
 */
#include "dhserver.h"

#include "lwip/udp.h"

#include <cstring>

namespace {

constexpr size_t kHeader = 236;
constexpr size_t kCookieOffset = kHeader;
// Options begin at byte 240, after the fixed header and the four cookie bytes.
constexpr size_t kOptionsOffset = kHeader + 4;
constexpr uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t kDiscover = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kRequest = 3;
constexpr uint8_t kAck = 5;
constexpr uint8_t kOptionType = 53;
constexpr uint8_t kOptionRequested = 50;

// Each byte is cast before its shift because it would otherwise promote to int, where a first byte
// of 128 or more shifted by 24 reaches the sign bit. In host order, masking and stepping through
// addresses is plain integer arithmetic.
uint32_t to_host(const uint8_t a[4]) {
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
           static_cast<uint32_t>(a[2]) << 8 | a[3];
}

// Writes the most significant byte first whatever the CPU's byte order: a lease of 3600 (0x0E10)
// becomes 0, 0, 14, 16.
void from_host(uint32_t v, uint8_t out[4]) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

bool is_zero(const uint8_t* bytes, size_t size) {
    for(size_t i = 0; i < size; ++i) {
        if(bytes[i] != 0)
            return false;
    }
    return true;
}

// The option's value and length, or null when absent or cut off.
const uint8_t* find_option(const uint8_t* message, size_t size, uint8_t code, uint8_t* length) {
    size_t at = kOptionsOffset;
    while(at < size) {
        const uint8_t option = message[at];
        if(option == 255)
            return nullptr;
        // Padding is a single byte with no length after it, so the walk moves on by one here and
        // by 2 plus the length for other options.
        if(option == 0) {
            ++at;
            continue;
        }
        // The first test makes sure the length byte was received before the second one uses it.
        // With size 250 and an option at 246, a length of 2 just fits and a length of 3 ends the
        // search.
        if(at + 1 >= size || at + 2 + message[at + 1] > size)
            return nullptr;
        if(option == code) {
            *length = message[at + 1];
            return message + at + 2;
        }
        at += 2 + message[at + 1];
    }
    return nullptr;
}

dhcp_entry_t* entry_by_mac(dhcp_config_t* config, const uint8_t* mac) {
    for(size_t i = 0; i < config->num_entry; ++i) {
        if(std::memcmp(config->entries[i].mac, mac, 6) == 0)
            return &config->entries[i];
    }
    return nullptr;
}

dhcp_entry_t* entry_by_addr(dhcp_config_t* config, const uint8_t* addr) {
    for(size_t i = 0; i < config->num_entry; ++i) {
        if(std::memcmp(config->entries[i].addr, addr, 4) == 0)
            return &config->entries[i];
    }
    return nullptr;
}

// Looks at the MAC only. A zeroed entry that dhserver_pool_fill could not fill also counts as
// free, so the caller has to check the address it gets.
dhcp_entry_t* free_entry(dhcp_config_t* config) {
    for(size_t i = 0; i < config->num_entry; ++i) {
        if(is_zero(config->entries[i].mac, 6))
            return &config->entries[i];
    }
    return nullptr;
}

size_t answer_with(dhcp_config_t* config, const uint8_t* request, size_t size, uint8_t type,
                   const dhcp_entry_t& entry, uint8_t* answer) {
    std::memset(answer, 0, DHSERVER_MESSAGE_SIZE);
    // Keeping the request's header returns the client's transaction id and hardware address, by
    // which it recognises the reply. The fields that must differ are overwritten below.
    std::memcpy(answer, request, size < kHeader ? size : kHeader);
    answer[0] = 2; // reply
    answer[8] = answer[9] = 0;
    answer[10] = answer[11] = 0;
    std::memcpy(answer + 16, entry.addr, 4);
    std::memcpy(answer + kCookieOffset, kCookie, 4);
    uint8_t* option = answer + kOptionsOffset;
    *option++ = kOptionType;
    *option++ = 1;
    *option++ = type;
    *option++ = 54;
    *option++ = 4;
    std::memcpy(option, config->server, 4);
    option += 4;
    *option++ = 51;
    *option++ = 4;
    from_host(entry.lease, option);
    option += 4;
    *option++ = 1;
    *option++ = 4;
    std::memcpy(option, config->netmask, 4);
    option += 4;
    if(!is_zero(config->router, 4)) {
        *option++ = 3;
        *option++ = 4;
        std::memcpy(option, config->router, 4);
        option += 4;
    }
    if(config->domain != nullptr && *config->domain != '\0') {
        // The limit of 64 keeps the length within its one byte and the reply within the buffer:
        // with every optional part present, the end marker is at most the 340th of 516 bytes.
        const size_t length = strnlen(config->domain, 64);
        *option++ = 15;
        *option++ = static_cast<uint8_t>(length);
        std::memcpy(option, config->domain, length);
        option += length;
    }
    if(!is_zero(config->dns, 4)) {
        *option++ = 6;
        *option++ = 4;
        std::memcpy(option, config->dns, 4);
        option += 4;
    }
    *option = 255;
    // The size is fixed; the bytes after the end marker are still zero from the memset.
    return DHSERVER_MESSAGE_SIZE;
}

// The lwIP receive callback set by dhserv_init. It owns the incoming pbuf, so it frees it right
// after the copy, ahead of every early return.
void on_request(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    auto* config = static_cast<dhcp_config_t*>(arg);
    uint8_t request[DHSERVER_MESSAGE_SIZE];
    // The count really copied becomes the request's size, so the parser stays off the
    // uninitialised rest of the buffer.
    const uint16_t size = pbuf_copy_partial(
        p, request, p->len < sizeof(request) ? p->len : static_cast<uint16_t>(sizeof(request)), 0);
    pbuf_free(p);
    uint8_t answer[DHSERVER_MESSAGE_SIZE];
    if(dhserver_process(config, request, size, answer) == 0)
        return;
    pbuf* out = pbuf_alloc(PBUF_TRANSPORT, DHSERVER_MESSAGE_SIZE, PBUF_POOL);
    if(out == nullptr)
        return;
    pbuf_take(out, answer, DHSERVER_MESSAGE_SIZE);
    // The client may not have an address yet, so the reply is broadcast to the port the request
    // came from. Sending does not take over the pbuf, which is why it is freed afterwards.
    udp_sendto(pcb, out, IP_ADDR_BROADCAST, port);
    pbuf_free(out);
}

} // namespace

extern "C" {

size_t dhserver_pool_fill(dhcp_entry_t* entries, size_t count, const uint8_t server[4],
                          const uint8_t netmask[4], uint32_t lease) {
    const uint32_t own = to_host(server);
    const uint32_t mask = to_host(netmask);
    const uint32_t network = own & mask;
    const uint32_t broadcast = network | ~mask;
    // The last byte counts on from the device's own and wraps round within
    // its block of 256; the device, the subnet's network and broadcast
    // addresses and anything outside the subnet are skipped.
    const uint32_t block = own & 0xFFFFFF00U;
    size_t filled = 0;
    // At most 255 steps, as the 256th would be the device again. For a device at .14 with a
    // netmask ending in 240, step 1 is the broadcast address .15, steps 2 to 241 leave the subnet,
    // step 242 wraps to the network address .0 and step 243 gives .1.
    for(uint32_t step = 1; step < 256 && filled < count; ++step) {
        const uint32_t next = block | ((own + step) & 0xFFU);
        if(next == own || next == network || next == broadcast || (next & mask) != network)
            continue;
        // A cleared MAC marks the entry free, so filling a pool again forgets its clients.
        std::memset(entries[filled].mac, 0, 6);
        from_host(next, entries[filled].addr);
        entries[filled].lease = lease;
        ++filled;
    }
    // Entries left over get a zero address, which dhserver_process refuses to hand out.
    for(size_t i = filled; i < count; ++i)
        entries[i] = dhcp_entry_t{};
    return filled;
}

size_t dhserver_process(dhcp_config_t* config, const uint8_t* request, size_t size,
                        uint8_t answer[DHSERVER_MESSAGE_SIZE]) {
    // Past this test at least 240 bytes are present, so the fixed fields, such as the MAC at byte
    // 28, are read without further checks.
    if(size < kOptionsOffset || std::memcmp(request + kCookieOffset, kCookie, 4) != 0)
        return 0;
    uint8_t length = 0;
    const uint8_t* type = find_option(request, size, kOptionType, &length);
    if(type == nullptr || length != 1)
        return 0;
    const uint8_t* mac = request + 28;
    if(*type == kDiscover) {
        dhcp_entry_t* entry = entry_by_mac(config, mac);
        // An offer reserves nothing: two new clients that ask before either sends its REQUEST are
        // offered the same entry, and the first REQUEST takes it.
        if(entry == nullptr)
            entry = free_entry(config);
        if(entry == nullptr || is_zero(entry->addr, 4))
            return 0;
        return answer_with(config, request, size, kOffer, *entry, answer);
    }
    if(*type == kRequest) {
        const uint8_t* wanted = find_option(request, size, kOptionRequested, &length);
        if(wanted == nullptr || length != 4)
            return 0;
        dhcp_entry_t* held = entry_by_mac(config, mac);
        // The client's old entry is released before the wanted one is tested. Otherwise a client
        // asking again for its own address would find it taken by itself and get no answer.
        if(held != nullptr)
            std::memset(held->mac, 0, 6);
        dhcp_entry_t* entry = entry_by_addr(config, wanted);
        // Silence is the only refusal: an address outside the pool, an unfilled entry or one held
        // by another client gets no reply.
        if(entry == nullptr || is_zero(entry->addr, 4) || !is_zero(entry->mac, 6))
            return 0;
        std::memcpy(entry->mac, mac, 6);
        return answer_with(config, request, size, kAck, *entry, answer);
    }
    return 0;
}

// The config is passed to the callback by pointer, so it and its entries must stay valid for as
// long as the server runs.
err_t dhserv_init(dhcp_config_t* config) {
    udp_pcb* pcb = udp_new();
    if(pcb == nullptr)
        return ERR_MEM;
    udp_bind_netif(pcb, config->netif);
    if(udp_bind(pcb, IP4_ADDR_ANY, config->port) != ERR_OK) {
        udp_remove(pcb);
        return ERR_USE;
    }
    udp_recv(pcb, on_request, config);
    return ERR_OK;
}

} // extern "C"
