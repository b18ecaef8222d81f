/**
 * @file wifi_settings.cpp
 * The settings file on the storage: read whole, written whole.
 */
#include "wifi_i.h"

#include "core/record.h"
#include "storage/storage.h"

#include <cJSON.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSettingsMax = 4096;

} // namespace

namespace {

bool wifi_settings_read(Storage* storage, WifiSettings* settings) {
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(storage_file_open(file, WIFI_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size > 0 && size <= kSettingsMax) {
            char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
            if(storage_file_read(file, text, static_cast<size_t>(size)) == size)
                ok = wifi_settings_parse(text, static_cast<size_t>(size), settings);
            std::free(text);
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    return ok;
}

bool wifi_settings_usable(const uint8_t* data, size_t size, void*) {
    WifiSettings settings;
    std::memset(&settings, 0, sizeof(settings));
    return wifi_settings_parse(reinterpret_cast<const char*>(data), size, &settings);
}

} // namespace

bool wifi_settings_load(WifiSettings* settings) {
    std::memset(settings, 0, sizeof(*settings));
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    bool ok = wifi_settings_read(storage, settings);
    // A reset while the file was being replaced leaves the new one beside it.
    if(!ok && storage_file_replace_recover(storage, WIFI_SETTINGS_PATH, kSettingsMax,
                                           wifi_settings_usable, nullptr)) {
        std::memset(settings, 0, sizeof(*settings));
        ok = wifi_settings_read(storage, settings);
    }
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

bool wifi_settings_save(const WifiSettings* settings) {
    char* text = wifi_settings_format(settings);
    if(text == nullptr)
        return false;
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    // Replaced whole: a reset at any moment leaves the old or the new file.
    const bool ok = storage_file_replace(storage, WIFI_SETTINGS_PATH, text, std::strlen(text));
    mivo_record_close(RECORD_STORAGE);
    cJSON_free(text);
    return ok;
}
