// The "display" routes: elements drawn through the canvas application, and
// the brightness of both displays.
#include "canvas/http_api_display.h"

#include "back_display/back_display.h"
#include "canvas/canvas.h"
#include "desktop/desktop.h"
#include "front_display/front_display.h"
#include "loader/loader.h"
#include "toolbox/color.h"
#include "toolbox/value_index.h"
#include "web_server/http_route.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/mivo_string.h"
#include "core/record.h"

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Answers the "display" requests: it turns a JSON list of elements into canvas elements and has
// the canvas show them, clears them again, and reads or sets the brightness of both displays. A
// draw is parsed completely into an array before the canvas is touched, so one invalid element
// means that nothing of the request is shown. The canvas is then found through its record, or
// started through the desktop and waited for, and a refusal from an ending canvas leads to one
// more try. Handlers share no state of their own; records are opened for the length of a use and
// closed again. A handler returns false, without a reply, just when path text is left over.
#define TAG "HttpDisplay"

namespace {

// The canvas is started through the desktop; when it does not come up
// within this time the request is answered instead of waiting for ever.
constexpr uint32_t kCanvasStartLimitMs = 10000;
// How often a draw that met an ending canvas looks whether it has gone.
constexpr uint32_t kCanvasEndPollMs = 10;
// Lies outside the 0 to 100 of a set level, so one uint8_t can carry either a level or "auto".
constexpr uint8_t kBrightnessAuto = 255;
constexpr size_t kAppIdLimit = 63;
// Four characters are enough for "auto", the longest value parse_brightness accepts; "100" needs
// three.
constexpr size_t kBrightnessLimit = 4;

struct ApiDisplayCtx {
    HttpHandlersList handlers;
};

// The position is the Align value; AlignDefault has no name.
const char* const alignments[] = {nullptr,       "top_left",   "top_mid",      "top_right",
                                  "bottom_left", "bottom_mid", "bottom_right", "mid_left",
                                  "mid_right",   "center"};
// AlignMax is passed as the number of names when this table is searched, so a new Align value
// needs an entry here, at its own position.
static_assert(sizeof(alignments) / sizeof(alignments[0]) == AlignMax);

struct FontName {
    const char* name;
    GuiFont font;
};
// Name and font are paired explicitly, so the order is free here, unlike in the tables searched by
// position. A font added here must also be one that canvas_text_nudge takes, since that halts on
// others.
const FontName fonts[] = {{"small", GuiFontBf4x5},
                          {"medium_condensed", GuiFontBf5x7CondensedNumerals},
                          {"medium", GuiFontBf5x7},
                          {"big", GuiFontBf7x10}};

// The index found here is cast straight to CountdownDirection, and that of the next table to
// CountdownShowHour, so the order of the names must follow the enums. The searches pass the count
// 2 as a literal, which has to change with the tables.
const char* const directions[] = {"time_left", "time_since"};
const char* const show_hours[] = {"always", "when_non_zero"};

// A JSON string of the element; false when absent or not a string.
bool json_text(struct mg_str json, const char* path, std::string* out) {
    char* text = mg_json_get_str(json, path);
    if(text == nullptr)
        return false;
    // The parser's string is a heap copy that must go back through mg_free; the text is taken over
    // first, so callers have nothing to release.
    out->assign(text);
    mg_free(text);
    return true;
}

// Reads up to the first character that is no digit: "1700000000abc" gives 1700000000. Text without
// a leading number gives 0, and a number too large for 64 bits stops at the type's limit.
int64_t leading_digits_to_int64(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The copy comes from strdup, so it belongs to the C heap and not to new; the element it is stored
// in becomes its owner.
char* copy_text(const std::string& text) {
    return strdup(text.c_str());
}

bool parse_color(struct mg_str json, Color* color) {
    *color = Color{0xFF, 0xFF, 0xFF, 0xFF};
    std::string text;
    // An absent colour keeps the opaque white set above. One that is present must be a string that
    // parses, so a number here makes the element invalid.
    if(mg_json_get_tok(json, "$.color").len == 0)
        return true;
    return json_text(json, "$.color", &text) && color_parse_hexa_string(text.c_str(), color);
}

typedef bool (*ApiDisplayElementTypeParser)(CanvasElement* element, const char* app_id,
                                            struct mg_str json);

bool api_display_draw_parse_text_element(CanvasElement* element, const char* app_id,
                                         struct mg_str json) {
    (void)app_id;
    element->type = CanvasElementTypeText;
    std::string text;
    if(!json_text(json, "$.text", &text))
        return false;
    // Stored before the font is checked. If a later field fails, the element already owns this
    // copy, and api_display_draw_parse_element releases it.
    element->text.text_str = copy_text(text);
    std::string font;
    if(!json_text(json, "$.font", &font))
        return false;
    bool font_known = false;
    for(const FontName& entry : fonts) {
        if(font == entry.name) {
            element->text.font = entry.font;
            font_known = true;
        }
    }
    if(!font_known || !parse_color(json, &element->text.color))
        return false;
    double number = 0;
    if(mg_json_get_tok(json, "$.width").len != 0) {
        // A width that is given must be above zero, while leaving it out keeps the zero of the
        // cleared element. The upper bound keeps the conversion to uint32_t defined.
        if(!mg_json_get_num(json, "$.width", &number) || number < DBL_EPSILON ||
           number > UINT32_MAX)
            return false;
        element->text.width = static_cast<uint32_t>(number);
    }
    if(mg_json_get_tok(json, "$.scroll_rate").len != 0) {
        // Unlike the width, a rate of 0 is accepted; the small negative margin lets a rounded zero
        // pass, which the cast then truncates to 0.
        if(!mg_json_get_num(json, "$.scroll_rate", &number) || number < -DBL_EPSILON ||
           number > UINT32_MAX)
            return false;
        element->text.scroll_rate_cpm = static_cast<uint32_t>(number);
    }
    return true;
}

bool api_display_draw_parse_image_element(CanvasElement* element, const char* app_id,
                                          struct mg_str json) {
    // Type and string are set before anything can fail, so that the caller's canvas_element_clear
    // meets an image element with its path string allocated.
    element->type = CanvasElementTypeImage;
    element->image.file_path = mivo_string_alloc();
    std::string path;
    std::string builtin;
    const bool has_path = json_text(json, "$.path", &path);
    const bool has_builtin = json_text(json, "$.builtin_image", &builtin);
    // Exactly one of the two sources must be given: both together are refused, and so are neither.
    if(has_path == has_builtin)
        return false;
    if(has_path) {
        // Both parts come from the request and end up in a file path, so each is checked for
        // components such as ".." that would climb out of the folder. With app_id "demo" and path
        // "a/b.bin" the result is /ext/assets/demo/a/b.bin.
        if(!mg_path_is_sane(mg_str(path.c_str())) || !mg_path_is_sane(mg_str(app_id)))
            return false;
        mivo_string_printf(element->image.file_path, "%s/%s/%s", "/ext/assets", app_id,
                           path.c_str());
        return true;
    }
    const size_t first = builtin.find('/');
    if(first == std::string::npos)
        return false;
    // The application is what stands before the first slash and the image what follows the last
    // one; anything between is dropped. "weather/icons/sun" thus becomes
    // /ext/apps_assets/weather/images/sun.bin.
    const std::string application = builtin.substr(0, first);
    const std::string image = builtin.substr(builtin.rfind('/') + 1);
    if(!mg_path_is_sane(mg_str(application.c_str())) || !mg_path_is_sane(mg_str(image.c_str())))
        return false;
    mivo_string_printf(element->image.file_path, "/ext/apps_assets/%s/images/%s.bin",
                       application.c_str(), image.c_str());
    return true;
}

bool api_display_draw_parse_countdown_element(CanvasElement* element, const char* app_id,
                                              struct mg_str json) {
    (void)app_id;
    element->type = CanvasElementTypeCountdown;
    if(!parse_color(json, &element->countdown.color))
        return false;
    std::string timestamp;
    std::string direction;
    std::string hours;
    // All three strings are required, also the hours setting; only the colour has a default.
    if(!json_text(json, "$.timestamp", &timestamp) || !json_text(json, "$.direction", &direction) ||
       !json_text(json, "$.show_hours", &hours))
        return false;
    element->countdown.timestamp = leading_digits_to_int64(timestamp);
    element->countdown.direction =
        static_cast<CountdownDirection>(value_index_string(direction.c_str(), directions, 2));
    element->countdown.hours =
        static_cast<CountdownShowHour>(value_index_string(hours.c_str(), show_hours, 2));
    return true;
}

// Ties the "type" text of an element to the function that reads the fields special to it. A new
// element type needs a row in the table below and a parser that sets element->type before it
// allocates.
struct ApiDisplayElementTypeAssoc {
    const char* type;
    ApiDisplayElementTypeParser parser;
};

const ApiDisplayElementTypeAssoc element_parsers[] = {
    {"text", api_display_draw_parse_text_element},
    {"image", api_display_draw_parse_image_element},
    {"countdown", api_display_draw_parse_countdown_element},
};

// Fills element from its JSON; false when it is invalid. The element owns
// what it was given so far either way.
bool api_display_draw_fill_element(CanvasElement* element, const char* app_id, struct mg_str json) {
    // The front display is the default and stays when "$.display" is absent.
    element->display = GuiDisplayIdFront;
    std::string text;
    if(!json_text(json, "$.id", &text))
        return false;
    element->id = copy_text(text);
    // Any negative number reads as no time-out; above 32 bits it is refused.
    double timeout = 0;
    // An absent time-out leaves 0, which means none. The comparison is negated so that a value
    // that compares with nothing, a NaN, is refused as well.
    if(mg_json_get_num(json, "$.timeout", &timeout) && !(timeout <= UINT32_MAX))
        return false;
    element->timeout = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
    if(json_text(json, "$.display_until", &text))
        element->display_until = leading_digits_to_int64(text);
    // An element may end after a duration or at a point in time, not both. Zero counts as not
    // given on either side.
    if(element->timeout > 0 && element->display_until > 0)
        return false;
    // Their low 16 bits are kept, of a number the device's long can hold.
    long x = 0;
    long y = 0;
    // Only the out-of-range result refuses the element; with the others, parsing goes on with what
    // x and y hold, which is 0 unless the call stored a number.
    if(http_json_get_integer(json, "$.x", INT32_MIN, INT32_MAX, &x) == HttpJsonIntegerOutOfRange ||
       http_json_get_integer(json, "$.y", INT32_MIN, INT32_MAX, &y) == HttpJsonIntegerOutOfRange)
        return false;
    // For example 70000 passes the range check and is stored as 70000 - 65536 = 4464.
    element->x = static_cast<int16_t>(x);
    element->y = static_cast<int16_t>(y);
    if(mg_json_get_tok(json, "$.align").len != 0) {
        if(!json_text(json, "$.align", &text))
            return false;
        const size_t align = value_index_string(text.c_str(), alignments, AlignMax);
        // AlignDefault is position 0, the entry without a name, so a request cannot ask for it by
        // text. It is what an element keeps when "$.align" is absent, through the zero fill.
        if(align == AlignDefault)
            return false;
        element->align = static_cast<Align>(align);
    }
    if(mg_json_get_tok(json, "$.display").len != 0) {
        if(!json_text(json, "$.display", &text))
            return false;
        if(text == "front")
            element->display = GuiDisplayIdFront;
        else if(text == "back")
            element->display = GuiDisplayIdBack;
        else
            return false;
    }
    if(!json_text(json, "$.type", &text))
        return false;
    // The common fields are complete by now; the type's own parser has the last word on whether
    // the element is valid. An unknown type falls through to false.
    for(const ApiDisplayElementTypeAssoc& entry : element_parsers)
        if(text == entry.type)
            return entry.parser(element, app_id, json);
    return false;
}

bool api_display_draw_parse_element(CanvasElementsArray* array, const char* app_id,
                                    struct mg_str json) {
    CanvasElement element;
    // Zero is the "not given" value of the optional fields and makes the owned pointers null, so
    // an element that fails at its first field can still be cleared.
    std::memset(&element, 0, sizeof(element));
    // Text is the zero-filled element's type until a parser sets its own,
    // so that its owned text can be released the same way.
    element.type = CanvasElementTypeText;
    const bool valid = api_display_draw_fill_element(&element, app_id, json);
    if(valid)
        canvas_elements_array_push_back(array, &element);
    // Runs after a successful push too, so the array has to hold its own copies of the id, text or
    // path and must not share this element's pointers.
    canvas_element_clear(&element);
    return valid;
}

// True when the canvas runs or was started and has shown up; otherwise the
// reply has been sent.
bool api_display_canvas_open(struct mg_connection* c, CanvasApp** canvas) {
    // On true the caller holds an open canvas record and must close it. On false a reply has gone
    // out already and a second one must not follow.
    if(!mivo_record_exists(RECORD_CANVAS)) {
        auto* loader = mivo::record_open(records::loader);
        MivoString* name = mivo_string_alloc();
        const bool running = loader_get_application_name(loader, name);
        // The power-on flow ends by itself and takes no exit request: a
        // replacement asked for meanwhile would halt the desktop.
        const bool busy = running && (std::strcmp(mivo_string_get_cstr(name), "Vorn") == 0 ||
                                      std::strcmp(mivo_string_get_cstr(name), "Power On") == 0);
        mivo_string_free(name);
        mivo_record_close(RECORD_LOADER);
        if(busy) {
            http_reply_error(c, 423, "Loader is busy with another app");
            return false;
        }
        auto* desktop = mivo::record_open(records::desktop);
        // Acceptance only means that the start was requested; the canvas is usable once its record
        // appears, which the timed open below waits for.
        const bool accepted = desktop_replace_current_app(desktop, "canvas", "");
        mivo_record_close(RECORD_DESKTOP);
        if(!accepted) {
            http_reply_error(c, 503, "Failed to load app");
            return false;
        }
    }
    void* data = nullptr;
    if(!mivo_record_open_timeout(RECORD_CANVAS, kCanvasStartLimitMs, &data)) {
        MIVO_LOG_E(TAG, "Canvas did not start");
        http_reply_error(c, 503, "Failed to load app");
        return false;
    }
    *canvas = static_cast<CanvasApp*>(data);
    return true;
}

bool api_display_canvas_runs() {
    auto* loader = mivo::record_open(records::loader);
    MivoString* name = mivo_string_alloc();
    const bool runs = loader_get_application_name(loader, name) &&
                      std::strcmp(mivo_string_get_cstr(name), "Canvas") == 0;
    mivo_string_free(name);
    mivo_record_close(RECORD_LOADER);
    return runs;
}

// Waits until an ending canvas has gone: its record removed and the loader
// done with it, so that the desktop can start the next one.
bool api_display_canvas_wait_ended() {
    for(uint32_t waited = 0;; waited += kCanvasEndPollMs) {
        // Both conditions are needed, as the record may be gone while the loader still has the
        // application. The test comes before the first sleep, so a canvas already gone costs no
        // delay; otherwise up to 1000 sleeps of 10 ms follow.
        if(!mivo_record_exists(RECORD_CANVAS) && !api_display_canvas_runs())
            return true;
        if(waited >= kCanvasStartLimitMs)
            return false;
        mivo_delay_ms(kCanvasEndPollMs);
    }
}

// Shows the elements on the running canvas, or on a new one when the
// running one is ending (a DELETE just before, the Back key, its last
// element timed out): an ending canvas refuses them, and a refusal for
// that reason is no bad request. Only a canvas that refuses them while it
// goes on (an id reused with another type) gets 400.
void api_display_show(struct mg_connection* c, const char* app_id,
                      const CanvasElementsArray* array) {
    // A second canvas that ends at once (the user leaves it) is not chased.
    for(int attempt = 0; attempt < 2; ++attempt) {
        CanvasApp* canvas = nullptr;
        if(!api_display_canvas_open(c, &canvas))
            return;
        const bool shown = canvas_show_elements(canvas, app_id, array);
        // Asked while the record is still open, because the pointer must not be used after the
        // close. Elements that were shown count as a success even if the canvas starts to end
        // right afterwards.
        const bool ending = !shown && canvas_is_ending(canvas);
        mivo_record_close(RECORD_CANVAS);
        if(!ending) {
            if(shown)
                http_reply_ok(c);
            else
                http_reply_error(c, 400, "Bad Request");
            return;
        }
        if(attempt > 0) {
            MIVO_LOG_E(TAG, "Canvas ended again before showing the elements");
            break;
        }
        MIVO_LOG_D(TAG, "Canvas is ending, waiting to start it again");
        if(!api_display_canvas_wait_ended()) {
            MIVO_LOG_E(TAG, "Canvas did not end");
            break;
        }
    }
    // Reached through the two breaks: the canvas did not end in time, or the second attempt met an
    // ending one too.
    http_reply_error(c, 503, "Failed to load app");
}

bool api_display_draw_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    (void)context;
    if(!http_rest_is_empty(rest))
        return false;
    std::string app_id;
    const bool has_app_id = json_text(hm->body, "$.app_id", &app_id);
    const struct mg_str elements = mg_json_get_tok(hm->body, "$.elements");
    // An absent list has length 0 and is refused before its first character is read. "[]" passes
    // here and is caught by the size test after the loop.
    if(!has_app_id || elements.len <= 1 || elements.buf[0] != '[') {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    CanvasElementsArray* array = canvas_elements_array_alloc();
    bool valid = true;
    size_t ofs = 0;
    struct mg_str value;
    // mg_json_next returns the offset of the following item, or 0 at the end of the list. The
    // first invalid element stops the walk.
    while(valid && (ofs = mg_json_next(elements, ofs, nullptr, &value)) > 0)
        valid = api_display_draw_parse_element(array, app_id.c_str(), value);
    if(!valid || canvas_elements_array_size(array) == 0) {
        http_reply_error(c, 400, "Bad Request");
    } else {
        api_display_show(c, app_id.c_str(), array);
    }
    // The array stays with this handler, whether it was shown or refused, and is freed once the
    // reply is made.
    canvas_elements_array_free(array);
    return true;
}

bool api_display_delete_callback(struct mg_str rest, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context) {
    (void)context;
    if(!http_rest_is_empty(rest))
        return false;
    std::string app_id;
    const bool has_app_id = http_get_var_limited(hm, "app_id", kAppIdLimit, &app_id);
    // A delete does not start a canvas: when none runs there is nothing to clear and the reply is
    // still a success, as it is when the record does not appear in time.
    if(api_display_canvas_runs()) {
        // The canvas may be ending on its own: a short wait, then nothing to clear.
        void* data = nullptr;
        if(mivo_record_open_timeout(RECORD_CANVAS, kCanvasStartLimitMs, &data)) {
            // Without an app_id a null pointer is passed, which a clear request allows.
            canvas_delete_elements(static_cast<CanvasApp*>(data),
                                   has_app_id ? app_id.c_str() : nullptr);
            mivo_record_close(RECORD_CANVAS);
        }
    }
    http_reply_ok(c);
    return true;
}

// Adds one member with its value as a string, also for numbers: levels 255 and 40 produce
// {"front":"auto","back":"40"} once the caller has added the comma and the braces.
void append_brightness(std::string* out, const char* name, uint8_t value) {
    out->append("\"").append(name).append("\":\"");
    out->append(value == kBrightnessAuto ? std::string("auto") : std::to_string(value));
    out->append("\"");
}

bool api_display_get_brightness_callback(struct mg_str rest, struct mg_connection* c,
                                         struct mg_http_message* hm, void* context) {
    (void)hm;
    (void)context;
    if(!http_rest_is_empty(rest))
        return false;
    auto* front = mivo::record_open(records::front_display);
    const uint8_t front_value = front_display_get_brightness_setting(front);
    mivo_record_close(RECORD_FRONT_DISPLAY);
    auto* back = mivo::record_open(records::back_display);
    const uint8_t back_value = back_display_get_brightness(back);
    mivo_record_close(RECORD_BACK_DISPLAY);
    std::string body;
    append_brightness(&body, "front", front_value);
    body.append(",");
    append_brightness(&body, "back", back_value);
    mg_http_reply(c, 200, HTTP_HEADERS_JSON, "{%s}\n", body.c_str());
    return true;
}

// "auto" or 0 to 100.
bool parse_brightness(const std::string& text, uint8_t* value) {
    if(text == "auto") {
        *value = kBrightnessAuto;
        return true;
    }
    // Without this test the loop would not run and an empty value would read as 0.
    if(text.empty())
        return false;
    unsigned number = 0;
    for(char ch : text) {
        if(ch < '0' || ch > '9')
            return false;
        // Builds the number digit by digit: "75" gives 7, then 7 * 10 + 5 = 75. Signs and spaces
        // were refused above, and leading zeros do no harm.
        number = number * 10 + static_cast<unsigned>(ch - '0');
    }
    if(number > 100)
        return false;
    *value = static_cast<uint8_t>(number);
    return true;
}

bool api_display_set_brightness_callback(struct mg_str rest, struct mg_connection* c,
                                         struct mg_http_message* hm, void* context) {
    (void)context;
    if(!http_rest_is_empty(rest))
        return false;
    std::string front_text;
    std::string back_text;
    const bool has_front = http_get_var_limited(hm, "front", kBrightnessLimit, &front_text);
    const bool has_back = http_get_var_limited(hm, "back", kBrightnessLimit, &back_text);
    // A request must have a query string and name at least one display; a display that is not
    // named keeps its level.
    if(hm->query.len == 0 || (!has_front && !has_back)) {
        http_reply_error(c, 400, "Bad Request");
        return true;
    }
    uint8_t value = 0;
    if(has_front) {
        if(!parse_brightness(front_text, &value)) {
            http_reply_error(c, 400, "Bad Request");
            return true;
        }
        auto* front = mivo::record_open(records::front_display);
        front_display_set_brightness(front, value);
        mivo_record_close(RECORD_FRONT_DISPLAY);
    }
    if(has_back) {
        if(!parse_brightness(back_text, &value)) {
            http_reply_error(c, 400, "Bad Request");
            return true;
        }
        auto* back = mivo::record_open(records::back_display);
        back_display_set_brightness(back, value);
        mivo_record_close(RECORD_BACK_DISPLAY);
    }
    http_reply_ok(c);
    return true;
}

// Each path occurs twice and is told apart by its method, so a new operation on the same path is
// another row.
const HttpHandler handlers_display[] = {
    {.uri = "draw",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_display_draw_callback},
    {.uri = "draw",
     .method = "DELETE",
     .type = HttpHandlerCustom,
     .on_request = api_display_delete_callback},
    {.uri = "brightness",
     .method = "GET",
     .type = HttpHandlerCustom,
     .on_request = api_display_get_brightness_callback},
    {.uri = "brightness",
     .method = "POST",
     .type = HttpHandlerCustom,
     .on_request = api_display_set_brightness_callback},
};

} // namespace

// The result is handed out as an untyped pointer; it is the context http_api_display_callback
// expects and must be released with http_api_display_free.
void* http_api_display_alloc(void) {
    auto* ctx = mivo_new<ApiDisplayCtx>();
    http_handler_add_table(&ctx->handlers, handlers_display,
                           sizeof(handlers_display) / sizeof(handlers_display[0]));
    return ctx;
}

void http_api_display_free(void* context) {
    auto* ctx = static_cast<ApiDisplayCtx*>(context);
    // The list lives inside the context, so its contents are released before the context itself.
    http_handlers_free(&ctx->handlers);
    mivo_delete(ctx);
}

bool http_api_display_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context) {
    auto* ctx = static_cast<ApiDisplayCtx*>(context);
    return http_handle_request(rest, &ctx->handlers, c, hm);
}
