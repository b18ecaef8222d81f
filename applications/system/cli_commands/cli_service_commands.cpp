/**
 * @file cli_service_commands.cpp
 * Device commands that talk to services: device information, the displays,
 * the status lights, audio playback and the co-processor's shell.
 */
#include "cli_commands/cli_commands.h"

#include "audio/audio.h"
#include "back_display/back_display.h"
#include "cli_intercom/cli_intercom.h"
#include "core/kernel.h"
#include "core/record.h"
#include "core/scoped.h"
#include "core/thread.h"
#include "device_name/device_name.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "mivo_hal_version.h"
#include "status_lights/status_lights.h"
#include "storage/storage.h"
#include "toolbox/color.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Left-aligns the key in 30 columns so that the values line up; hal_info_print and the lines
// printed directly share it.
constexpr const char* kInfoFormat = "%-30s: %s\r\n";
// Also the delay with which display_show notices Ctrl+C or a closed connection, up to about 50 ms.
constexpr uint32_t kDisplayShowPollMs = 50;
// Stands for "auto" in the brightness calls. Typed numbers are capped at 100, so they cannot
// collide with it.
constexpr uint8_t kBrightnessAuto = 255;

// Frees the string when its StringPtr ends, so commands can return early after a bad argument.
struct MivoStringDeleter {
    void operator()(MivoString* string) const {
        mivo_string_free(string);
    }
};
using StringPtr = std::unique_ptr<MivoString, MivoStringDeleter>;

StringPtr string_alloc() {
    return StringPtr(mivo_string_alloc());
}

// Holds the storage record just for this one question; it is closed again on return.
bool file_exists(const char* path) {
    mivo::OpenRecord<Storage> storage(records::storage);
    return storage_file_exists(storage.get(), path);
}

// Callback for mivo_hal_info_get, which hands over one key and value per call.
void hal_info_print(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf(kInfoFormat, key, value);
}

// A whole word of decimal digits within [0, max]; no sign, no trailing text.
bool parse_unsigned(const MivoString* word, long max, long* value) {
    const char* text = mivo_string_get_cstr(word);
    // strtol itself would skip leading blanks and accept a sign, so the first character must be a
    // digit. This also refuses an empty word.
    if(*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    // "12a" stops at the 'a' and fails, and so does 300 with a max of 255. A number too large for
    // long comes back as LONG_MAX, which passes only if max is LONG_MAX. On failure value is left
    // untouched.
    if(*end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

void display_usage() {
    printf("Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n");
    puts("Actions:\r");
    puts("\tshow <path_file> - show image from path_file\r");
    puts("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r");
}

void display_show(PipeSide* pipe, GuiDisplayId display_id, MivoString* args) {
    StringPtr path = string_alloc();
    // Quotes allow a path with blanks in it. The existence check runs before the display is
    // touched.
    if(!args_read_probably_quoted_string_and_trim(args, path.get()) ||
       !file_exists(mivo_string_get_cstr(path.get()))) {
        printf("Error! File not found '%s'", mivo_string_get_cstr(path.get()));
        return;
    }

    mivo::OpenRecord<Gui> gui(records::gui);
    // LVGL is not thread-safe, so each group of calls on its objects is made under the GUI lock.
    // The lock is dropped while waiting below, because holding it would stop the GUI for as long
    // as the image is shown.
    gui_lock(gui.get());
    GuiLayer* layer = gui_get_layer(gui.get(), GuiLayerIdSystem);
    lv_obj_t* root = reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(layer, display_id));
    lv_obj_t* image = lv_image_create(root);
    lv_image_set_src(image, mivo_string_get_cstr(path.get()));
    // A source that cannot be decoded is not taken.
    const bool shown = lv_image_get_src(image) != nullptr;
    gui_unlock(gui.get());

    if(shown) {
        // Sends out what is buffered before the command settles into its wait.
        mivo_thread_stdout_flush();
        // The image stays up until the user presses Ctrl+C or the connection goes away.
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            mivo_delay_ms(kDisplayShowPollMs);
        }
    } else {
        printf("Error! Unable to set '%s' as image source", mivo_string_get_cstr(path.get()));
    }

    // Both outcomes end here: the image object was created even if its source was refused, so it
    // has to be deleted either way.
    gui_lock(gui.get());
    lv_obj_delete(image);
    gui_unlock(gui.get());
}

void display_brightness(GuiDisplayId display_id, MivoString* args) {
    StringPtr word = string_alloc();
    // The result is not checked: with no word given the string stays empty, is not "auto" and
    // fails to parse, which leads to the error message.
    args_read_string_and_trim(args, word.get());
    uint8_t brightness = kBrightnessAuto;
    if(!mivo_string_equal_str(word.get(), "auto")) {
        long value = 0;
        // With LONG_MAX as the limit, large numbers are accepted here and capped below, so 250
        // sets 100 instead of being refused.
        if(!parse_unsigned(word.get(), LONG_MAX, &value)) {
            printf("Error! Unable to parse '%s' as brightness value ",
                   mivo_string_get_cstr(word.get()));
            return;
        }
        brightness = static_cast<uint8_t>(value > 100 ? 100 : value);
    }
    if(display_id == GuiDisplayIdFront) {
        mivo::OpenRecord<FrontDisplaySrv> display(records::front_display);
        front_display_set_brightness(display.get(), brightness);
    } else {
        mivo::OpenRecord<BackDisplaySrv> display(records::back_display);
        back_display_set_brightness(display.get(), brightness);
    }
}

void status_lights_usage() {
    puts("Usage:\r");
    puts("status_lights <0-255> <0-255> <0-255>\r");
}

void audio_usage(const char* word) {
    printf("Invalid command %s\r\n", word);
    puts("Usage:\r");
    puts("audio start <path>\r");
    puts("audio stop\r");
}

} // namespace

extern "C" {

void cli_command_device_info(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    {
        StringPtr name = string_alloc();
        mivo::OpenRecord<DeviceName> device_name(records::device_name);
        device_name_get(device_name.get(), name.get());
        printf(kInfoFormat, "name", mivo_string_get_cstr(name.get()));
    }
    mivo_hal_info_get(hal_info_print, '_', nullptr);
    // The co-processor's answer goes straight into the pipe: what was
    // printed so far must be there first.
    mivo_thread_stdout_flush();
    // The return value tells whether the co-processor answered; it decides the line end and the
    // status line below.
    const bool ok = cli_command_sl_cli_send_command_get_response(pipe, "device_info");
    // The line end before the shell's prompt is not part of the answer.
    if(ok)
        printf("\r\n");
    printf(kInfoFormat, "sl_intercom_status", ok ? "ok" : "error");
}

void cli_command_display(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    StringPtr display = string_alloc();
    StringPtr action = string_alloc();
    // Missing words leave the strings empty, and an empty string matches no display or action, so
    // both cases end in the usage text.
    args_read_string_and_trim(args, display.get());
    args_read_string_and_trim(args, action.get());

    GuiDisplayId display_id;
    if(mivo_string_equal_str(display.get(), "front")) {
        display_id = GuiDisplayIdFront;
    } else if(mivo_string_equal_str(display.get(), "back")) {
        display_id = GuiDisplayIdBack;
    } else {
        display_usage();
        return;
    }

    if(mivo_string_equal_str(action.get(), "show")) {
        display_show(pipe, display_id, args);
    } else if(mivo_string_equal_str(action.get(), "brightness")) {
        display_brightness(display_id, args);
    } else {
        display_usage();
    }
}

void cli_command_status_lights(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    long rgb[3] = {};
    StringPtr word = string_alloc();
    // All three numbers must parse before the lights are touched: "10 20 300" prints the usage and
    // keeps the current colour. Words are taken in the order red, green, blue.
    for(long& value : rgb) {
        if(!args_read_string_and_trim(args, word.get()) ||
           !parse_unsigned(word.get(), 255, &value)) {
            status_lights_usage();
            return;
        }
    }
    Color color = {};
    color.b = static_cast<uint8_t>(rgb[2]);
    color.g = static_cast<uint8_t>(rgb[1]);
    color.r = static_cast<uint8_t>(rgb[0]);
    color.a = 255;
    mivo::OpenRecord<StatusLights> status_lights(records::status_lights);
    status_lights_run_preset(status_lights.get(), StatusLightsPresetStaticColor, color);
}

void cli_command_audio(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    StringPtr word = string_alloc();
    if(!args_read_string_and_trim(args, word.get()))
        return;

    if(mivo_string_equal_str(word.get(), "start")) {
        StringPtr path = string_alloc();
        args_read_probably_quoted_string_and_trim(args, path.get());
        // Points into path's own storage, so path must stay alive and unchanged for as long as
        // file is used.
        const char* file = mivo_string_get_cstr(path.get());
        if(mivo_string_empty(path.get()) || !file_exists(file)) {
            printf("File %s does not exist\r\n", file);
            return;
        }
        // Opened only once the file is known to exist, and closed when this branch ends.
        mivo::OpenRecord<Audio> audio(records::audio);
        if(!audio_play_file(audio.get(), file)) {
            printf("Failed to play file %s\r\n", file);
        }
    } else if(mivo_string_equal_str(word.get(), "stop")) {
        mivo::OpenRecord<Audio> audio(records::audio);
        audio_stop(audio.get());
    } else {
        audio_usage(mivo_string_get_cstr(word.get()));
    }
}

void cli_command_sl_cli(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    // The tunnel uses the pipe directly, so buffered output has to go out first or it would turn
    // up in the middle of the co-processor's text.
    mivo_thread_stdout_flush();
    mivo::OpenRecord<CliIntercom> cli_intercom(records::cli_intercom);
    // Anyone on a command line can ask for the tunnel while another holds it.
    switch(cli_intercom_spawn(cli_intercom.get(), pipe)) {
        case CliIntercomSpawnStatusOk:
            // Blocks until the tunnel ends, which keeps this shell from reading the same pipe
            // meanwhile.
            cli_intercom_join(cli_intercom.get());
            break;
        case CliIntercomSpawnStatusChannelTaken:
            printf("Error! Co-processor shell is in use by another session\r\n");
            break;
        default:
            printf("Error! Co-processor shell is not reachable\r\n");
            break;
    }
}

} // extern "C"
