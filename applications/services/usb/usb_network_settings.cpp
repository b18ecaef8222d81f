/**
 * @file usb_network_settings.cpp
 * The USB network's settings file: every key optional, a bad value keeps
 * its default.
 */
#include "usb_network_settings.h"

#include "core/log.h"
#include "core/record.h"
#include "storage/storage.h"
#include "toolbox/load_limit.h"

#include <cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds the USB network's host name, address and netmask in layers: the defaults first, then
// whatever the JSON file supplies in valid form. usb_network_settings_init reads the whole file
// into a heap buffer and hands it to usb_network_settings_parse, which judges each key by itself.
// A file that is missing, too large or not a JSON object leaves the defaults in force, so the
// caller gets a filled structure and no error code.
#define TAG "UsbNetCfg"

namespace {

constexpr size_t kSettingsMax = 4096;

bool read_ip(const cJSON* root, const char* key, UsbNetworkIp* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if(!cJSON_IsString(item))
        return false;
    unsigned a, b, c, d;
    char tail = 0;
    // The count is tested first: after fewer than four conversions some of a to d are unset and
    // must not be read.
    if(std::sscanf(item->valuestring, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
       b > 255 || c > 255 || d > 255)
        return false;
    *out = UsbNetworkIp{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                        static_cast<uint8_t>(d)};
    return true;
}

} // namespace

extern "C" {

void usb_network_settings_default(UsbNetworkSettings* settings) {
    std::memset(settings, 0, sizeof(*settings));
    std::strcpy(settings->hostname, USB_NETWORK_HOSTNAME_DEFAULT);
    settings->address = UsbNetworkAddress{{10, 0, 4, 20}, {255, 255, 255, 0}, {0, 0, 0, 0}};
}

bool usb_network_hostname_is_valid(const char* name) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    if(length == 0 || length > USB_NETWORK_HOSTNAME_MAX || name[0] == '-' ||
       name[length - 1] == '-')
        return false;
    for(size_t i = 0; i < length; ++i) {
        // isalnum is undefined for negative values, which a plain char above 127 may become.
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        if(!std::isalnum(ch) && ch != '-')
            return false;
    }
    return true;
}

bool usb_network_settings_parse(const char* text, size_t size, UsbNetworkSettings* settings) {
    usb_network_settings_default(settings);
    // The length goes along because the buffer read from the file has no terminating zero.
    cJSON* root = text != nullptr && size > 0 ? cJSON_ParseWithLength(text, size) : nullptr;
    if(!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    const cJSON* hostname = cJSON_GetObjectItemCaseSensitive(root, "hostname");
    // The validity check caps the name at 63 characters, so the copy with its zero fits the
    // 64-byte field. It has to happen before the tree that owns the string is deleted.
    if(cJSON_IsString(hostname) && usb_network_hostname_is_valid(hostname->valuestring))
        std::strcpy(settings->hostname, hostname->valuestring);
    UsbNetworkIp ip;
    if(read_ip(root, "ip", &ip))
        settings->address.ip = ip;
    if(read_ip(root, "netmask", &ip))
        settings->address.netmask = ip;
    cJSON_Delete(root);
    return true;
}

void usb_network_settings_init(UsbNetworkSettings* settings) {
    usb_network_settings_default(settings);
    Storage* storage = mivo::record_open(records::storage);
    File* file = storage_file_alloc(storage);
    if(storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            MIVO_LOG_W(TAG, "Settings file size is 0");
        } else if(!load_limit_check(TAG, USB_NETWORK_SETTINGS_PATH, size, kSettingsMax)) {
            MIVO_LOG_W(TAG, "Failed to read settings file");
        } else {
            char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
            if(storage_file_read(file, text, static_cast<size_t>(size)) != size)
                MIVO_LOG_W(TAG, "Failed to read settings file");
            else if(!usb_network_settings_parse(text, static_cast<size_t>(size), settings))
                MIVO_LOG_W(TAG, "Failed to parse settings file");
            std::free(text);
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    // The record stays open until the file object allocated from it is freed.
    mivo_record_close(RECORD_STORAGE);
    const UsbNetworkAddress& a = settings->address;
    MIVO_LOG_D(TAG, "Hostname: %s", settings->hostname);
    MIVO_LOG_D(TAG, "IP: %d.%d.%d.%d", a.ip.a, a.ip.b, a.ip.c, a.ip.d);
    MIVO_LOG_D(TAG, "Netmask: %d.%d.%d.%d", a.netmask.a, a.netmask.b, a.netmask.c, a.netmask.d);
}

} // extern "C"
