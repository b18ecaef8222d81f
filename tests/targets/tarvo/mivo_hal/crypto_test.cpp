// Sealing with the chip's hardware key through its secure AES block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mcu_saes.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_crypto.h"
#include "mivo_hal_random.h"

namespace {

class CryptoTest : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_hal_bus_init_early();
        mivo_hal_random_init();
        mivo_hal_crypto_init();
    }

    // Returns the raw sealed bytes, which are longer than the text by the fixed overhead. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    static std::vector<uint8_t> seal(const char* label, const std::string& text) {
        std::vector<uint8_t> sealed(text.size() + MIVO_HAL_CRYPTO_SEAL_OVERHEAD);
        EXPECT_TRUE(mivo_hal_crypto_seal(label, reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size(), sealed.data()));
        return sealed;
    }

    // The sealed value must be at least as long as the overhead, since the subtraction below is
    // unsigned and would wrap. The text is filled in even when opening fails, so a test can look
    // at what was left in the buffer.
    static bool open(const char* label, const std::vector<uint8_t>& sealed, std::string* text) {
        // The 0xEE filling tells bytes that the call cleared from bytes it left alone. The one
        // extra byte keeps the buffer from being empty when the text is, and is left out of the
        // result.
        std::vector<uint8_t> clear(sealed.size() - MIVO_HAL_CRYPTO_SEAL_OVERHEAD + 1, 0xEE);
        const bool opened = mivo_hal_crypto_open(label, sealed.data(), sealed.size(), clear.data());
        text->assign(reinterpret_cast<const char*>(clear.data()), clear.size() - 1);
        return opened;
    }
};

TEST_F(CryptoTest, WhatIsSealedOpensUnderItsLabelOnly) {
    const std::vector<uint8_t> sealed = seal("wifi passphrase", "secretpass1");
    const std::string clear = "secretpass1";
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin(), clear.end()), sealed.end())
        << "the text does not stand in the sealed bytes";
    std::string text;
    EXPECT_TRUE(open("wifi passphrase", sealed, &text));
    EXPECT_EQ(text, "secretpass1");
    // A different label alone is enough for refusal; the sealed bytes are the same ones that
    // opened just before.
    EXPECT_FALSE(open("mqtt session token", sealed, &text));
    // All eleven bytes must be zero. Since the buffer started as 0xEE, this shows that a refused
    // open wipes the output instead of leaving it as it was or half decrypted.
    EXPECT_EQ(text, std::string(clear.size(), '\0')) << "nothing of it comes out";
}

TEST_F(CryptoTest, EverySealHasAFreshNonce) {
    const std::vector<uint8_t> first = seal("label", "same text");
    const std::vector<uint8_t> second = seal("label", "same text");
    // The nonce stands at the front of the sealed value, so comparing that many leading bytes
    // compares the nonces alone.
    EXPECT_NE(std::memcmp(first.data(), second.data(), MIVO_HAL_CRYPTO_NONCE_SIZE), 0);
    EXPECT_NE(first, second);
}

TEST_F(CryptoTest, AnAlteredOrShortValueDoesNotOpen) {
    const std::vector<uint8_t> sealed = seal("label", "token");
    struct Case {
        const char* name;
        size_t at; // byte flipped
    };
    // The offsets follow the layout nonce, tag, text. The overhead covers the first two, so
    // overhead + 2 is the third text byte, the k of "token".
    const Case cases[] = {{"nonce", 0},
                          {"tag", MIVO_HAL_CRYPTO_NONCE_SIZE},
                          {"text", MIVO_HAL_CRYPTO_SEAL_OVERHEAD + 2}};
    std::string text;
    for(const Case& c : cases) {
        std::vector<uint8_t> altered = sealed;
        // One flipped bit is the smallest change there is. Each case starts from a fresh copy, so
        // exactly one part is wrong at a time.
        altered[c.at] ^= 0x01;
        EXPECT_FALSE(open("label", altered, &text)) << c.name;
    }
    // One byte less than the overhead cannot hold a whole nonce and tag, so the call has to refuse
    // on length before it works out a text size.
    uint8_t out[4];
    EXPECT_FALSE(
        mivo_hal_crypto_open("label", sealed.data(), MIVO_HAL_CRYPTO_SEAL_OVERHEAD - 1, out));
}

// Another chip, or a key that changed: what the old one sealed stays shut.
TEST_F(CryptoTest, AnotherChipsKeyDoesNotOpenIt) {
    const std::vector<uint8_t> sealed = seal("label", "token");
    mcu_saes_replace_key();
    std::string text;
    EXPECT_FALSE(open("label", sealed, &text));
    // Sealing and opening still work under the new key, so the refusal above comes from the
    // changed key and not from a block that stopped working.
    EXPECT_TRUE(open("label", seal("label", "token"), &text));
    EXPECT_EQ(text, "token");
}

TEST_F(CryptoTest, TheTextFormIsHexAndRefusesWhatIsNotOurs) {
    MivoString* sealed = mivo_string_alloc();
    MivoString* text = mivo_string_alloc();
    ASSERT_TRUE(mivo_hal_crypto_seal_text("label", "tok-9c1e55", sealed));
    const std::string hex = mivo_string_get_cstr(sealed);
    // The text has 10 characters, and each sealed byte, overhead included, takes two hex digits.
    EXPECT_EQ(hex.size(), 2 * (10 + MIVO_HAL_CRYPTO_SEAL_OVERHEAD));
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_TRUE(mivo_hal_crypto_open_text("label", hex.c_str(), text));
    EXPECT_STREQ(mivo_string_get_cstr(text), "tok-9c1e55");
    // In order: nothing at all, an odd number of digits, the right length with two characters that
    // are no hex digits, and a value one byte shorter than the overhead.
    const std::string refused[] = {"", hex.substr(1), "zz" + hex.substr(2),
                                   hex.substr(0, 2 * MIVO_HAL_CRYPTO_SEAL_OVERHEAD - 2)};
    for(const std::string& bad : refused) {
        EXPECT_FALSE(mivo_hal_crypto_open_text("label", bad.c_str(), text)) << bad;
        // The string still held the opened token before the first round, so an empty one shows
        // that refusal clears the earlier content.
        EXPECT_STREQ(mivo_string_get_cstr(text), "");
    }
    // A value with a zero byte inside is no text.
    const uint8_t with_zero[] = {'a', 0, 'b'};
    // The raw call takes a length and so accepts a zero byte. That gives a properly sealed value
    // whose content could not pass through a C string, which would end after the a.
    std::vector<uint8_t> bytes(sizeof(with_zero) + MIVO_HAL_CRYPTO_SEAL_OVERHEAD);
    ASSERT_TRUE(mivo_hal_crypto_seal("label", with_zero, sizeof(with_zero), bytes.data()));
    std::string zero_hex;
    // Room for two digits and the terminator; the zero padding in the format keeps each byte at
    // two digits, so 5 becomes 05.
    char digits[3];
    for(uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        zero_hex += digits;
    }
    // Label, key and tag are all right here, so only the zero byte in the content can be the
    // reason for refusal.
    EXPECT_FALSE(mivo_hal_crypto_open_text("label", zero_hex.c_str(), text));
    mivo_string_free(sealed);
    mivo_string_free(text);
}

} // namespace
