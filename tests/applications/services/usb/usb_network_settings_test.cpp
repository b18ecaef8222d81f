// The USB network's settings file: what each key takes and what keeps the
// default.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "usb_network_settings.h"

namespace {

struct SettingsCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    // False only when the text is not a JSON object. A bad value inside a valid object still
    // counts as parsed and just leaves that key at its default.
    bool parsed;
    std::string hostname;
    std::string ip;
    std::string netmask;
};

// Prints the four parts as decimal numbers, so a mismatch reads as an address.
std::string dotted(const UsbNetworkIp& ip) {
    return std::to_string(ip.a) + "." + std::to_string(ip.b) + "." + std::to_string(ip.c) + "." +
           std::to_string(ip.d);
}

class UsbNetworkSettingsParse : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(UsbNetworkSettingsParse, TakesValidValuesAndKeepsDefaults) {
    const SettingsCase& c = GetParam();
    UsbNetworkSettings settings;
    // Fills the struct with a value no case expects, so a field the parser leaves alone shows up,
    // an address part as 51 for example. Defaults must therefore be written by the parser itself,
    // even when it returns false.
    std::memset(&settings, 0x33, sizeof(settings));
    EXPECT_EQ(usb_network_settings_parse(c.text.data(), c.text.size(), &settings), c.parsed);
    EXPECT_EQ(std::string(settings.hostname), c.hostname);
    EXPECT_EQ(dotted(settings.address.ip), c.ip);
    EXPECT_EQ(dotted(settings.address.netmask), c.netmask);
    // No case sets a gateway, so it must come out as zeros each time.
    EXPECT_EQ(dotted(settings.address.gateway), "0.0.0.0");
}

// The longest hostname accepted. With one more character the whole name is refused and the default
// stays, rather than being cut to 63.
const std::string k63(63, 'a');

INSTANTIATE_TEST_SUITE_P(
    Files, UsbNetworkSettingsParse,
    ::testing::Values(
        SettingsCase{"empty_object", "{}", true, "orlume", "10.0.4.20", "255.255.255.0"},
        SettingsCase{"all", R"({"hostname":"desk-1","ip":"192.168.7.1","netmask":"255.255.0.0"})",
                     true, "desk-1", "192.168.7.1", "255.255.0.0"},
        SettingsCase{"netmask_256", R"({"netmask":"255.255.255.256"})", true, "orlume", "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"ip_not_text", R"({"ip":5})", true, "orlume", "10.0.4.20", "255.255.255.0"},
        SettingsCase{"ip_trailing", R"({"ip":"10.0.4.9x"})", true, "orlume", "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"hostname_63", "{\"hostname\":\"" + k63 + "\"}", true, k63, "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"hostname_64", "{\"hostname\":\"" + k63 + "b\"}", true, "orlume", "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"hostname_invalid", R"({"hostname":"my desk"})", true, "orlume", "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"hostname_empty", R"({"hostname":""})", true, "orlume", "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"hostname_dash", R"({"hostname":"-desk"})", true, "orlume", "10.0.4.20",
                     "255.255.255.0"},
        SettingsCase{"not_json", "{hostname", false, "orlume", "10.0.4.20", "255.255.255.0"},
        SettingsCase{"array", "[1]", false, "orlume", "10.0.4.20", "255.255.255.0"}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

} // namespace
