/**
 * @file mqtt_session.cpp
 * The session file: client id, and the link's session id, token, e-mail and
 * user id. A card that is missing or failing is reported, never a halt: the
 * client then runs unlinked with an id of its own for this run.
 *
 * The token is a credential: it is kept sealed ("token_sealed") with the
 * chip's hardware key, which no software reads, so neither a copied card
 * nor the device's public identity opens it. A token from before (clear
 * "token", or "token_enc" sealed under a key made from the unique id) is
 * read once and sealed anew.
 */
#include "mqtt_client_i.h"

#include "mivo_hal_crypto.h"
#include "mivo_hal_random.h"
#include "mivo_hal_version.h"
#include "mongoose.h"
#include "storage/storage.h"
#include "toolbox/json_config.h"
#include "toolbox/load_limit.h"

#include "core/log.h"
#include "core/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Keeps the client id and the account link in a JSON file and loads them into the client object.
// Once the file is open, loading marks the client as linked only if it finds a token and a session
// id that can stand in a topic; otherwise the link's ids and token entries are dropped from memory
// and file. Storing writes only the file and leaves the client object as it is. Tokens in older
// forms are converted while loading. The reader for the CA bundle shares only the storage service
// with the rest.
#define TAG "MqttClient"

namespace {

constexpr const char* kClearTokenKey = "token";
constexpr const char* kUidSealedTokenKey = "token_enc";
constexpr const char* kSealedTokenKey = "token_sealed";
// Sealing and opening must pass the same label, so both take it from here.
constexpr const char* kSealLabel = "mqtt session token";

// The key of "token_enc" as an older firmware made it: from the unique id,
// which the device tells everyone. Used only to read such a file once.
constexpr size_t kUidKeySize = 32;
// The decoded bytes are laid out as nonce (12), tag (16), then the encrypted token, which makes 28
// bytes before any token text.
constexpr size_t kUidNonceSize = 12;
constexpr size_t kUidTagSize = 16;
constexpr const char kUidKeyLabel[] = "orlume session token v1";

int hex_value(char c) {
    if(c >= '0' && c <= '9')
        return c - '0';
    // Only lower-case digits are accepted: 'b' gives 11, while 'B' gives -1 and makes the whole
    // text fail.
    if(c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes the hexadecimal text, derives the key again from the unique id, and decrypts. A 5-byte
// token is stored as 12 + 16 + 5 = 33 bytes, so 66 digits. The output is emptied first and stays
// empty on every failure.
bool open_uid_sealed_token(const char* sealed, MivoString* out) {
    mivo_string_reset(out);
    const size_t digits = std::strlen(sealed);
    // An odd digit count cannot form whole bytes, and the minimum length keeps the subtraction for
    // the token length below from wrapping around.
    if(digits % 2 != 0 || digits / 2 < kUidNonceSize + kUidTagSize)
        return false;
    std::vector<uint8_t> bytes(digits / 2);
    for(size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(sealed[2 * i]);
        const int low = hex_value(sealed[2 * i + 1]);
        if(high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    MivoString* uid = mivo_string_alloc();
    mivo_hal_version_get_uid_str(uid);
    uint8_t key[kUidKeySize];
    // The unique id is the HMAC key and the label is the message. Both go in without their final
    // NUL, and the 32-byte SHA-256 result is used whole as the AES key.
    mg_hmac_sha256(key, reinterpret_cast<uint8_t*>(const_cast<char*>(mivo_string_get_cstr(uid))),
                   mivo_string_size(uid),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(kUidKeyLabel)),
                   sizeof(kUidKeyLabel) - 1);
    mivo_string_free(uid);
    const size_t length = bytes.size() - kUidNonceSize - kUidTagSize;
    // The extra zero byte ends the decrypted text, so it can be read as a C string.
    std::vector<char> token(length + 1, '\0');
    const int rc =
        mg_aes_gcm_decrypt(reinterpret_cast<unsigned char*>(token.data()),
                           bytes.data() + kUidNonceSize + kUidTagSize, length, key, kUidKeySize,
                           bytes.data(), kUidNonceSize, bytes.data() + kUidNonceSize, kUidTagSize);
    std::memset(key, 0, sizeof(key));
    // A NUL inside the token would cut the text short, so the string length must equal the
    // decrypted length.
    const bool opened = rc == 0 && std::strlen(token.data()) == length;
    if(opened)
        mivo_string_set_str(out, token.data());
    std::memset(token.data(), 0, token.size());
    return opened;
}

void generate_client_id(MivoString* out) {
    uint8_t random[8];
    mivo_hal_random_fill_buf(random, sizeof(random));
    uint32_t high = 0;
    uint32_t low = 0;
    std::memcpy(&high, random, 4);
    std::memcpy(&low, random + 4, 4);
    char text[32];
    // Each half is padded to 8 digits, so the id always has 7 + 16 = 23 characters and fits the
    // buffer. The halves are read in the processor's byte order: on a little-endian one, bytes 01
    // 02 03 04 print as 04030201.
    std::snprintf(text, sizeof(text), "orlume-%08lx%08lx", static_cast<unsigned long>(high),
                  static_cast<unsigned long>(low));
    mivo_string_set_str(out, text);
}

} // namespace

bool mqtt_session_seal_token(const char* token, MivoString* out) {
    return mivo_hal_crypto_seal_text(kSealLabel, token, out);
}

bool mqtt_session_open_token(const char* sealed, MivoString* out) {
    return mivo_hal_crypto_open_text(kSealLabel, sealed, out);
}

bool mqtt_session_id_is_valid(const char* session_id) {
    // Null and empty are ruled out before the search reads the string. For example "ab-cd" passes
    // and "ab/cd" does not.
    return session_id != nullptr && session_id[0] != '\0' &&
           std::strpbrk(session_id, "+#/") == nullptr;
}

void mqtt_session_forget(MqttClient* client) {
    client->is_linked = false;
    // An existing client id is kept, so forgetting the link does not by itself change who the
    // client is to the broker.
    if(mivo_string_empty(client->client_id))
        generate_client_id(client->client_id);
    mivo_string_reset(client->session_id);
    mivo_string_reset(client->link_token);
}

namespace {

/** Seals a token read from an older file into the open file, the old
 *  entries going; the token stays in the client either way. */
void reseal_token(JsonConfig* config, MqttClient* client) {
    MivoString* sealed = mivo_string_alloc();
    // The old entries are deleted only once a sealed one has been written. If sealing fails they
    // remain, and a later load can try again.
    if(mqtt_session_seal_token(mivo_string_get_cstr(client->link_token), sealed)) {
        json_config_write_str(config, kSealedTokenKey, mivo_string_get_cstr(sealed));
        json_config_delete(config, kClearTokenKey);
        json_config_delete(config, kUidSealedTokenKey);
        MIVO_LOG_I(TAG, "Session token sealed");
    } else {
        MIVO_LOG_E(TAG, "Session token cannot be sealed");
    }
    mivo_string_free(sealed);
}

/** Reads the token from the open file into the client, sealing one from
 *  before; a token that does not open is no token. */
void load_token(JsonConfig* config, MqttClient* client) {
    mivo_string_reset(client->link_token);
    MivoString* stored = mivo_string_alloc();
    // The newest form is looked for first and the first entry found decides. A sealed token that
    // does not open is not replaced by an older entry in the same file.
    if(json_config_read_str(config, kSealedTokenKey, stored, nullptr) == JsonConfigStatusOk) {
        if(!mqtt_session_open_token(mivo_string_get_cstr(stored), client->link_token))
            MIVO_LOG_E(TAG, "Session token cannot be opened");
    } else if(json_config_read_str(config, kUidSealedTokenKey, stored, nullptr) ==
              JsonConfigStatusOk) {
        if(open_uid_sealed_token(mivo_string_get_cstr(stored), client->link_token))
            reseal_token(config, client);
        else
            MIVO_LOG_E(TAG, "Session token cannot be opened");
    } else if(json_config_read_str(config, kClearTokenKey, stored, nullptr) == JsonConfigStatusOk &&
              !mivo_string_empty(stored)) {
        // The token is placed in the client before resealing, because reseal_token takes it from
        // there.
        mivo_string_set(client->link_token, stored);
        reseal_token(config, client);
    }
    mivo_string_free(stored);
}

} // namespace

bool mqtt_session_load(MqttClient* client) {
    client->is_linked = false;
    JsonConfig* config = json_config_alloc();
    // Only this status stops the load; with any other, entries that are missing are dealt with one
    // by one below.
    if(json_config_open(config, client->config.session_path) == JsonConfigStatusError) {
        MIVO_LOG_E(TAG, "Session file open error");
        json_config_free(config);
        mqtt_session_forget(client);
        return false;
    }
    // Cleared only after the file has opened, so the failure path above can still keep the id the
    // client already had.
    mivo_string_reset(client->client_id);
    json_config_read_str(config, "client_id", client->client_id, nullptr);
    if(mivo_string_empty(client->client_id)) {
        generate_client_id(client->client_id);
        // Written back so that the next start finds the same id instead of making another.
        json_config_write_str(config, "client_id", mivo_string_get_cstr(client->client_id));
    }
    load_token(config, client);
    // A session id without a token, or a token without a session id, is no link. Both must be
    // there before the topic check is made.
    if(json_config_read_str(config, "session_id", client->session_id, nullptr) ==
           JsonConfigStatusOk &&
       !mivo_string_empty(client->session_id) && !mivo_string_empty(client->link_token)) {
        if(mqtt_session_id_is_valid(mivo_string_get_cstr(client->session_id)))
            client->is_linked = true;
        else
            MIVO_LOG_E(TAG, "Stored session id refused: not a topic level");
    }
    // Half a link is never kept: what remains of it goes from memory and from the file, while the
    // client id stays in both.
    if(!client->is_linked) {
        mivo_string_reset(client->session_id);
        mivo_string_reset(client->link_token);
        json_config_delete(config, "session_id");
        json_config_delete(config, kClearTokenKey);
        json_config_delete(config, kUidSealedTokenKey);
        json_config_delete(config, kSealedTokenKey);
        MIVO_LOG_W(TAG, "Session data reset");
    }
    // Closing the file object reports whether the changes were saved. A false result from here
    // leaves the ids and the linked flag as loaded above.
    if(json_config_free(config) != JsonConfigStatusOk) {
        MIVO_LOG_E(TAG, "Session file write error");
        return false;
    }
    return true;
}

bool mqtt_session_store(MqttClient* client, const char* session_id, const char* token,
                        const char* email, const char* user_id) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, client->config.session_path) == JsonConfigStatusError) {
        MIVO_LOG_E(TAG, "Session file open error");
        json_config_free(config);
        return false;
    }
    MivoString* sealed = mivo_string_alloc();
    // Sealing comes before the first write, so a failure here leaves the entries of the stored
    // session untouched.
    if(!mqtt_session_seal_token(token, sealed)) {
        MIVO_LOG_E(TAG, "Session token cannot be sealed");
        mivo_string_free(sealed);
        json_config_free(config);
        return false;
    }
    // The client id is written along with the link, since the file may be new and a later load
    // would otherwise make up a different id.
    json_config_write_str(config, "client_id", mivo_string_get_cstr(client->client_id));
    json_config_write_str(config, "session_id", session_id);
    json_config_write_str(config, kSealedTokenKey, mivo_string_get_cstr(sealed));
    // Entries in the older forms go, so a single token remains in the file, the one that belongs
    // to this session.
    json_config_delete(config, kClearTokenKey);
    json_config_delete(config, kUidSealedTokenKey);
    mivo_string_free(sealed);
    json_config_write_str(config, "email", email);
    json_config_write_str(config, "user_id", user_id);
    if(json_config_free(config) != JsonConfigStatusOk) {
        MIVO_LOG_E(TAG, "Session file write error");
        return false;
    }
    return true;
}

void mqtt_session_read(MqttClient* client, const char* key, MivoString* out) {
    // Emptied first because the result of the read is ignored: a missing file or key then shows as
    // an empty string.
    mivo_string_reset(out);
    json_config_read_single_str(client->config.session_path, key, out, nullptr);
}

bool mqtt_session_remove(MqttClient* client) {
    Storage* storage = mivo::record_open(records::storage);
    const FS_Error error = storage_common_remove(storage, client->config.session_path);
    mivo_record_close(RECORD_STORAGE);
    // A file that was not there counts as removed, so unlinking a client that has no session file
    // succeeds.
    if(error != FSE_OK && error != FSE_NOT_EXIST) {
        MIVO_LOG_E(TAG, "Session file remove error: %s", storage_error_get_desc(error));
        return false;
    }
    return true;
}

// Hands the buffer to the caller, who releases it with free. On failure the outputs are null and
// 0, as they are filled in only after a complete read.
bool mqtt_client_read_file(const char* path, char** data, size_t* len) {
    Storage* storage = mivo::record_open(records::storage);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    *data = nullptr;
    *len = 0;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "CA bundle file error: %s", storage_file_get_error_desc(file));
    } else if(const uint64_t size = storage_file_size(file);
              // The buffer holds a NUL as well; the check logs its refusal.
              load_limit_check(TAG, path, size + 1, MQTT_CLIENT_CA_BUNDLE_MAX + 1)) {
        // One byte more than the file for the NUL, which the reported length leaves out: a
        // 1000-byte file takes 1001 bytes and reports 1000.
        char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
        // A short read counts as a failure, so a bundle cut off in the middle is not passed on.
        if(storage_file_read(file, buffer, static_cast<size_t>(size)) != size) {
            MIVO_LOG_E(TAG, "CA bundle file read error");
            std::free(buffer);
        } else {
            buffer[size] = '\0';
            *data = buffer;
            *len = static_cast<size_t>(size);
            ok = true;
        }
    }
    // Every path ends here, so the file object and the storage record are released whether or not
    // the read succeeded.
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}
