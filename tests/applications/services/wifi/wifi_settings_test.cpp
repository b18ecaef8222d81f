// The Wi-Fi settings file over a real storage service on a host folder:
// the passphrase is kept sealed with the chip's key, one in clear from an
// older firmware is sealed on load, and one that does not open counts as no
// network.
#include "wifi_i.h"

#include "mcu_saes.h"
#include "mivo_core_test.h"
#include "mivo_hal_crypto.h"
#include "mivo_hal_random.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

using storage_test::run_as;

namespace {

// SetUp turns this device path into a host path with host_path; read_file and write_file take it
// as it stands.
constexpr const char* kFile = "/ext/apps_data/wifi/settings.json";
// The clear-passphrase test spells the same word out in its hand-written JSON, so the two must
// change together.
constexpr const char* kSecret = "secretpass1";

// Tests call save and load, which run the real functions as "wifi", and look at the stored text
// through file(). The services are started once for the suite; only the settings file is removed
// between tests.
class WifiSettingsFile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
        run_as("wifi", [] {
            mivo_hal_random_init();
            mivo_hal_crypto_init();
            return 0;
        });
    }

    // remove() does not fail when there is no file, so the first test needs no special case.
    void SetUp() override {
        std::filesystem::remove(storage_test::host_path(kFile));
    }

    static WifiSettings home() {
        WifiSettings settings{};
        std::strcpy(settings.credentials.ssid, "Home");
        std::strcpy(settings.credentials.passphrase, kSecret);
        settings.credentials.security_mode = WifiSecurityModeWpa2;
        settings.ip_config.mgmt = WifiIpManagementDynamic;
        return settings;
    }

    // The result crosses run_as as an int, and only 1 counts as success.
    static bool save(const WifiSettings& settings) {
        return run_as("wifi", [&] { return wifi_settings_save(&settings) ? 1 : 0; }) == 1;
    }

    static bool load(WifiSettings* settings) {
        return run_as("wifi", [&] { return wifi_settings_load(settings) ? 1 : 0; }) == 1;
    }

    static std::string file() {
        return storage_test::read_file(kFile);
    }
};

TEST_F(WifiSettingsFile, ThePassphraseIsStoredSealedAndOpensAgain) {
    ASSERT_TRUE(save(home()));
    const std::string first = file();
    EXPECT_EQ(first.find(kSecret), std::string::npos) << first;
    // The quotes in the pattern matter: without them the search would also hit the "psk_sealed"
    // key.
    EXPECT_EQ(first.find("\"psk\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"psk_sealed\""), std::string::npos) << first;
    WifiSettings read;
    ASSERT_TRUE(load(&read));
    EXPECT_STREQ(read.credentials.passphrase, kSecret);
    EXPECT_STREQ(read.credentials.ssid, "Home");
    // Every write seals with a nonce of its own.
    ASSERT_TRUE(save(home()));
    EXPECT_NE(file(), first);
}

TEST_F(WifiSettingsFile, AClearPassphraseFromBeforeIsSealedOnLoad) {
    // The capture has to exist before load, which writes the line looked for below.
    mivo_test::LogCapture log;
    storage_test::write_file(kFile, R"({"version":0,"credentials":{"ssid":"Home",)"
                                    R"("psk":"secretpass1","security":"wpa2"},)"
                                    R"("ip":{"type":"v4","mgmt":"dhcp"}})");
    WifiSettings read;
    ASSERT_TRUE(load(&read));
    EXPECT_STREQ(read.credentials.passphrase, kSecret);
    EXPECT_NE(log.text().find("Stored passphrase sealed"), std::string::npos) << log.text();
    const std::string now = file();
    EXPECT_EQ(now.find(kSecret), std::string::npos) << now;
    EXPECT_NE(now.find("\"psk_sealed\""), std::string::npos) << now;
    // The second load reads the text the first one wrote back, which shows that the migrated value
    // can be opened again.
    WifiSettings again;
    ASSERT_TRUE(load(&again));
    EXPECT_STREQ(again.credentials.passphrase, kSecret);
}

// Another device's card, a key that changed, a value someone altered: no
// network, a log line, no halt.
TEST_F(WifiSettingsFile, APassphraseThatDoesNotOpenCountsAsNoNetwork) {
    // Each spoil runs between a good save and the load under test. It is a plain function pointer,
    // so the lambdas capture nothing and reach the file through the static file().
    struct Case {
        const char* name;
        void (*spoil)();
    };
    const Case cases[] = {
        {"another chip's key", [] { mcu_saes_replace_key(); }},
        {"altered",
         [] {
             std::string text = file();
             const size_t at = text.find("\"psk_sealed\"");
             // The search starts after the colon, so it finds the quote that opens the value and
             // not the one that closes the key. Adding 30 lands on the value's 30th character.
             const size_t digit = text.find('"', text.find(':', at) + 1) + 30;
             // A '0' becomes '1' and anything else becomes '0', so the text always changes yet
             // stays hexadecimal: the failure has to come from opening it, not from decoding it.
             text[digit] = text[digit] == '0' ? '1' : '0';
             storage_test::write_file(kFile, text);
         }},
        {"not hexadecimal",
         [] {
             std::string text = file();
             const size_t at = text.find("\"psk_sealed\"");
             // One past the opening quote is the value's first character.
             const size_t digit = text.find('"', text.find(':', at) + 1) + 1;
             text[digit] = 'z';
             storage_test::write_file(kFile, text);
         }},
    };
    for(const Case& c : cases) {
        // A fresh save for each case seals with the key now in place, so the key replaced by the
        // first case does not spoil the later ones.
        ASSERT_TRUE(save(home())) << c.name;
        c.spoil();
        mivo_test::LogCapture log;
        WifiSettings read;
        // The filler makes any byte that a failed load leaves untouched show up in the memcmp with
        // zeroed settings.
        std::memset(&read, 0x55, sizeof(read));
        EXPECT_FALSE(load(&read)) << c.name;
        const WifiSettings none{};
        EXPECT_EQ(std::memcmp(&read, &none, sizeof(read)), 0) << c.name;
        EXPECT_NE(log.text().find("Stored passphrase cannot be opened"), std::string::npos)
            << c.name << ": " << log.text();
    }
}

TEST_F(WifiSettingsFile, AnOpenNetworkStoresNoPassphrase) {
    WifiSettings cafe{};
    std::strcpy(cafe.credentials.ssid, "Cafe");
    ASSERT_TRUE(save(cafe));
    // Searched without quotes, so that both "psk" and "psk_sealed" are ruled out.
    EXPECT_EQ(file().find("psk"), std::string::npos) << file();
    WifiSettings read;
    ASSERT_TRUE(load(&read));
    EXPECT_STREQ(read.credentials.ssid, "Cafe");
}

} // namespace
