// The DHCP server's pool and message handling, on crafted requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dhserver/dhserver.h"

namespace {

// One row of the pool test: the server's address and mask, how many of three entries should be
// filled, and their addresses in order. The addresses list needs at least filled elements, because
// the test indexes it up to that count.
struct PoolCase {
    const char* name;
    uint8_t server[4];
    uint8_t netmask[4];
    size_t filled;
    std::vector<std::string> addresses;
};

std::string text(const uint8_t a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

class DhserverPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(DhserverPool, StaysInsideTheSubnet) {
    const PoolCase& c = GetParam();
    dhcp_entry_t entries[3];
    std::memset(entries, 0x55, sizeof(entries));
    EXPECT_EQ(dhserver_pool_fill(entries, 3, c.server, c.netmask, 86400), c.filled);
    // All three entries are looked at, also those beyond the filled count, because the fill must
    // clear what it cannot use.
    for(size_t i = 0; i < 3; ++i) {
        if(i < c.filled) {
            EXPECT_EQ(text(entries[i].addr), c.addresses[i]);
            EXPECT_EQ(entries[i].lease, 86400U);
        } else {
            EXPECT_EQ(text(entries[i].addr), "0.0.0.0"); // never handed out
        }
        // The length 6 is given for both strings because the bytes are zero; without it the text
        // would end at the first one.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(entries[i].mac), 6), std::string(6, '\0'));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DhserverPool,
    ::testing::Values(PoolCase{"default",
                               {10, 0, 4, 20},
                               {255, 255, 255, 0},
                               3,
                               {"10.0.4.21", "10.0.4.22", "10.0.4.23"}},
                      PoolCase{"settings",
                               {192, 168, 7, 1},
                               {255, 255, 255, 0},
                               3,
                               {"192.168.7.2", "192.168.7.3", "192.168.7.4"}},
                      // Past the broadcast address the last byte wraps round to .1.
                      PoolCase{"near_broadcast",
                               {10, 0, 4, 252},
                               {255, 255, 255, 0},
                               3,
                               {"10.0.4.253", "10.0.4.254", "10.0.4.1"}},
                      PoolCase{"last_host",
                               {10, 0, 4, 254},
                               {255, 255, 255, 0},
                               3,
                               {"10.0.4.1", "10.0.4.2", "10.0.4.3"}},
                      PoolCase{"broadcast_itself",
                               {10, 0, 4, 255},
                               {255, 255, 255, 0},
                               3,
                               {"10.0.4.1", "10.0.4.2", "10.0.4.3"}},
                      PoolCase{
                          "small_subnet", {10, 0, 4, 1}, {255, 255, 255, 252}, 1, {"10.0.4.2"}},
                      // Wrapping stays within the subnet: .126 of 10.0.4.0/25 skips .127
                      // (its broadcast) and .128 to .255.
                      PoolCase{"top_of_a_small_subnet",
                               {10, 0, 4, 126},
                               {255, 255, 255, 128},
                               3,
                               {"10.0.4.1", "10.0.4.2", "10.0.4.3"}},
                      // In a /16 the last byte 0 and 255 are hosts like any other.
                      PoolCase{"wide_subnet",
                               {10, 0, 4, 254},
                               {255, 255, 0, 0},
                               3,
                               {"10.0.4.255", "10.0.4.0", "10.0.4.1"}},
                      PoolCase{"network_itself",
                               {10, 0, 4, 0},
                               {255, 255, 255, 0},
                               3,
                               {"10.0.4.1", "10.0.4.2", "10.0.4.3"}}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

class DhserverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint8_t server[4] = {10, 0, 4, 20};
        const uint8_t netmask[4] = {255, 255, 255, 0};
        dhserver_pool_fill(entries_, 3, server, netmask, 86400);
        config_.netif = nullptr;
        std::memcpy(config_.server, server, 4);
        std::memcpy(config_.netmask, netmask, 4);
        config_.port = 67;
        config_.domain = "usb";
        config_.num_entry = 3;
        config_.entries = entries_;
    }

    // A client message: the header, the cookie and the given options.
    static std::vector<uint8_t> message(uint8_t mac_last, std::vector<uint8_t> options) {
        // The 236 bytes of the fixed header plus 4 for the cookie; options begin at offset 240.
        // Whatever is not set below stays zero.
        std::vector<uint8_t> m(240, 0);
        // A request from a client on Ethernet with a hardware address of 6 bytes, followed by the
        // first byte of the transaction id.
        m[0] = 1;
        m[1] = 1;
        m[2] = 6;
        m[4] = 0xAB;
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, mac_last};
        // Offset 28 is the client's hardware address. Clients differ in its last byte alone, so
        // mac_last is what tells them apart.
        std::memcpy(m.data() + 28, mac, 6);
        const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
        std::memcpy(m.data() + 236, cookie, 4);
        m.insert(m.end(), options.begin(), options.end());
        return m;
    }

    static std::vector<uint8_t> discover(uint8_t mac_last) {
        // Options are code, length, value: 53 is the message type, here 1 for a discover, and 255
        // ends the list.
        return message(mac_last, {53, 1, 1, 255});
    }

    static std::vector<uint8_t> request(uint8_t mac_last, uint8_t last_byte) {
        // Type 3 is a request, and option 50 names the wanted address with its 4 bytes, of which
        // the caller picks the last.
        return message(mac_last, {53, 1, 3, 50, 4, 10, 0, 4, last_byte, 255});
    }

    // The address given, or "" for no answer.
    std::string answer(const std::vector<uint8_t>& m, uint8_t* type = nullptr) {
        uint8_t out[DHSERVER_MESSAGE_SIZE];
        // No reply is a length of 0. In that case type is left untouched, so a caller must not
        // read it after an empty answer.
        if(dhserver_process(&config_, m.data(), m.size(), out) == 0)
            return "";
        // 2 marks a reply. The message type has to be the first option, since its value is then
        // found at 242 = 240 + code + length.
        EXPECT_EQ(out[0], 2);
        EXPECT_EQ(out[240], 53);
        if(type != nullptr)
            *type = out[242];
        // Offset 16 holds the address meant for the client.
        return text(out + 16);
    }

    // Declared in the fixture because config_ keeps a pointer to it, so it has to live as long as
    // the configuration.
    dhcp_entry_t entries_[3];
    dhcp_config_t config_{};
};

TEST_F(DhserverTest, ThreeClientsGetThePoolAndAFourthNothing) {
    uint8_t type = 0;
    // Each client takes its lease before the next one asks, so the test does not depend on whether
    // an offer alone reserves an entry. Client 1 gets .21, client 2 .22 and client 3 .23; type 2
    // is the offer and 5 the acknowledgement.
    for(uint8_t client = 1; client <= 3; ++client) {
        const std::string offered = answer(discover(client), &type);
        EXPECT_EQ(type, 2);
        EXPECT_EQ(offered, "10.0.4." + std::to_string(20 + client));
        EXPECT_EQ(answer(request(client, static_cast<uint8_t>(20 + client)), &type), offered);
        EXPECT_EQ(type, 5);
    }
    // Entries .21 to .23 are all leased by now, and the server stays silent instead of taking one
    // back.
    EXPECT_EQ(answer(discover(4)), "");
    // A known client is offered its own entry again.
    EXPECT_EQ(answer(discover(2)), "10.0.4.22");
}

TEST_F(DhserverTest, RequestsOutsideThePoolOrOfAnotherClientGetNoAnswer) {
    // Accepted without a discover before it. The lines that follow build on this lease, so their
    // order matters.
    EXPECT_EQ(answer(request(1, 21)), "10.0.4.21");
    EXPECT_EQ(answer(request(2, 21)), "");              // held by client 1
    EXPECT_EQ(answer(request(2, 99)), "");              // not in the pool
    EXPECT_EQ(answer(message(2, {53, 1, 3, 255})), ""); // no requested address
    // Option 50 with a length of 3 is one byte short of an address; the 255 after it ends the list
    // and is not the missing byte.
    EXPECT_EQ(answer(message(2, {53, 1, 3, 50, 3, 10, 0, 4, 255})), "");
    // Moving to another address frees the first.
    EXPECT_EQ(answer(request(1, 22)), "10.0.4.22");
    EXPECT_EQ(answer(request(2, 21)), "10.0.4.21");
}

TEST_F(DhserverTest, OptionLengthsAreCheckedAgainstTheMessage) {
    // Each row makes the walk run out of bytes or find a wrong length. In the second, option 12
    // claims 200 bytes where 2 are left; in the last, option 61 claims 7 where 4 are left. A walk
    // that trusted these lengths would read past the message.
    const std::vector<std::vector<uint8_t>> broken = {
        {},                    // no options at all
        {12, 200, 'x', 'y'},   // a length past the end
        {12},                  // a code without a length
        {0, 0, 53},            // type without its length
        {53, 2, 1},            // type cut off
        {53, 0, 255},          // type of the wrong length
        {61, 7, 1, 2, 3, 255}, // a client id past the end, then garbage
    };
    for(const auto& options : broken) {
        auto m = message(1, options);
        // The printed number is the size of the row's option list, which helps to find the row
        // that failed.
        EXPECT_EQ(answer(m), "") << options.size();
    }
    // The options walk skips what it does not know and finds the type later.
    EXPECT_EQ(answer(message(1, {0, 12, 3, 'a', 'b', 'c', 53, 1, 1, 255})), "10.0.4.21");
    // Short messages and a missing cookie.
    auto m = discover(1);
    // Byte 236 is the first of the cookie; the rest of the message stays a valid discover, so the
    // cookie alone causes the refusal.
    m[236] = 0;
    EXPECT_EQ(answer(m), "");
    // 100 bytes do not even hold the fixed header, so the length has to be checked before the
    // cookie is read.
    EXPECT_EQ(answer(std::vector<uint8_t>(100, 0)), "");
}

TEST_F(DhserverTest, TheOfferCarriesTheServerTheLeaseTheMaskAndTheDomain) {
    uint8_t out[DHSERVER_MESSAGE_SIZE];
    const auto m = discover(1);
    // The reply has the full fixed size whatever its options take up. ASSERT stops here on
    // failure, since out would otherwise be compared unfilled.
    ASSERT_EQ(dhserver_process(&config_, m.data(), m.size(), out), DHSERVER_MESSAGE_SIZE);
    const std::vector<uint8_t> expected = {53,  1,   2, 54, 4,  10,  0,   4,   20,
                                           51,  4,   0, 1,  81, 128, 1,   4,   255,
                                           255, 255, 0, 15, 3,  'u', 's', 'b', 255};
    EXPECT_EQ(std::vector<uint8_t>(out + 240, out + 240 + expected.size()), expected);
    EXPECT_EQ(out[4], 0xAB); // the client's transaction id
}

} // namespace
