// The time settings in "/data/settings.json": a table of keys, defaults and
// validity tests, loaded and saved per kind.
#include "sntp_i.h"

#include "toolbox/json_config.h"

#include "core/log.h"
#include "core/mivo_string.h"

#include <cstring>

#define TAG "SntpSettings"

namespace {

typedef enum {
    SntpSettingTypeInt = 0,
    SntpSettingTypeString = 1,
    SntpSettingTypeBool = 2,
} SntpSettingType;

// For integers min and max bound the value, for strings the length; booleans ignore them. The
// offset is used for integer rows only. Strings and booleans are reached by field name, so a
// second one of either kind needs code as well as a row.
struct SntpSettingRow {
    const char* key;
    SntpSettingType type;
    int32_t min;
    int32_t max;
    size_t offset;
};

#define SNTP_FIELD(field) offsetof(SntpSettings, field)

// Indexed by Timezone, BackgroundSyncInterval, RetrySyncInterval,
// BootDelay, ServerAddress, IsEnabled.
const SntpSettingRow rows[] = {
    {"timezone", SntpSettingTypeInt, -720, 840, SNTP_FIELD(timezone_offset)},
    {"background_sync_interval", SntpSettingTypeInt, 7200, 172800,
     SNTP_FIELD(background_sync_interval)},
    {"retry_sync_interval", SntpSettingTypeInt, 300, 3600, SNTP_FIELD(retry_sync_interval)},
    {"boot_delay", SntpSettingTypeInt, 60, 600, SNTP_FIELD(boot_delay)},
    {"server_address", SntpSettingTypeString, 1, 63, SNTP_FIELD(server_address)},
    {"is_enabled", SntpSettingTypeBool, 0, 1, SNTP_FIELD(is_enabled)},
};

// Suits only 32-bit fields. The unsigned intervals are read as signed here, so 3000000000 shows up
// as a negative number and fails its minimum.
int32_t* int_field(SntpSettings* s, const SntpSettingRow& row) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(s) + row.offset);
}

const int32_t* int_field(const SntpSettings* s, const SntpSettingRow& row) {
    return reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(s) + row.offset);
}

bool row_is_valid(const SntpSettings* s, const SntpSettingRow& row) {
    switch(row.type) {
        case SntpSettingTypeInt: {
            const int32_t v = *int_field(s, row);
            return v >= row.min && v <= row.max;
        }
        case SntpSettingTypeString: {
            // The scan is bounded by the array, so text without a terminator counts as 64
            // characters and exceeds the limit of 63.
            const size_t len = strnlen(s->server_address, sizeof(s->server_address));
            return len >= static_cast<size_t>(row.min) && len <= static_cast<size_t>(row.max);
        }
        default:
            return true;
    }
}

} // namespace

// Each value lies within its row's range, which matters because the load falls back to these
// without testing them again. The offset of 240 minutes is UTC+4.
void sntp_settings_default(SntpSettings* settings) {
    settings->timezone_offset = 240;
    settings->background_sync_interval = 10800;
    settings->retry_sync_interval = 600;
    settings->boot_delay = 300;
    std::strncpy(settings->server_address, SNTP_DEFAULT_SERVER,
                 sizeof(settings->server_address) - 1);
    settings->server_address[sizeof(settings->server_address) - 1] = '\0';
    settings->is_enabled = true;
}

// Fills a local copy row by row and assigns it at the end, so a file that can't be opened leaves
// the caller's settings as they were. One bad value costs only its own row, which takes the
// default while the others keep what was read.
bool sntp_settings_load(SntpSettings* settings) {
    JsonConfig* config = json_config_alloc();
    // Only the Error status stops the load; after any other, the reads go ahead with the defaults
    // at hand.
    if(json_config_open(config, SNTP_SETTINGS_PATH) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    SntpSettings defaults{};
    sntp_settings_default(&defaults);
    SntpSettings loaded = defaults;
    for(const SntpSettingRow& row : rows) {
        JsonConfigStatus status;
        if(row.type == SntpSettingTypeInt) {
            status = json_config_read_int(config, row.key, int_field(&loaded, row),
                                          int_field(&defaults, row));
        } else if(row.type == SntpSettingTypeString) {
            MivoString* text = mivo_string_alloc();
            status = json_config_read_str(config, row.key, text, defaults.server_address);
            std::strncpy(loaded.server_address, mivo_string_get_cstr(text),
                         sizeof(loaded.server_address) - 1);
            loaded.server_address[sizeof(loaded.server_address) - 1] = '\0';
            // The copy above would cut a 70-character address to 63, which looks valid. Emptying
            // it makes the length test below fail, so the default is used instead of a shortened
            // address.
            if(mivo_string_size(text) >= sizeof(loaded.server_address))
                loaded.server_address[0] = '\0'; // too long: invalid
            mivo_string_free(text);
        } else {
            status =
                json_config_read_bool(config, row.key, &loaded.is_enabled, &defaults.is_enabled);
        }
        if(status != JsonConfigStatusOk)
            MIVO_LOG_W(TAG, "Failed to load %s setting, using default", row.key);
        // Tested even when the read failed. Boolean rows always pass, so the replacement below
        // handles just strings and 32-bit integers.
        if(!row_is_valid(&loaded, row)) {
            MIVO_LOG_W(TAG, "Invalid %s setting, loading default", row.key);
            if(row.type == SntpSettingTypeString)
                std::memcpy(loaded.server_address, defaults.server_address,
                            sizeof(loaded.server_address));
            else
                *int_field(&loaded, row) = *int_field(&defaults, row);
        }
    }
    *settings = loaded;
    // Closing the file counts towards the result too, but settings has been filled by this point.
    return json_config_free(config) != JsonConfigStatusError;
}

// Writes the valid rows and skips the others with a warning. A skipped row doesn't make the result
// false; that depends on opening the file and on json_config_free.
bool sntp_settings_save(const SntpSettings* settings) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, SNTP_SETTINGS_PATH) == JsonConfigStatusError) {
        json_config_free(config);
        return false;
    }
    for(const SntpSettingRow& row : rows) {
        if(!row_is_valid(settings, row)) {
            MIVO_LOG_W(TAG, "Invalid %s setting save attempt", row.key);
            continue;
        }
        if(row.type == SntpSettingTypeInt)
            json_config_write_int(config, row.key, *int_field(settings, row));
        else if(row.type == SntpSettingTypeString)
            json_config_write_str(config, row.key, settings->server_address);
        else
            json_config_write_bool(config, row.key, settings->is_enabled);
    }
    return json_config_free(config) != JsonConfigStatusError;
}
