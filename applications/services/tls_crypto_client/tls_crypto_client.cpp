/**
 * @file tls_crypto_client.cpp
 * One request on channel 7 and its answer, for the length of one call.
 */
#include "tls_crypto_client.h"

#include "intercom/intercom.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/message_queue.h"
#include "core/record.h"

#include <cstdlib>
#include <cstring>

// Turns each certificate or signature call into one request to the co-processor and waits for its
// answer. A call builds a short-lived client, whose receive callback passes checked messages
// through a one-place queue back to the waiting caller. The answer is then matched against the
// request, copied out and the client torn down, on success and failure alike. No state outlives a
// call, but the channel's callback is shared, so calls must not overlap.
#define TAG "TlsCryptoClient"

namespace {

// Packed, so 4 + 4 + 1 + 3 = 12 bytes; a full message is 12 + 800 = 812.
constexpr size_t kHeader = sizeof(TlsCryptoMessageHeader);

struct TlsCryptoClient {
    Intercom* intercom;
    TlsCryptoMessageGeneric msg;
    MivoMessageQueue* response_queue;
};

void tls_crypto_rx(const uint8_t* data, size_t size, void* context) {
    auto* client = static_cast<TlsCryptoClient*>(context);
    // Must come before the copy: it caps size at 812 bytes, exactly what msg holds.
    if(!tls_crypto_client_message_is_valid(data, size)) {
        MIVO_LOG_W(TAG, "Dropped malformed message of %zu bytes", size);
        return;
    }
    TlsCryptoMessageGeneric msg{};
    std::memcpy(&msg, data, size);
    // One answer is awaited; a second one is dropped.
    mivo_message_queue_put(client->response_queue, &msg, 0);
}

TlsCryptoClient* tls_crypto_client_alloc(void) {
    auto* client = mivo_new<TlsCryptoClient>();
    client->intercom = mivo::record_open(records::intercom);
    client->response_queue = mivo_message_queue_alloc(1, sizeof(TlsCryptoMessageGeneric));
    // Registered last, because an answer may be delivered from here on and needs the queue.
    intercom_set_rx_callback(client->intercom, IntercomChannelTlsCrypto, tls_crypto_rx, client);
    return client;
}

void tls_crypto_client_free(TlsCryptoClient* client) {
    // Detached first, so that new messages are no longer directed at the queue and client freed
    // below.
    intercom_set_rx_callback(client->intercom, IntercomChannelTlsCrypto, nullptr, nullptr);
    mivo_record_close(RECORD_INTERCOM);
    mivo_message_queue_free(client->response_queue);
    mivo_delete(client);
}

// Sends the request in client->msg and waits for the answer into *answer.
bool tls_crypto_exchange(TlsCryptoClient* client, TlsCryptoMessageGeneric* answer) {
    // Only the used bytes travel: 12 for a certificate request, 12 + 130 = 142 to sign 130 bytes.
    const size_t size = kHeader + client->msg.header.size;
    // A send that falls short halts, while a missing answer or an error answer below only fails
    // the call.
    if(intercom_tx(client->intercom, IntercomChannelTlsCrypto,
                   reinterpret_cast<const uint8_t*>(&client->msg), size, MivoWaitForever) != size)
        mivo_crash("Failed to send data");
    if(mivo_message_queue_get(client->response_queue, answer, TLS_CRYPTO_ANSWER_TICKS) !=
       MivoStatusOk) {
        MIVO_LOG_E(TAG, "No answer from 917");
        return false;
    }
    if(answer->header.type == TlsCryptoError) {
        MIVO_LOG_E(TAG, "917 returned error");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

void tls_crypto_client_init(void) {}

bool tls_crypto_client_message_is_valid(const uint8_t* data, size_t size) {
    if(data == nullptr || size < kHeader)
        return false;
    TlsCryptoMessageHeader header;
    std::memcpy(&header, data, kHeader);
    // Both tests matter: 900 data bytes in a 912-byte message agree with their header but would
    // overrun the 812-byte struct, and a header that says 100 in a 50-byte message claims data
    // that did not come.
    return header.size <= TLS_CRYPTO_MAX_DATA && size == kHeader + header.size;
}

uint8_t* tls_crypto_client_get_cert(uint8_t slot, size_t* length) {
    mivo_check(length != nullptr);
    TlsCryptoClient* client = tls_crypto_client_alloc();
    client->msg.header = TlsCryptoMessageHeader{TlsCryptoCertRequest, 0, slot, {0, 0, 0}};
    TlsCryptoMessageGeneric answer{};
    uint8_t* cert = nullptr;
    if(tls_crypto_exchange(client, &answer)) {
        // A wrong type, another slot or an empty answer ends the call with NULL; there is no
        // second wait. The length is written on success only.
        if(answer.header.type != TlsCryptoCertResponse || answer.header.slot != slot ||
           answer.header.size == 0) {
            MIVO_LOG_E(TAG, "Unexpected answer: type %d slot %u",
                       static_cast<int>(answer.header.type),
                       static_cast<unsigned>(answer.header.slot));
        } else {
            MIVO_LOG_D(TAG, "TlsCryptoCertResponse len:%u",
                       static_cast<unsigned>(answer.header.size));
            // PEM is parsed as text: it ends with a NUL.
            cert = static_cast<uint8_t*>(std::malloc(answer.header.size + 1));
            std::memcpy(cert, answer.data, answer.header.size);
            cert[answer.header.size] = 0;
            *length = answer.header.size;
        }
    }
    tls_crypto_client_free(client);
    return cert;
}

bool tls_crypto_client_sign(uint8_t slot, const uint8_t* data, size_t data_length,
                            uint8_t* signature, size_t signature_size, size_t* signature_length) {
    mivo_check(data != nullptr && signature != nullptr);
    // The request's data field holds 800 bytes, so a longer input halts here rather than being
    // cut.
    mivo_check(data_length <= TLS_CRYPTO_MAX_DATA);
    TlsCryptoClient* client = tls_crypto_client_alloc();
    client->msg.header = TlsCryptoMessageHeader{
        TlsCryptoSignRequest, static_cast<uint32_t>(data_length), slot, {0, 0, 0}};
    std::memcpy(client->msg.data, data, data_length);
    TlsCryptoMessageGeneric answer{};
    bool ok = false;
    if(tls_crypto_exchange(client, &answer)) {
        // An answer larger than the caller's buffer is refused, not truncated: 71 bytes for a
        // 64-byte buffer give false and leave signature untouched.
        if(answer.header.type != TlsCryptoSignResponse || answer.header.slot != slot ||
           answer.header.size == 0 || answer.header.size > signature_size) {
            MIVO_LOG_E(TAG, "Unexpected answer: type %d slot %u size %u",
                       static_cast<int>(answer.header.type),
                       static_cast<unsigned>(answer.header.slot),
                       static_cast<unsigned>(answer.header.size));
        } else {
            MIVO_LOG_D(TAG, "TlsCryptoSignResponse len:%u",
                       static_cast<unsigned>(answer.header.size));
            std::memcpy(signature, answer.data, answer.header.size);
            // The length is optional, unlike data and signature, which are checked above.
            if(signature_length != nullptr)
                *signature_length = answer.header.size;
            ok = true;
        }
    }
    tls_crypto_client_free(client);
    return ok;
}

} // extern "C"
