// Device modules of the API: audio, input, name, status and time.
#include "web_server_i.h"

#include "audio/audio.h"
#include "device_name/device_name.h"
#include "input/input.h"
#include "power/power.h"
#include "sntp/sntp.h"
#include "version/version.h"

#include "datetime/datetime.h"
#include "mivo_hal_rtc.h"

#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "core/record.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Answers HTTP requests that play sounds, press keys, and read or change the device's name, clock
// and state. Services are reached through records held open just around the calls. Audio and time
// go through handler tables: alloc fills a list, the callback dispatches on it and free releases
// it, while input, status and name match their requests by hand. A handler returns false, with
// nothing sent, when the rest of the URI is not its own, and true once it has dealt with the
// request, errors included. The key socket works on the input module's context, which must outlive
// the connection.
struct ApiModuleCtx {
    HttpHandlersList handlers;
};

// The whole method is compared, with case: "get" does not match "GET".
bool method_is(struct mg_http_message* hm, const char* method) {
    return mg_strcmp(hm->method, mg_str(method)) == 0;
}

/* audio */

bool api_audio_play_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string app_id;
    std::string path;
    // Stays false when a parameter is missing or refused, so a bad path and a sound the audio
    // service turns down end in the same 400.
    bool ok = false;
    // The sound lies under the application's uploads; nothing may climb out.
    if(http_get_var_limited(hm, "app_id", 31, &app_id) &&
       http_get_var_limited(hm, "path", 31, &path) &&
       mg_path_is_sane(mg_str_n(app_id.data(), app_id.size())) &&
       mg_path_is_sane(mg_str_n(path.data(), path.size()))) {
        // An app_id of "demo" and a path of "ding.wav" give "/ext/assets/demo/ding.wav". Both
        // parts were checked before they are joined.
        const std::string file = "/ext/assets/" + app_id + "/" + path;
        Audio* audio = mivo::record_open(records::audio);
        ok = audio_play_file(audio, file.c_str());
        mivo_record_close(RECORD_AUDIO);
    }
    if(ok)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

// Does not ask whether a sound was playing, so a repeated stop gets the same ok.
bool api_audio_delete_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    Audio* audio = mivo::record_open(records::audio);
    audio_stop(audio);
    mivo_record_close(RECORD_AUDIO);
    http_reply_ok(c);
    return true;
}

bool api_audio_get_volume_callback(struct mg_str rest, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    Audio* audio = mivo::record_open(records::audio);
    // Copied into a local so that the record can be closed before the reply is built.
    const float volume = audio_get_volume(audio);
    mivo_record_close(RECORD_AUDIO);
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"volume\":%lu}\n",
                  static_cast<unsigned long>(volume * 100.0f));
    return true;
}

// Takes decimal digits and nothing else: no sign, space or empty text, which the strtoul family
// would let through. On false *out is left as it was. Leading zeros are accepted, so "007" gives
// 7.
bool parse_unsigned(const std::string& text, unsigned long max, unsigned long* out) {
    if(text.empty())
        return false;
    unsigned long value = 0;
    for(char ch : text) {
        if(ch < '0' || ch > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(ch - '0');
        // Checked after each digit, so value never exceeds max when the next digit is added and
        // cannot overflow for a small max. With a max of 100, "101" goes 1, 10, 101 and is refused
        // at the last digit.
        if(value > max)
            return false;
    }
    *out = value;
    return true;
}

bool api_audio_set_volume_callback(struct mg_str rest, struct mg_connection* c,
                                   struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string text;
    unsigned long volume = 0;
    // A missing, overlong, non-numeric or too large volume is answered here, before the audio
    // service is opened.
    if(!http_get_var_limited(hm, "volume", 4, &text) || !parse_unsigned(text, 100, &volume)) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    Audio* audio = mivo::record_open(records::audio);
    // Clients speak in percent and the service in fractions: 50 is stored as 0.5, the reverse of
    // the scaling in the volume reply.
    audio_set_volume(audio, static_cast<float>(volume) / 100.0f);
    mivo_record_close(RECORD_AUDIO);
    http_reply_ok(c);
    return true;
}

// The same uri may stand twice, because the method tells the entries apart: POST on "play" starts
// a sound and DELETE stops it.
const HttpHandler api_audio_handlers[] = {
    {.uri = "play",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_audio_play_callback},
    {.uri = "play",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .on_request = api_audio_delete_callback},
    {.uri = "volume",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_audio_get_volume_callback},
    {.uri = "volume",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_audio_set_volume_callback},
};

/* input */

constexpr size_t kInputKeys = 10;
// Paired with input_keys by index, so a new key needs an entry at the same place in both arrays
// and a larger kInputKeys. A name left out would be a null pointer, which the message handler
// would then join to a string.
constexpr const char* input_names[kInputKeys] = {"up",   "down",   "ok",  "back", "start",
                                                 "vorn", "custom", "off", "apps", "settings"};
// "up" and "down" are crossed, as the device's keys are labelled.
constexpr InputKey input_keys[kInputKeys] = {
    InputKeyDown, InputKeyUp,     InputKeyOk,  InputKeyBack, InputKeyStart,
    InputKeyVorn, InputKeyCustom, InputKeyOff, InputKeyApps, InputKeySettings};

// What the socket has pressed and not yet released. It is filled by http_api_input_alloc and
// belongs to the module, not to a connection. Toggles made by POST do not show up here.
struct InputKeyState {
    InputKey key[kInputKeys];
    bool state[kInputKeys];
};

void input_websocket_on_close(struct mg_connection* c) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* keys = static_cast<InputKeyState*>(slots->route_context);
    if(keys != nullptr) {
        // Keys still held when the socket goes are let go here; otherwise a client that drops out
        // between press and release would leave them pressed. The flag is cleared along with each
        // release, so a later message starts from a released key.
        Input* input = mivo::record_open(records::input);
        for(size_t i = 0; i < kInputKeys; ++i) {
            if(keys->state[i]) {
                keys->state[i] = false;
                input_key_release(input, keys->key[i]);
            }
        }
        mivo_record_close(RECORD_INPUT);
    }
    // Drops the callbacks and the context pointer together, so nothing on this connection leads
    // back to the key state. The state itself is not freed, since http_api_input_free owns it.
    std::memset(slots, 0, sizeof(*slots));
    MIVO_LOG_I("HttpInput", "WS close");
}

// Takes an object such as {"ok":1,"back":0}, where 1 presses and 0 releases. Only changes reach
// the input service: a second {"ok":1} does nothing until {"ok":0} has come in. Absent keys and
// other numbers leave a key as it is.
void input_websocket_on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    HttpConnectionSlots* slots = http_connection_slots(c);
    auto* keys = static_cast<InputKeyState*>(slots->route_context);
    int len = 0;
    // Text that is not JSON ends the socket: the connection sends what it still has queued and
    // then closes.
    if(mg_json_get(wm->data, "$", &len) < 0) {
        c->is_draining = 1;
        return;
    }
    // All values are read before any key moves, so a message with one number out of range is
    // dropped whole and cannot leave half of its keys pressed.
    long values[kInputKeys];
    for(size_t i = 0; i < kInputKeys; ++i) {
        const std::string path = std::string("$.") + input_names[i];
        // Neither press nor release, so a key the message does not name falls through both
        // branches below.
        values[i] = -1;
        if(http_json_get_integer(wm->data, path.c_str(), INT32_MIN, INT32_MAX, &values[i]) ==
           HttpJsonIntegerOutOfRange) {
            MIVO_LOG_W("HttpInput", "Message dropped: \"%s\" is out of range", input_names[i]);
            return;
        }
    }
    Input* input = mivo::record_open(records::input);
    for(size_t i = 0; i < kInputKeys; ++i) {
        const long value = values[i];
        // The flag guards against a repeated press, and in the branch below against a release
        // without a press before it.
        if(value == 1 && !keys->state[i]) {
            keys->state[i] = true;
            input_key_press(input, keys->key[i]);
        } else if(value == 0 && keys->state[i]) {
            keys->state[i] = false;
            input_key_release(input, keys->key[i]);
        }
    }
    mivo_record_close(RECORD_INPUT);
}

/* status */

bool status_get_system(std::string* out) {
    const Version* version = version_get();
    if(version == nullptr)
        return false;
    const uint32_t frequency = mivo_kernel_get_tick_frequency();
    // The 64-bit tick: the 32-bit one starts again at 0 after 49.7 days.
    const unsigned long up =
        frequency == 0 ? 0 : static_cast<unsigned long>(mivo_get_tick64() / frequency);
    std::string hash = version_get_githash(version);
    if(version_get_dirty_flag(version))
        hash += "-dirty";
    char uptime[48];
    // Days are not wrapped, the smaller units are: 93784 seconds come out as "01d 02h 03m 04s".
    std::snprintf(uptime, sizeof(uptime), "%02lud %02luh %02lum %02lus", up / 86400, up / 3600 % 24,
                  up / 60 % 60, up % 60);
    // The version texts are escaped, since a quote or backslash in a branch name, for one, would
    // break the JSON. The uptime is built from digits and fixed letters and needs none of this.
    std::string v, b, d, h;
    http_json_escape(version_get_version(version), &v);
    http_json_escape(version_get_gitbranch(version), &b);
    http_json_escape(version_get_builddate(version), &d);
    http_json_escape(hash.c_str(), &h);
    *out += "{\"version\":\"" + v + "\",\"branch\":\"" + b + "\",\"build_date\":\"" + d +
            "\",\"commit_hash\":\"" + h + "\",\"uptime\":\"" + uptime + "\"}";
    return true;
}

bool status_get_power(std::string* out) {
    Power* power = mivo::record_open(records::power);
    // Zeroed first, so a field the power service does not fill reads as 0 and not as stack
    // contents.
    PowerInfo info{};
    power_get_info(power, &info);
    mivo_record_close(RECORD_POWER);
    // The full flag counts only while charging: a full battery that is not being charged is
    // reported as "discharging".
    const char* state =
        info.is_charging ? (info.is_full_charged ? "charged" : "charging") : "discharging";
    char text[200];
    std::snprintf(
        text, sizeof(text),
        "{\"state\":\"%s\",\"battery_charge\":%u,\"battery_voltage\":%lu,\"battery_current\":%ld,"
        "\"usb_voltage\":%lu}",
        state, static_cast<unsigned>(info.charge), static_cast<unsigned long>(info.voltage_battery),
        static_cast<long>(info.current_battery), static_cast<unsigned long>(info.voltage_usb));
    *out += text;
    return true;
}

bool status_get_ble(std::string* out) {
    *out += "{\"state\":\"not implemented\"}";
    return true;
}

// One part of the status reply. get appends a complete JSON value to *out and returns false when
// it has none to give; the name is both the member name in the joined object and the last part of
// the section's own URI.
struct StatusSection {
    const char* name;
    bool (*get)(std::string* out);
};

// The order here is the order of the members in the joined reply. A new entry is served both there
// and under its own name without further changes.
constexpr StatusSection status_handlers[] = {
    {"system", status_get_system},
    {"power", status_get_power},
    {"ble", status_get_ble},
};

/* time */

bool api_time_get_timestamp_callback(struct mg_str rest, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    // The clock holds local time, so the offset is only printed behind it and never added.
    DateTime now{};
    mivo_hal_rtc_get_datetime(&now);
    Sntp* sntp = mivo::record_open(records::sntp);
    SntpSettings settings{};
    sntp_get_settings(sntp, &settings);
    mivo_record_close(RECORD_SNTP);
    const int32_t offset = settings.timezone_offset;
    // The sign is printed on its own, so hours and minutes are split from the absolute value: -210
    // gives 3 and 30, printed as "-03:30". Splitting the negative number would put a minus on both
    // parts.
    const int32_t magnitude = offset < 0 ? -offset : offset;
    mg_http_reply(c, 200, HTTP_HEADERS_JSON,
                  "{\"timestamp\":\"%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u\"}\n",
                  static_cast<unsigned>(now.year), static_cast<unsigned>(now.month),
                  static_cast<unsigned>(now.day), static_cast<unsigned>(now.hour),
                  static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                  offset > 0 ? '+' : '-', static_cast<unsigned>(magnitude / 60),
                  static_cast<unsigned>(magnitude % 60));
    return true;
}

bool api_time_set_timestamp_callback(struct mg_str rest, struct mg_connection* c,
                                     struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string text;
    unsigned year, month, day, hour, minute, second;
    // The order of the tests matters: the six numbers are set only when sscanf has read them all,
    // and the range checks come after that. They keep the narrowing casts below from wrapping, as
    // a month of 257 would otherwise turn into 1.
    if(!http_get_var_limited(hm, "timestamp", 23, &text) ||
       std::sscanf(text.c_str(), "%u-%u-%uT%u:%u:%u", &year, &month, &day, &hour, &minute,
                   &second) != 6 ||
       year > 0xffff || month > 255 || day > 255 || hour > 255 || minute > 255 || second > 255) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    DateTime given{};
    given.year = static_cast<uint16_t>(year);
    given.month = static_cast<uint8_t>(month);
    given.day = static_cast<uint8_t>(day);
    given.hour = static_cast<uint8_t>(hour);
    given.minute = static_cast<uint8_t>(minute);
    given.second = static_cast<uint8_t>(second);
    // The text carries no weekday, so a placeholder is set before the validation. The clock is set
    // from local, which is worked out anew from the timestamp, and not from this struct.
    given.weekday = 1;
    bool ok = datetime_validate_datetime(&given);
    if(ok) {
        int64_t timestamp = datetime_datetime_to_timestamp(&given);
        // A trailing Z marks UTC, which is moved to local time by the offset in minutes. With an
        // offset of 120, 23:30:00Z becomes 01:30 on the next day. Without the Z the time is taken
        // as local already. The text cannot be empty here, as six numbers were read from it.
        if(text.back() == 'Z') {
            Sntp* sntp = mivo::record_open(records::sntp);
            SntpSettings settings{};
            sntp_get_settings(sntp, &settings);
            mivo_record_close(RECORD_SNTP);
            timestamp += static_cast<int64_t>(settings.timezone_offset) * 60;
        }
        DateTime local{};
        // The offset can push the sum below 0 or past 32 bits, and the cast below would then wrap
        // to a wholly different date. That is why the sum is held in 64 bits.
        ok = timestamp >= 0 && timestamp <= UINT32_MAX;
        if(ok) {
            datetime_timestamp_to_datetime(static_cast<uint32_t>(timestamp), &local);
            // The clock is written only if the converted time is valid too, and a clock that
            // refuses it turns the reply into a 400.
            ok = datetime_validate_datetime(&local) && mivo_hal_rtc_set_datetime(&local);
        }
    }
    if(ok)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

bool api_time_set_timezone_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    std::string text;
    int hours = 0;
    int minutes = 0;
    // Both numbers have to be there, and the minutes carry no sign of their own: the direction
    // comes from the hours alone.
    bool ok = http_get_var_limited(hm, "timezone", 6, &text) &&
              std::sscanf(text.c_str(), "%d:%d", &hours, &minutes) == 2 && minutes >= 0 &&
              minutes < 60;
    // With hours of 0 or below the minutes count toward the west too.
    const bool negative = hours <= 0;
    // "5:30" gives 330 and "-3:30" gives -180 - 30 = -210. Adding the minutes to negative hours
    // would give -150 instead.
    const int offset = hours * 60 + (negative ? -minutes : minutes);
    // From 12 hours west to 14 hours east, in minutes. If parsing failed, ok is already false and
    // the computed offset is not used.
    ok = ok && offset >= -720 && offset <= 840;
    if(ok) {
        Sntp* sntp = mivo::record_open(records::sntp);
        // The present settings are read first and written back with one field changed, so the
        // other SNTP settings survive.
        SntpSettings settings{};
        sntp_get_settings(sntp, &settings);
        settings.timezone_offset = offset;
        ok = sntp_set_settings(sntp, &settings);
        mivo_record_close(RECORD_SNTP);
    }
    if(ok)
        http_reply_ok(c);
    else
        http_reply_error(c, 400, "Bad Request");
    return true;
}

// Reading sits at the empty uri, the module's own path, while the two changes have names below it.
const HttpHandler api_time_handlers[] = {
    {.uri = "",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_time_get_timestamp_callback},
    {.uri = "timestamp",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_time_set_timestamp_callback},
    {.uri = "timezone",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_time_set_timezone_callback},
};

// Shared by the audio and time modules, which differ only in their tables. The result is the
// context that the module's callback and free function expect.
void* module_alloc(const HttpHandler* table, size_t count) {
    ApiModuleCtx* ctx = mivo_new<ApiModuleCtx>();
    http_handler_add_table(&ctx->handlers, table, count);
    return ctx;
}

void module_free(void* context) {
    ApiModuleCtx* ctx = static_cast<ApiModuleCtx*>(context);
    // The list lies inside the context, so its entries have to go before the context does.
    http_handlers_free(&ctx->handlers);
    mivo_delete(ctx);
}

} // namespace

void* http_api_audio_alloc(void) {
    return module_alloc(api_audio_handlers,
                        sizeof(api_audio_handlers) / sizeof(api_audio_handlers[0]));
}

void http_api_audio_free(void* context) {
    module_free(context);
}

// The context must come from http_api_audio_alloc, as the cast is not checked. The table's
// handlers do the work and the result is passed on unchanged.
bool http_api_audio_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context) {
    return http_handle_request(rest, &static_cast<ApiModuleCtx*>(context)->handlers, c, hm);
}

void* http_api_time_alloc(void) {
    return module_alloc(api_time_handlers,
                        sizeof(api_time_handlers) / sizeof(api_time_handlers[0]));
}

void http_api_time_free(void* context) {
    module_free(context);
}

bool http_api_time_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context) {
    return http_handle_request(rest, &static_cast<ApiModuleCtx*>(context)->handlers, c, hm);
}

// Copies the key codes beside the flags, so the socket callbacks can work from the context alone.
// All keys start as released.
void* http_api_input_alloc(void) {
    InputKeyState* keys = mivo_new<InputKeyState>();
    for(size_t i = 0; i < kInputKeys; ++i) {
        keys->key[i] = input_keys[i];
        keys->state[i] = false;
    }
    return keys;
}

void http_api_input_free(void* context) {
    mivo_delete(static_cast<InputKeyState*>(context));
}

bool http_api_input_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    // Only a GET that asks for a WebSocket is accepted; a plain GET ends in the 405 at the bottom.
    if(method_is(hm, "GET") && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr) {
        HttpConnectionSlots* slots = http_connection_slots(c);
        // The slots are filled before the upgrade, so the connection has its message and close
        // callbacks from the moment it is a socket.
        slots->on_ws_message = input_websocket_on_message;
        slots->on_close = input_websocket_on_close;
        slots->route_context = context;
        mg_ws_upgrade(c, hm, nullptr);
        return true;
    }
    if(method_is(hm, "POST")) {
        std::string text;
        // The key has to come in the query string; without one the request is refused before the
        // lookup.
        if(hm->query.len == 0 || !http_get_var_limited(hm, "key", 9, &text)) {
            http_reply_error(c, 400, "Bad Request");
            return true;
        }
        for(size_t i = 0; i < kInputKeys; ++i) {
            if(std::strncmp(input_names[i], text.c_str(), text.size()) == 0) {
                Input* input = mivo::record_open(records::input);
                // A POST carries no press or release, so the key is toggled and InputKeyState is
                // left alone.
                input_key_toggle(input, input_keys[i]);
                mivo_record_close(RECORD_INPUT);
                http_reply_ok(c);
                return true;
            }
        }
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    http_reply_error(c, 405, "Method Not Allowed");
    return true;
}

// With nothing behind the module's path, the sections are joined into one object; with a section's
// name, that section is sent alone. An unknown name returns false without a reply.
bool http_api_status_callback(struct mg_str rest, struct mg_connection* c,
                              struct mg_http_message* hm, void* context) {
    if(http_rest_is_empty(rest)) {
        std::string body = "{";
        for(size_t i = 0; i < sizeof(status_handlers) / sizeof(status_handlers[0]); ++i) {
            if(i > 0)
                body += ",";
            body += std::string("\"") + status_handlers[i].name + "\":";
            // One failing section fails the whole reply. The body built so far is dropped, so a
            // client never gets half an object.
            if(!status_handlers[i].get(&body)) {
                http_reply_error(c, 500, "Failed to get status");
                return true;
            }
        }
        // The body goes in as an argument and not as the format, so a percent sign in it is
        // harmless. The format also supplies the closing brace.
        mg_http_reply(c, 200, HTTP_HEADERS_JSON, "%s}\n", body.c_str());
        return true;
    }
    for(const StatusSection& section : status_handlers) {
        if(mg_strcmp(rest, mg_str(section.name)) == 0) {
            std::string body;
            if(section.get(&body))
                mg_http_reply(c, 200, HTTP_HEADERS_JSON, "%s\n", body.c_str());
            else
                http_reply_error(c, 500, "Failed to get status");
            return true;
        }
    }
    return false;
}

bool http_api_name_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context) {
    if(!http_rest_is_empty(rest))
        return false;
    if(method_is(hm, "GET")) {
        DeviceName* device_name = mivo::record_open(records::device_name);
        MivoString* name = mivo_string_alloc();
        device_name_get(device_name, name);
        // The name is already copied into our own string, so the service is not held during
        // escaping and reply.
        mivo_record_close(RECORD_DEVICE_NAME);
        std::string escaped;
        http_json_escape(mivo_string_get_cstr(name), &escaped);
        mivo_string_free(name);
        mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{\"name\":\"%s\"}\n", escaped.c_str());
        return true;
    }
    if(method_is(hm, "POST")) {
        // Null when the body has no such string. Otherwise the text is allocated by Mongoose and
        // has to go back through mg_free, which happens as soon as it is copied.
        char* text = mg_json_get_str(hm->body, "$.name");
        if(text == nullptr) {
            http_reply_error(c, 400, "Bad Request");
            return true;
        }
        MivoString* name = mivo_string_alloc_set_str(text);
        mg_free(text);
        MivoString* error = mivo_string_alloc();
        DeviceName* device_name = mivo::record_open(records::device_name);
        // On refusal the service's own text becomes the 400 message, so error must stay allocated
        // until the reply has been made.
        const bool ok = device_name_set(device_name, name, error);
        mivo_record_close(RECORD_DEVICE_NAME);
        if(ok)
            http_reply_ok(c);
        else
            http_reply_error(c, 400, mivo_string_get_cstr(error));
        mivo_string_free(error);
        mivo_string_free(name);
        return true;
    }
    http_reply_error(c, 405, "Method Not Allowed");
    return true;
}
