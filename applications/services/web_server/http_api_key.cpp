// The API key's digest: PBKDF2-HMAC-SHA256 of the TLS library, a random
// salt from the chip's generator.
#include "http_api_key_i.h"

#include "mivo_hal_random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns an API key into a salted digest, checks tokens against it, and converts the digest to and
// from its stored text. A new key goes through http_api_key_hash_make and
// http_api_key_hash_format; later http_api_key_hash_parse restores the digest and
// http_api_key_hash_matches derives one from the token with the same salt and iterations. The
// valid flag links these steps: it is set only after a complete derivation or parse, and nothing
// matches without it.
constexpr const char kScheme[] = "pbkdf2-sha256";
// Bounds the work a stored text can ask for, since every check of a token repeats that many
// iterations.
constexpr uint32_t kIterationsMax = 1000000;

bool derive(const char* token, size_t size, const uint8_t* salt, uint32_t iterations,
            uint8_t digest[HTTP_API_KEY_DIGEST_SIZE]) {
    // The casts only satisfy the datum type, which has no const form; key and salt are just read.
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(token)),
                             static_cast<unsigned>(size)};
    const gnutls_datum_t salt_datum{const_cast<unsigned char*>(salt), HTTP_API_KEY_SALT_SIZE};
    return gnutls_pbkdf2(GNUTLS_MAC_SHA256, &key, &salt_datum, iterations, digest,
                         HTTP_API_KEY_DIGEST_SIZE) == 0;
}

void append_hex(std::string* out, const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for(size_t i = 0; i < size; ++i) {
        out->push_back(kDigits[bytes[i] >> 4]);
        out->push_back(kDigits[bytes[i] & 0x0F]);
    }
}

// Lowercase digits only, as append_hex writes them. The high half comes first: "a7" stores 0xa0,
// then ORs in 7. On false, out may be partly written.
bool read_hex(const char* text, size_t digits, uint8_t* out) {
    for(size_t i = 0; i < digits; ++i) {
        const char c = text[i];
        int value;
        if(c >= '0' && c <= '9')
            value = c - '0';
        else if(c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else
            return false;
        if(i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(value << 4);
        else
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | value);
    }
    return true;
}

} // namespace

bool http_api_key_equal(const uint8_t* a, const uint8_t* b, size_t size) {
    // Gathers the differences of all bytes without an early exit; volatile keeps the compiler from
    // adding one.
    volatile uint8_t difference = 0;
    for(size_t i = 0; i < size; ++i)
        difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

bool http_api_key_hash_make(const char* key, HttpApiKeyHash* out) {
    *out = HttpApiKeyHash{};
    out->iterations = HTTP_API_KEY_ITERATIONS;
    mivo_hal_random_fill_buf(out->salt, sizeof(out->salt));
    // If the derivation fails, valid stays false and the hash matches no token.
    out->valid = derive(key, std::strlen(key), out->salt, out->iterations, out->digest);
    return out->valid;
}

bool http_api_key_hash_matches(const HttpApiKeyHash* hash, const char* token, size_t size) {
    if(!hash->valid)
        return false;
    uint8_t digest[HTTP_API_KEY_DIGEST_SIZE];
    const bool made = derive(token, size, hash->salt, hash->iterations, digest);
    // The digest is compared only if it was made; otherwise its bytes are unset.
    const bool equal = made && http_api_key_equal(digest, hash->digest, sizeof(digest));
    // A plain memset before return could be optimised away.
    gnutls_memset(digest, 0, sizeof(digest));
    return equal;
}

std::string http_api_key_hash_format(const HttpApiKeyHash* hash) {
    std::string text = std::string(kScheme) + "$" + std::to_string(hash->iterations) + "$";
    append_hex(&text, hash->salt, sizeof(hash->salt));
    text += "$";
    append_hex(&text, hash->digest, sizeof(hash->digest));
    return text;
}

bool http_api_key_hash_parse(const char* text, HttpApiKeyHash* out) {
    *out = HttpApiKeyHash{};
    const size_t scheme = sizeof(kScheme) - 1;
    if(std::strncmp(text, kScheme, scheme) != 0 || text[scheme] != '$')
        return false;
    const char* at = text + scheme + 1;
    // Rules out what strtoul would accept: spaces, signs and a leading or lone zero. An
    // overflowing number returns ULONG_MAX and fails the limit below.
    if(*at < '1' || *at > '9')
        return false;
    char* end = nullptr;
    const unsigned long iterations = std::strtoul(at, &end, 10);
    if(*end != '$' || iterations > kIterationsMax)
        return false;
    at = end + 1;
    // Filled apart from *out, so a text that breaks off halfway leaves *out cleared.
    HttpApiKeyHash parsed{};
    parsed.iterations = static_cast<uint32_t>(iterations);
    const size_t salt_digits = 2 * HTTP_API_KEY_SALT_SIZE;
    const size_t digest_digits = 2 * HTTP_API_KEY_DIGEST_SIZE;
    // The length is tested first, so the reads behind it stay inside the text: 32 salt digits, "$"
    // and 64 digest digits make 97.
    if(std::strlen(at) != salt_digits + 1 + digest_digits || at[salt_digits] != '$' ||
       !read_hex(at, salt_digits, parsed.salt) ||
       !read_hex(at + salt_digits + 1, digest_digits, parsed.digest))
        return false;
    parsed.valid = true;
    *out = parsed;
    return true;
}
