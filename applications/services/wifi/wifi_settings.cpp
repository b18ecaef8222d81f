/**
 * @file wifi_settings.cpp
 * The settings file on the storage: read whole, written whole. The
 * passphrase is sealed with the chip's hardware key; only this device
 * opens it.
 */
#include "wifi_i.h"

#include "core/log.h"
#include "core/record.h"
#include "mivo_hal_crypto.h"
#include "storage/storage.h"

#include <cJSON.h>

#include <cstdlib>
#include <cstring>

#define TAG "WifiSrv"

namespace {

// Limits both the normal read and the recovery: a file of 4096 bytes is read, one of 4097 counts
// as unreadable.
constexpr size_t kSettingsMax = 4096;
// Passed both when sealing and when opening; the two have to agree.
constexpr const char* kSealLabel = "wifi passphrase";

// True only if the whole file was read and parsed. The settings are zeroed first, so a file that
// cannot be opened leaves no old values in them.
bool read_settings_text(Storage* storage, WifiSettings* settings, WifiStoredPassphrase* stored) {
    std::memset(settings, 0, sizeof(*settings));
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if(storage_file_open(file, WIFI_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size > 0 && size <= kSettingsMax) {
            // The buffer has no terminating zero, so the parser gets the length with it.
            char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
            if(storage_file_read(file, text, static_cast<size_t>(size)) == size)
                ok = wifi_settings_parse(text, static_cast<size_t>(size), settings, stored);
            // The text can hold a passphrase in clear, so it is wiped before the memory goes back
            // to the heap.
            std::memset(text, 0, static_cast<size_t>(size));
            std::free(text);
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    return ok;
}

// Lets the recovery accept a leftover file only if it parses as settings. The parsed values are
// wiped, as just the verdict is needed.
bool wifi_settings_usable(const uint8_t* data, size_t size, void*) {
    WifiSettings settings;
    WifiStoredPassphrase stored;
    std::memset(&settings, 0, sizeof(settings));
    const bool usable =
        wifi_settings_parse(reinterpret_cast<const char*>(data), size, &settings, &stored);
    std::memset(&settings, 0, sizeof(settings));
    return usable;
}

bool read_settings(WifiSettings* settings, WifiStoredPassphrase* stored) {
    Storage* storage = mivo::record_open(records::storage);
    bool ok = read_settings_text(storage, settings, stored);
    // A reset while the file was being replaced leaves the new one beside it.
    if(!ok && storage_file_replace_recover(storage, WIFI_SETTINGS_PATH, kSettingsMax,
                                           wifi_settings_usable, nullptr))
        ok = read_settings_text(storage, settings, stored);
    mivo_record_close(RECORD_STORAGE);
    return ok;
}

} // namespace

// On true, the passphrase is in clear in settings, whichever way it was stored. An open network
// returns early, with nothing to unseal.
bool wifi_settings_load(WifiSettings* settings) {
    WifiStoredPassphrase stored;
    if(!read_settings(settings, &stored))
        return false;
    if(settings->credentials.security_mode == WifiSecurityModeOpen)
        return true;
    if(stored.is_sealed) {
        MivoString* passphrase = mivo_string_alloc();
        // The size has to stay below WIFI_PASSPHRASE_SIZE to leave room for the terminating zero:
        // an array of 64 would take 63 characters. This check is what bounds the strcpy.
        const bool opened = mivo_hal_crypto_open_text(kSealLabel, stored.sealed, passphrase) &&
                            mivo_string_size(passphrase) < WIFI_PASSPHRASE_SIZE;
        if(opened)
            std::strcpy(settings->credentials.passphrase, mivo_string_get_cstr(passphrase));
        mivo_string_reset(passphrase);
        mivo_string_free(passphrase);
        if(!opened) {
            // Another device's card, or a key that changed: no network.
            MIVO_LOG_E(TAG, "Stored passphrase cannot be opened");
            *settings = WifiSettings{};
            return false;
        }
        return true;
    }
    // Written in clear by an older firmware: sealed now, the clear copy goes.
    if(wifi_settings_save(settings))
        MIVO_LOG_I(TAG, "Stored passphrase sealed");
    // Also true when the save failed: the passphrase was loaded, and the next load tries to seal
    // it again.
    return true;
}

// If sealing or formatting fails, it returns before the storage is touched and the previous file
// stays.
bool wifi_settings_save(const WifiSettings* settings) {
    MivoString* sealed = mivo_string_alloc();
    if(settings->credentials.security_mode != WifiSecurityModeOpen) {
        // The source field may be full with no terminating zero. Copying at most
        // WIFI_PASSPHRASE_SIZE - 1 bytes into a zeroed buffer makes sure the string ends.
        char passphrase[WIFI_PASSPHRASE_SIZE] = {};
        std::memcpy(passphrase, settings->credentials.passphrase,
                    strnlen(settings->credentials.passphrase, WIFI_PASSPHRASE_SIZE - 1));
        const bool made = mivo_hal_crypto_seal_text(kSealLabel, passphrase, sealed);
        std::memset(passphrase, 0, sizeof(passphrase));
        if(!made) {
            MIVO_LOG_E(TAG, "Passphrase cannot be sealed");
            mivo_string_free(sealed);
            return false;
        }
    }
    // For an open network, sealed is still empty here. The returned text belongs to this function
    // and goes back through cJSON_free.
    char* text = wifi_settings_format(settings, mivo_string_get_cstr(sealed));
    mivo_string_free(sealed);
    if(text == nullptr)
        return false;
    Storage* storage = mivo::record_open(records::storage);
    // Replaced whole: a reset at any moment leaves the old or the new file.
    const bool ok = storage_file_replace(storage, WIFI_SETTINGS_PATH, text, std::strlen(text));
    mivo_record_close(RECORD_STORAGE);
    cJSON_free(text);
    return ok;
}
