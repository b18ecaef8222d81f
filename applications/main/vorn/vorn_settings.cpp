/*
 * Loads, checks and saves timer settings as a small JSON file on storage. Loading reads the file
 * into memory, parses it into a local config, tries to recover an interrupted replacement if that
 * fails, and range-checks the result. Saving builds the same JSON layout and replaces the file in
 * one go. At the top, one function ties both to a live timer: it pushes loaded settings into the
 * timer, or takes the timer's own config and stores that. The JSON hooks must be set up before any
 * cJSON call, so both loading and saving start with them.
 */
#include "vorn_settings.h"

#include "vorn_setup_ranges.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "storage/storage.h"
#include "toolbox/json_config.h"

#include <cJSON.h>

#include <cmath>
#include <cstring>
#include <string>

#define TAG "Vorn"

namespace {

// Indexed by VornTimerMode, so the order must match the enum. The strings are also the on-disk
// format: renaming one makes files already saved with it fail to parse.
constexpr const char* kModeKeys[VornTimerModeMax] = {"infinite", "simple", "interval"};
// A settings file is a few hundred bytes; anything huge is not ours.
constexpr size_t kMaxFileSize = 64 * 1024;

// Accepts only values reachable from min in whole steps. With min 5 and step 5, 15 passes, but 12
// fails because (12 - 5) % 5 is 2. The min test comes first so the unsigned subtraction cannot
// wrap; step must not be zero.
bool vorn_settings_in_range(uint32_t value, const VornSetupRange& range) {
    return value >= range.min && value <= range.max && (value - range.min) % range.step == 0;
}

// Only whole, non-negative numbers that fit 32 bits are minutes or counts;
// cJSON's valueint would saturate or truncate the rest silently.
bool vorn_settings_read_uint(const cJSON* timer, const char* key, uint32_t* out) {
    const cJSON* item = cJSON_GetObjectItem(timer, key);
    if(!cJSON_IsNumber(item))
        return false;
    const double value = item->valuedouble;
    // For example, 2.5 fails because its floor is 2, and 4294967296 fails as one above UINT32_MAX.
    // A double holds every 32-bit integer exactly, so the cast loses nothing.
    if(!std::isfinite(value) || value < 0 || value > UINT32_MAX || std::floor(value) != value)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool vorn_settings_read_bool(const cJSON* timer, const char* key, bool* out) {
    const cJSON* item = cJSON_GetObjectItem(timer, key);
    if(!cJSON_IsBool(item))
        return false;
    *out = cJSON_IsTrue(item);
    return true;
}

bool vorn_settings_read_mode(const cJSON* timer, VornTimerMode* out) {
    const cJSON* item = cJSON_GetObjectItem(timer, "mode");
    if(!cJSON_IsString(item) || item->valuestring == nullptr)
        return false;
    // Matching ignores case, so "Simple" gives index 1. An unknown name fails the whole parse
    // instead of falling back to a mode.
    for(uint8_t mode = 0; mode < VornTimerModeMax; mode++) {
        if(strcasecmp(item->valuestring, kModeKeys[mode]) == 0) {
            *out = static_cast<VornTimerMode>(mode);
            return true;
        }
    }
    return false;
}

// Each step runs only while ok holds, so the first missing or mistyped field stops the parse.
// Fields read before that point stay written in config, so callers must discard it on failure.
// Ranges are not checked here.
bool vorn_settings_parse(const char* text, VornTimerConfig* config) {
    cJSON* root = cJSON_Parse(text);
    bool ok = cJSON_IsObject(root);
    const cJSON* version = ok ? cJSON_GetObjectItem(root, "version") : nullptr;
    ok = ok && cJSON_IsNumber(version) && version->valuedouble == 0;
    const cJSON* timer = ok ? cJSON_GetObjectItem(root, "timer") : nullptr;
    ok = ok && cJSON_IsObject(timer);
    ok = ok && vorn_settings_read_mode(timer, &config->mode);
    ok = ok && vorn_settings_read_uint(timer, "time", &config->time_mn);
    ok = ok && vorn_settings_read_uint(timer, "work_time", &config->work_time_mn);
    ok = ok && vorn_settings_read_uint(timer, "rest_time", &config->rest_time_mn);
    ok = ok && vorn_settings_read_uint(timer, "cycle_count", &config->cycle_count);
    ok = ok && vorn_settings_read_bool(timer, "enable_autostart", &config->enable_autostart);
    ok = ok && vorn_settings_read_bool(timer, "enable_demo_mode", &config->enable_demo_mode);
    // Reached on every path, including a failed parse, where root is null and cJSON_Delete does
    // nothing.
    cJSON_Delete(root);
    return ok;
}

bool vorn_settings_read_file(Storage* storage, VornTimerConfig* config) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, VORN_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING);
    if(ok) {
        const uint64_t size = storage_file_size(file);
        ok = size > 0 && size < kMaxFileSize;
        // The extra zeroed byte terminates the text for cJSON_Parse, since the file itself holds
        // no terminator.
        char* text = ok ? static_cast<char*>(memmgr_calloc(1, size + 1)) : nullptr;
        ok = ok && storage_file_read(file, text, size) == size;
        ok = ok && vorn_settings_parse(text, config);
        memmgr_free(text);
    }
    storage_file_free(file);
    return ok;
}

// Callback for the replace recovery, judging whether a candidate file's content parses. The copy
// into a string adds the terminator the parser needs, as the data comes with an explicit size.
bool vorn_settings_usable(const uint8_t* data, size_t size, void*) {
    std::string text(reinterpret_cast<const char*>(data), size);
    VornTimerConfig config = {};
    return vorn_settings_parse(text.c_str(), &config);
}

} // namespace

extern "C" bool vorn_settings_is_valid(const VornTimerConfig* config) {
    mivo_assert(config != nullptr);
    return config->mode < VornTimerModeMax &&
           vorn_settings_in_range(config->time_mn, vorn_setup_range_time) &&
           vorn_settings_in_range(config->work_time_mn, vorn_setup_range_work) &&
           vorn_settings_in_range(config->rest_time_mn, vorn_setup_range_rest) &&
           vorn_settings_in_range(config->cycle_count, vorn_setup_range_cycles);
}

extern "C" bool vorn_settings_load(VornSettings* settings) {
    mivo_assert(settings != nullptr);
    json_config_init_hooks();
    auto* storage = mivo::record_open(records::storage);
    VornTimerConfig config = settings->timer_config;
    bool ok = vorn_settings_read_file(storage, &config);
    // A reset while the file was being replaced leaves the new one beside it.
    if(!ok && storage_file_replace_recover(storage, VORN_SETTINGS_PATH, kMaxFileSize - 1,
                                           vorn_settings_usable, nullptr)) {
        // The failed first read may have filled some fields, so start again from the caller's
        // values.
        config = settings->timer_config;
        ok = vorn_settings_read_file(storage, &config);
    }
    mivo_record_close(RECORD_STORAGE);
    if(ok && !vorn_settings_is_valid(&config)) {
        MIVO_LOG_W(TAG, "Stored settings out of range");
        ok = false;
    }
    // This flag is not stored in the file, so it is cleared here instead of keeping the caller's
    // value.
    config.enable_intervals = false;
    settings->timer_config = config;
    return ok;
}

extern "C" bool vorn_settings_save(const VornSettings* settings) {
    mivo_assert(settings != nullptr);
    const VornTimerConfig& config = settings->timer_config;
    // Must precede the kModeKeys lookup below, which would otherwise read past the array.
    mivo_check(config.mode < VornTimerModeMax);
    json_config_init_hooks();

    cJSON* root = cJSON_CreateObject();
    mivo_check(root != nullptr);
    cJSON_AddNumberToObject(root, "version", 0);
    cJSON* timer = cJSON_AddObjectToObject(root, "timer");
    mivo_check(timer != nullptr);
    cJSON_AddStringToObject(timer, "mode", kModeKeys[config.mode]);
    cJSON_AddNumberToObject(timer, "time", config.time_mn);
    cJSON_AddNumberToObject(timer, "work_time", config.work_time_mn);
    cJSON_AddNumberToObject(timer, "rest_time", config.rest_time_mn);
    cJSON_AddNumberToObject(timer, "cycle_count", config.cycle_count);
    cJSON_AddBoolToObject(timer, "enable_autostart", config.enable_autostart);
    cJSON_AddBoolToObject(timer, "enable_demo_mode", config.enable_demo_mode);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    mivo_check(text != nullptr);
    const size_t length = std::strlen(text);

    auto* storage = mivo::record_open(records::storage);
    // Replaced whole: a reset at any moment leaves the old or the new file.
    const bool ok = storage_file_replace(storage, VORN_SETTINGS_PATH, text, length);
    mivo_record_close(RECORD_STORAGE);
    // The text came from cJSON's allocator, so it goes back through cJSON_free, and only after the
    // replace has used it.
    cJSON_free(text);
    return ok;
}

// The timer must already hold a usable config, because that becomes the settings when loading
// fails. False means the stored settings were not used; settings is still filled from the timer.
extern "C" bool vorn_settings_load_into(VornSettings* settings, VornTimer* timer) {
    mivo_assert(settings != nullptr && timer != nullptr);
    if(vorn_settings_load(settings)) {
        vorn_timer_set_config(timer, &settings->timer_config);
        return true;
    }
    MIVO_LOG_W(TAG, "Loading default settings");
    vorn_timer_get_config(timer, &settings->timer_config);
    vorn_settings_save(settings);
    return false;
}
