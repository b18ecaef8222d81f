// The Wi-Fi service's pure parts: which request each state admits, the
// state table, the channel-1 payloads and the settings file's text.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "mivo_core_test.h"
#include "wifi_i.h"

#include "core/record.h"
#include "core/state.h"

namespace {

// The table is indexed by the enum values themselves, so its rows and columns must keep the enums'
// order. For example, Disconnect is row 3 and Connected is column 2, which gives Ok. Scan and
// Connect pass only when Disconnected, while Disconnect and BackendInfo pass when Connected or
// Reconnecting.
TEST(WifiAdmission, EveryRequestInEveryState) {
    constexpr WifiStatus Ok = WifiStatusOk;
    constexpr WifiStatus Err = WifiStatusError;
    constexpr WifiStatus Scan = WifiStatusScanNotPossible;
    constexpr WifiStatus Conn = WifiStatusAlreadyConnected;
    constexpr WifiStatus Disc = WifiStatusAlreadyDisconnected;
    // Rows: Init, Scan, Connect, Disconnect, BackendInfo. Columns: Unknown,
    // Disconnected, Connected, Connecting, Disconnecting, Reconnecting.
    const WifiStatus expected[WifiRequestTypeMax][WifiStateMax] = {
        {Ok, Err, Err, Err, Err, Err},      {Scan, Ok, Scan, Scan, Scan, Scan},
        {Conn, Ok, Conn, Conn, Conn, Conn}, {Disc, Disc, Ok, Disc, Disc, Ok},
        {Err, Err, Ok, Err, Err, Ok},
    };
    for(uint8_t request = 0; request < WifiRequestTypeMax; ++request) {
        for(uint8_t state = 0; state < WifiStateMax; ++state) {
            EXPECT_EQ(wifi_request_admission(request, state), expected[request][state])
                << "request " << int(request) << " in state " << int(state);
        }
    }
    // Disconnected admits both Scan and Connect, so the error here comes from the request value,
    // one past the last valid one, and not from the state.
    EXPECT_EQ(wifi_request_admission(WifiRequestTypeMax, WifiStateDisconnected), WifiStatusError);
}

// Tries all 36 pairs of the six states against the ten listed, so the other 26 must be refused,
// among them staying in the same state. A new state or transition has to be added to the list as
// well.
TEST(WifiTransitions, TheTableAndNothingElse) {
    // Unknown can be left but not entered again, and Connected is left only through Disconnecting
    // or Reconnecting, not straight to Disconnected.
    const std::vector<std::pair<WifiState, WifiState>> allowed = {
        {WifiStateUnknown, WifiStateDisconnected},
        {WifiStateDisconnected, WifiStateConnecting},
        {WifiStateConnecting, WifiStateConnected},
        {WifiStateConnecting, WifiStateDisconnected},
        {WifiStateConnected, WifiStateDisconnecting},
        {WifiStateConnected, WifiStateReconnecting},
        {WifiStateDisconnecting, WifiStateDisconnected},
        {WifiStateReconnecting, WifiStateDisconnected},
        {WifiStateReconnecting, WifiStateConnected},
        {WifiStateReconnecting, WifiStateDisconnecting},
    };
    for(uint8_t from = 0; from < WifiStateMax; ++from) {
        for(uint8_t to = 0; to < WifiStateMax; ++to) {
            bool listed = false;
            for(const auto& [a, b] : allowed)
                listed = listed || (a == from && b == to);
            // Equality checks both directions: a listed pair that is refused fails just as an
            // unlisted one that is allowed.
            EXPECT_EQ(wifi_state_transition_allowed(from, to), listed)
                << int(from) << " -> " << int(to);
        }
    }
}

// The clients' gate (time sync, update check): a record that holds only the
// state, as the services' tests stand it in.
class WifiIsConnected : public mivo_test::CoreTest {};

// wifi_is_connected takes no argument, so the test publishes its own Wifi as the record and
// changes the state inside it. Reconnecting must count as not connected, although Disconnect is
// still admitted there.
TEST_F(WifiIsConnected, OnlyTheConnectedStateCounts) {
    Wifi wifi{};
    // The state is created before the record is, so whoever opens the record finds it in place.
    wifi.state = mivo_state_alloc(sizeof(WifiInfo));
    mivo_record_create(RECORD_WIFI, &wifi);
    for(uint8_t state = 0; state < WifiStateMax; ++state) {
        WifiInfo info{};
        info.state = state;
        mivo_state_set(wifi.state, &info);
        EXPECT_EQ(wifi_is_connected(), state == WifiStateConnected) << "state " << int(state);
    }
    // The record points to a local variable and its state, so it is withdrawn before the state is
    // freed and the variable goes out of scope.
    EXPECT_TRUE(mivo_record_destroy(RECORD_WIFI));
    mivo_state_free(wifi.state);
}

// Takes one WifiInfo through a whole life: first connection, loss and return of the link, then
// disconnection. The steps depend on each other, since each must be an allowed transition from the
// state before and the later checks look at what earlier steps left.
TEST(WifiTransitions, EffectsOnTheInfo) {
    WifiCredentials credentials{};
    std::memset(credentials.ssid, 'n', sizeof(credentials.ssid)); // no terminator
    credentials.security_mode = WifiSecurityModeWpa2;
    WifiIpConfig config{};
    config.mgmt = WifiIpManagementDynamic;
    config.ip4.address[0] = 192;

    WifiInfo info{};
    // A value that entering Disconnected has to replace with -99, so the check below cannot pass
    // on what was there before.
    info.rssi = 7;
    // The zeroed info starts as Unknown, the first state, from which Disconnected is the only way
    // on.
    wifi_info_transition(&info, WifiStateDisconnected, nullptr, nullptr);
    EXPECT_EQ(info.rssi, -99);
    EXPECT_EQ(info.state, WifiStateDisconnected);
    wifi_info_transition(&info, WifiStateConnecting, nullptr, nullptr);
    wifi_info_transition(&info, WifiStateConnected, &credentials, &config);
    // The source fills all WIFI_SSID_SIZE bytes, so the copy must give up the last one for its
    // terminator; otherwise this string would run on into the next bytes.
    EXPECT_EQ(std::string(info.ssid), std::string(WIFI_SSID_SIZE - 1, 'n'));
    EXPECT_EQ(info.security_mode, WifiSecurityModeWpa2);
    EXPECT_EQ(info.ip_config.ip4.address[0], 192);
    // Set by hand, because the transition gets only credentials and an address configuration,
    // neither of which is used here to give a channel.
    info.channel = 11;
    wifi_info_transition(&info, WifiStateReconnecting, nullptr, nullptr);
    EXPECT_EQ(info.channel, 11); // kept while reconnecting
    config.ip4.address[0] = 10;
    // Without credentials the network's identity stays as it was: the address changes from 192 to
    // 10 in its first byte, while the security mode is still the one from the first connection.
    wifi_info_transition(&info, WifiStateConnected, nullptr, &config);
    EXPECT_EQ(info.ip_config.ip4.address[0], 10);
    EXPECT_EQ(info.security_mode, WifiSecurityModeWpa2);
    // Connected cannot go straight to Disconnected, so the way leads through Disconnecting.
    wifi_info_transition(&info, WifiStateDisconnecting, nullptr, nullptr);
    wifi_info_transition(&info, WifiStateDisconnected, nullptr, nullptr);
    // Disconnected wipes what the connection left: the name is empty, the channel falls from 11 to
    // 0 and the signal is back at -99.
    EXPECT_EQ(info.ssid[0], '\0');
    EXPECT_EQ(info.channel, 0);
    EXPECT_EQ(info.rssi, -99);
}

// EXPECT_DEATH runs the statement in a child process and matches the message against its error
// output, so the halt does not end the test program. The message names the state being left; a
// state outside the enum gets a message of its own.
TEST(WifiTransitionsDeathTest, AnInvalidTransitionHaltsWithItsMessage) {
    const struct {
        WifiState from;
        WifiState to;
        const char* message;
    } cases[] = {
        {WifiStateUnknown, WifiStateConnected, "Invalid transition from WifiStateUnknown"},
        {WifiStateDisconnected, WifiStateConnected,
         "Invalid transition from WifiStateDisconnected"},
        {WifiStateConnected, WifiStateConnecting, "Invalid transition from WifiStateConnected"},
        {WifiStateConnecting, WifiStateReconnecting, "Invalid transition from WifiStateConnecting"},
        {WifiStateDisconnecting, WifiStateConnected,
         "Invalid transition from WifiStateDisconnecting"},
        {WifiStateReconnecting, WifiStateConnecting,
         "Invalid transition from WifiStateReconnecting"},
        {WifiStateMax, WifiStateDisconnected, "Invalid WifiState value"},
    };
    for(const auto& c : cases) {
        WifiInfo info{};
        info.state = c.from;
        EXPECT_DEATH(wifi_info_transition(&info, c.to, nullptr, nullptr), c.message);
    }
}

// One scan copy: the count the response claims, the most the caller wants, and the number of
// results expected. The last is the smallest of the first two and WIFI_SCAN_MAX, which is 28.
struct ScanCase {
    uint8_t response_count;
    uint8_t max_count;
    uint8_t copied;
};

class WifiScanCopy : public ::testing::TestWithParam<ScanCase> {};

TEST_P(WifiScanCopy, CopiesNoMoreThanAskedSentOrHeld) {
    uint8_t response[WIFI_RESPONSE_SIZE] = {};
    // Results start at byte 4 of the response and lie sizeof(WifiScanResult) apart, with the name
    // first. Each name gets its own first letter, 'A' for result 0 and 'B' for result 1, so a
    // wrong offset or stride shows.
    for(size_t i = 0; i < WIFI_SCAN_MAX; ++i)
        response[4 + i * sizeof(WifiScanResult)] = static_cast<uint8_t>('A' + i);
    response[WIFI_SCAN_COUNT_OFFSET] = GetParam().response_count;
    // The four spare entries keep results[copied] inside the array even when all 28 are copied, so
    // the check for stray writes can look at entry 28.
    WifiScanResult results[WIFI_SCAN_MAX + 4];
    // 0xEE is none of the letters written above, the highest of which is 'A' + 27, or 0x5C, so an
    // entry that still holds it was not touched.
    std::memset(results, 0xEE, sizeof(results));
    const uint8_t copied = wifi_scan_copy(response, results, GetParam().max_count);
    EXPECT_EQ(copied, GetParam().copied);
    for(uint8_t i = 0; i < copied; ++i)
        EXPECT_EQ(results[i].ssid[0], 'A' + i);
    // Nothing written past what was copied.
    EXPECT_EQ(static_cast<uint8_t>(results[copied].ssid[0]), 0xEE);
}

// In turn: the caller's limit decides, the response's count decides, both exceed what the response
// holds, a large count meets a small limit, the count is one over the capacity, and nothing was
// found. In the last case entry 0 itself must stay untouched.
INSTANTIATE_TEST_SUITE_P(Counts, WifiScanCopy,
                         ::testing::Values(ScanCase{28, 5, 5}, ScanCase{3, 28, 3},
                                           ScanCase{255, 255, 28}, ScanCase{255, 5, 5},
                                           ScanCase{29, 30, 28}, ScanCase{0, 28, 0}));

// A connect request is the type in byte 0, then the name and the passphrase in fixed-size fields,
// then one byte for the security mode. The offsets below are summed from those field sizes.
TEST(WifiPayloads, RequestCarriesTheCredentialsOnlyForConnect) {
    WifiCredentials credentials{};
    std::strcpy(credentials.ssid, "Home");
    std::strcpy(credentials.passphrase, "secret");
    credentials.security_mode = WifiSecurityModeWpa3;
    uint8_t request[WIFI_REQUEST_SIZE];
    // The filler is the letter 'Z', so a name copied without its terminator would read back as
    // "HomeZ..." and fail.
    std::memset(request, 0x5A, sizeof(request));
    wifi_request_build(request, WifiRequestTypeConnect, &credentials);
    EXPECT_EQ(request[0], WifiRequestTypeConnect);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request + 1)), "Home");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(request + 1 + WIFI_SSID_SIZE)), "secret");
    EXPECT_EQ(request[1 + WIFI_SSID_SIZE + WIFI_PASSPHRASE_SIZE], WifiSecurityModeWpa3);
    // Filled again, or the bytes left by the connect request would hide whether the scan request
    // wrote anything past its type.
    std::memset(request, 0x5A, sizeof(request));
    // The credentials are passed here too, to show that the request type and not the pointer
    // decides whether they are written.
    wifi_request_build(request, WifiRequestTypeScan, &credentials);
    EXPECT_EQ(request[0], WifiRequestTypeScan);
    for(size_t i = 1; i < sizeof(request); ++i)
        ASSERT_EQ(request[i], 0x5A) << i;
}

// In this response byte 4 is the link state, where 2 means reconnecting, and bytes 5 to 10 are the
// BSSID. The signal takes bytes 12 to 15 and the channel bytes 16 and 17.
TEST(WifiPayloads, LinkReport) {
    uint8_t response[WIFI_RESPONSE_SIZE] = {4, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 0};
    const int32_t rssi = -61;
    const uint16_t channel = 13;
    // memcpy places the numbers in the machine's own byte order, and with no demand on the
    // alignment of the byte array.
    std::memcpy(response + 12, &rssi, 4);
    std::memcpy(response + 16, &channel, 2);
    const WifiBackendInfo info = wifi_backend_info_parse(response);
    EXPECT_EQ(info.state, WifiBackendStateReconnecting);
    EXPECT_EQ(info.bssid[0], 1);
    EXPECT_EQ(info.bssid[5], 6);
    EXPECT_EQ(info.rssi, -61);
    EXPECT_EQ(info.channel, 13);
}

// A settings text and what parsing should make of it. A clear passphrase lands in the settings
// themselves, a sealed one in the separate WifiStoredPassphrase, still sealed. For a text that is
// refused, the last two fields are not looked at.
struct SettingsCase {
    // Becomes part of the test's name through the lambda at the end of the list, so it must be
    // unique and hold only letters, digits and underscores.
    const char* name;
    const char* text;
    bool valid;
    const char* clear = "";       // the passphrase the settings get (one from before)
    const char* sealed = nullptr; // what comes out sealed, when it is
};

class WifiSettingsParse : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(WifiSettingsParse, AcceptsOnlyWhatTheFileMayHold) {
    WifiSettings settings;
    // Both outputs start as filler, so a refused text passes only if the parser itself resets the
    // settings to zero and clears the sealed flag.
    std::memset(&settings, 0x77, sizeof(settings));
    WifiStoredPassphrase stored;
    std::memset(&stored, 0x77, sizeof(stored));
    const char* text = GetParam().text;
    // The length is passed apart from the text; the "empty" case makes it 0.
    EXPECT_EQ(wifi_settings_parse(text, std::strlen(text), &settings, &stored), GetParam().valid);
    if(!GetParam().valid) {
        const WifiSettings defaults{};
        EXPECT_EQ(std::memcmp(&settings, &defaults, sizeof(settings)), 0);
        EXPECT_FALSE(stored.is_sealed);
        return;
    }
    // When a sealed value is found this expects an empty string, so the filler must be cleared
    // there as well.
    EXPECT_STREQ(settings.credentials.passphrase, GetParam().clear);
    EXPECT_EQ(stored.is_sealed, GetParam().sealed != nullptr);
    if(GetParam().sealed != nullptr)
        EXPECT_STREQ(stored.sealed, GetParam().sealed);
}

// Most refused texts differ from an accepted one in a single point, so that point must be the
// reason. With WPA2 a missing passphrase is refused, on an open network it is not. When both forms
// are present, the sealed one wins and the clear one is dropped. A sealed value that is too long
// is refused rather than cut, and so is an address with 256 in it, which does not fit a byte.
INSTANTIATE_TEST_SUITE_P(
    Files, WifiSettingsParse,
    ::testing::Values(
        SettingsCase{"dhcp",
                     R"({"version":0,"credentials":{"ssid":"Home","psk":"pw","security":"wpa2"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     true, "pw"},
        SettingsCase{"capitals",
                     R"({"version":0,"credentials":{"ssid":"Home","psk":"pw","security":"WPA2"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     true, "pw"},
        SettingsCase{"sealed",
                     R"({"version":0,"credentials":{"ssid":"Home","psk_sealed":"c0ffee",)"
                     R"("security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})",
                     true, "", "c0ffee"},
        SettingsCase{"sealed_before_clear",
                     R"({"version":0,"credentials":{"ssid":"Home","psk_sealed":"c0ffee",)"
                     R"("psk":"pw","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})",
                     true, "", "c0ffee"},
        SettingsCase{"sealed_longer_than_any_passphrase",
                     R"({"version":0,"credentials":{"ssid":"Home","psk_sealed":")"
                     "0000000000000000000000000000000000000000000000000000000000000000000000"
                     "0000000000000000000000000000000000000000000000000000000000000000000000"
                     "000000000000000000000000000000000000000000000000"
                     R"(","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})",
                     false},
        SettingsCase{"open_without_psk",
                     R"({"version":0,"credentials":{"ssid":"Cafe","security":"open"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     true},
        SettingsCase{"version_1",
                     R"({"version":1,"credentials":{"ssid":"Home","psk":"pw","security":"wpa2"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     false},
        SettingsCase{"psk_missing",
                     R"({"version":0,"credentials":{"ssid":"Home","security":"wpa2"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     false},
        SettingsCase{
            "address_256",
            R"({"version":0,"credentials":{"ssid":"C","security":"open"},"ip":{"type":"v4",)"
            R"("mgmt":"static","settings":{"address":"256.1.1.1","netmask":"255.0.0.0",)"
            R"("gateway":"1.1.1.1"}}})",
            false},
        SettingsCase{
            "static_ok",
            R"({"version":0,"credentials":{"ssid":"C","security":"open"},"ip":{"type":"v4",)"
            R"("mgmt":"static","settings":{"address":"10.1.1.2","netmask":"255.0.0.0",)"
            R"("gateway":"10.1.1.1"}}})",
            true},
        SettingsCase{"unknown_security",
                     R"({"version":0,"credentials":{"ssid":"C","security":"wpa4"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     false},
        SettingsCase{"unknown_mgmt",
                     R"({"version":0,"credentials":{"ssid":"C","security":"open"},)"
                     R"("ip":{"type":"v4","mgmt":"auto"}})",
                     false},
        SettingsCase{"ssid_not_text",
                     R"({"version":0,"credentials":{"ssid":5,"security":"open"},)"
                     R"("ip":{"type":"v4","mgmt":"dhcp"}})",
                     false},
        SettingsCase{"not_json", "{version", false}, SettingsCase{"empty", "", false}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// Formats settings, checks the text, then parses it again and compares. The passphrase is the one
// part that does not return as it went in: the formatter gets the sealed form as a separate
// argument and must write that alone.
TEST(WifiSettingsFormat, WritesTheKeysInOrderAndReadsBack) {
    WifiSettings settings{};
    std::strcpy(settings.credentials.ssid, "Home");
    std::strcpy(settings.credentials.passphrase, "secret");
    settings.credentials.security_mode = WifiSecurityModeWpaWpa2Mixed;
    settings.ip_config.mgmt = WifiIpManagementStatic;
    const uint8_t address[4] = {192, 168, 7, 9};
    std::memcpy(settings.ip_config.ip4.address, address, 4);
    std::memset(settings.ip_config.ip4.mask, 255, 3);
    char* text = wifi_settings_format(&settings, "c0ffee");
    ASSERT_NE(text, nullptr);
    // A copy of its own, so the text can be searched as a string; the original still has to be
    // released with cJSON_free.
    const std::string s = text;
    EXPECT_LT(s.find("\"version\""), s.find("\"credentials\""));
    EXPECT_LT(s.find("\"ssid\""), s.find("\"psk_sealed\""));
    EXPECT_LT(s.find("\"psk_sealed\""), s.find("\"c0ffee\""));
    EXPECT_LT(s.find("\"c0ffee\""), s.find("\"security\""));
    // With its quotes the pattern cannot match "psk_sealed", which has to be there.
    EXPECT_EQ(s.find("\"psk\""), std::string::npos) << "no clear passphrase";
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    EXPECT_NE(s.find("\"wpa_wpa2_mixed\""), std::string::npos);
    EXPECT_NE(s.find("\"192.168.7.9\""), std::string::npos);
    EXPECT_NE(s.find('\n'), std::string::npos); // formatted
    WifiSettings read;
    WifiStoredPassphrase stored;
    ASSERT_TRUE(wifi_settings_parse(text, s.size(), &read, &stored));
    // Parsing fills no clear passphrase when it finds a sealed one, so the expected credentials
    // are the originals with that field zeroed. The memcmp also covers the bytes after each
    // terminator, which therefore have to be zero on both sides.
    WifiCredentials expected = settings.credentials;
    std::memset(expected.passphrase, 0, sizeof(expected.passphrase)); // it comes back sealed
    EXPECT_EQ(std::memcmp(&read.credentials, &expected, sizeof(read.credentials)), 0);
    EXPECT_TRUE(stored.is_sealed);
    EXPECT_STREQ(stored.sealed, "c0ffee");
    EXPECT_EQ(std::memcmp(&read.ip_config, &settings.ip_config, sizeof(read.ip_config)), 0);
    cJSON_free(text);

    // The mode keeps its zero value, the open network. It is given both a clear and a sealed
    // passphrase, and neither may reach the text.
    WifiSettings open{};
    std::strcpy(open.credentials.ssid, "Cafe");
    std::strcpy(open.credentials.passphrase, "ignored");
    open.ip_config.mgmt = WifiIpManagementDynamic;
    text = wifi_settings_format(&open, "c0ffee");
    // Without quotes the search rules out the clear and the sealed key at once.
    EXPECT_EQ(std::string(text).find("psk"), std::string::npos);
    // The "settings" object holds the static address, so it must be absent when the address is
    // assigned dynamically.
    EXPECT_EQ(std::string(text).find("settings"), std::string::npos);
    cJSON_free(text);
}

} // namespace
