/**
 * @file tls_crypto_client.h
 * The co-processor's TLS key slots over intercom channel 7: the certificate
 * of a slot and signatures made with its key, which never leaves the
 * co-processor. One call at a time: each owns the channel while it runs.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_CRYPTO_MAX_DATA 800U
/** Ticks a call waits for the co-processor's answer. */
#define TLS_CRYPTO_ANSWER_TICKS 200U

typedef enum {
    TlsCryptoSignRequest = 0,
    TlsCryptoSignResponse = 1,
    TlsCryptoCertRequest = 2,
    TlsCryptoCertResponse = 3,
    TlsCryptoError = -1,
} TlsCryptoCmd;

typedef struct __attribute__((packed)) {
    int32_t type;
    uint32_t size;
    uint8_t slot;
    uint8_t reserved[3];
} TlsCryptoMessageHeader;

typedef struct __attribute__((packed)) {
    TlsCryptoMessageHeader header;
    uint8_t data[TLS_CRYPTO_MAX_DATA];
} TlsCryptoMessageGeneric;

/** Start-up hook; the client needs no set-up. */
void tls_crypto_client_init(void);

/** The slot's certificate (DER or PEM), allocated with one NUL byte after
 *  its length bytes on the system heap (the caller frees it with free), or
 *  NULL. */
uint8_t* tls_crypto_client_get_cert(uint8_t slot, size_t* length);

/** Has the co-processor sign data (at most 800 bytes) with the slot's key. */
bool tls_crypto_client_sign(uint8_t slot, const uint8_t* data, size_t data_length,
                            uint8_t* signature, size_t signature_size, size_t* signature_length);

/** Checks a received channel-7 message: exactly header plus its data size,
 *  at most 800 data bytes. */
bool tls_crypto_client_message_is_valid(const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif
