/**
 * @file mqtt_session.cpp
 * The session file: client id, and the link's session id, token, e-mail and
 * user id. A card that is missing or failing is reported, never a halt: the
 * client then runs unlinked with an id of its own for this run.
 */
#include "mqtt_client_i.h"

#include "mivo_hal_random.h"
#include "storage/storage.h"
#include "toolbox/json_config.h"

#include "core/log.h"
#include <cstdlib>
#include "core/record.h"

#include <cstdio>
#include <cstring>

#define TAG "MqttClient"

namespace {

void generate_client_id(MivoString* out) {
    uint8_t random[8];
    mivo_hal_random_fill_buf(random, sizeof(random));
    uint32_t high = 0;
    uint32_t low = 0;
    std::memcpy(&high, random, 4);
    std::memcpy(&low, random + 4, 4);
    char text[32];
    std::snprintf(text, sizeof(text), "orlume-%08lx%08lx", static_cast<unsigned long>(high),
                  static_cast<unsigned long>(low));
    mivo_string_set_str(out, text);
}

} // namespace

bool mqtt_session_load(MqttClient* client) {
    client->is_linked = false;
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, client->config.session_path) == JsonConfigStatusError) {
        MIVO_LOG_E(TAG, "Session file open error");
        json_config_free(config);
        if(mivo_string_empty(client->client_id))
            generate_client_id(client->client_id);
        mivo_string_reset(client->session_id);
        mivo_string_reset(client->link_token);
        return false;
    }
    mivo_string_reset(client->client_id);
    json_config_read_str(config, "client_id", client->client_id, nullptr);
    if(mivo_string_empty(client->client_id)) {
        generate_client_id(client->client_id);
        json_config_write_str(config, "client_id", mivo_string_get_cstr(client->client_id));
    }
    if(json_config_read_str(config, "session_id", client->session_id, nullptr) ==
           JsonConfigStatusOk &&
       !mivo_string_empty(client->session_id) &&
       json_config_read_str(config, "token", client->link_token, nullptr) == JsonConfigStatusOk &&
       !mivo_string_empty(client->link_token)) {
        client->is_linked = true;
    }
    if(!client->is_linked) {
        mivo_string_reset(client->session_id);
        mivo_string_reset(client->link_token);
        json_config_delete(config, "session_id");
        json_config_delete(config, "token");
        MIVO_LOG_W(TAG, "Session data reset");
    }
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
    json_config_write_str(config, "client_id", mivo_string_get_cstr(client->client_id));
    json_config_write_str(config, "session_id", session_id);
    json_config_write_str(config, "token", token);
    json_config_write_str(config, "email", email);
    json_config_write_str(config, "user_id", user_id);
    if(json_config_free(config) != JsonConfigStatusOk) {
        MIVO_LOG_E(TAG, "Session file write error");
        return false;
    }
    return true;
}

void mqtt_session_read(MqttClient* client, const char* key, MivoString* out) {
    mivo_string_reset(out);
    json_config_read_single_str(client->config.session_path, key, out, nullptr);
}

bool mqtt_session_remove(MqttClient* client) {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    const FS_Error error = storage_common_remove(storage, client->config.session_path);
    mivo_record_close(RECORD_STORAGE);
    if(error != FSE_OK && error != FSE_NOT_EXIST) {
        MIVO_LOG_E(TAG, "Session file remove error: %s", storage_error_get_desc(error));
        return false;
    }
    return true;
}

bool mqtt_client_read_file(const char* path, char** data, size_t* len) {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    bool ok = false;
    *data = nullptr;
    *len = 0;
    if(!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "CA bundle file error: %s", storage_file_get_error_desc(file));
    } else {
        const uint64_t size = storage_file_size(file);
        char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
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
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}
