// The API key as the access settings keep it: never the key itself, only a
// salted PBKDF2-HMAC-SHA256 digest of it, compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define HTTP_API_KEY_SALT_SIZE 16U
#define HTTP_API_KEY_DIGEST_SIZE 32U
/** Iterations of a digest made now (a stored one names its own). */
#define HTTP_API_KEY_ITERATIONS 10000U

struct HttpApiKeyHash {
    bool valid;
    uint32_t iterations;
    uint8_t salt[HTTP_API_KEY_SALT_SIZE];
    uint8_t digest[HTTP_API_KEY_DIGEST_SIZE];
};

/** A digest of `key` with a fresh random salt; false when it cannot be made. */
bool http_api_key_hash_make(const char* key, HttpApiKeyHash* out);
/** Whether `token` (size bytes) is the key the digest was made of. */
bool http_api_key_hash_matches(const HttpApiKeyHash* hash, const char* token, size_t size);
/** The stored text: "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>". */
std::string http_api_key_hash_format(const HttpApiKeyHash* hash);
/** false (and `out` not valid) for a text that is not such a digest. */
bool http_api_key_hash_parse(const char* text, HttpApiKeyHash* out);
/** Equal in time that does not depend on where they differ. */
bool http_api_key_equal(const uint8_t* a, const uint8_t* b, size_t size);
