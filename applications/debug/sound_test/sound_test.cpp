// The sound test application.
#include "sound_test/sound_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/label.h"
#include "gui_modules/var_item_list.h"
#include "storage/storage.h"
#include "storage/storage_dir_walk.h"

// Lists the sound files of three folders, offers each list as a selector on the back display and
// plays the selected file when the matching key is pressed. The input callback only raises event
// bits; the event loop's callback then reads the selector and starts playback. Selector positions
// and name lists share the same order, so a selector value serves directly as an index into the
// names. The lists are read once at the start and stay unchanged until the widgets are gone.
#define TAG "Sound"

namespace {

enum SoundButton : uint8_t {
    SoundButtonStart = 0,
    SoundButtonBack = 1,
    SoundButtonOk = 2,
    SoundButtonMax = 3,
};

// Each event is a bit of its own, so several can arrive in one call: 24 means START and BACK
// together.
enum : uint32_t {
    SoundCustomEventExit = 1,
    SoundCustomEventSoundStart = 8,
    SoundCustomEventSoundBack = 16,
    SoundCustomEventSoundOk = 32,
};

struct SoundButtonInfo {
    const char* label;
    const char* folder;
    uint32_t event;
};

// Indexed by SoundButton, so the rows must keep the order of that enum.
const SoundButtonInfo kButtons[SoundButtonMax] = {
    {"START", "/ext/sound/START", SoundCustomEventSoundStart},
    {"BACK", "/ext/sound/BACK", SoundCustomEventSoundBack},
    {"OK", "/ext/sound/OK", SoundCustomEventSoundOk},
};

constexpr const char* kExtension = ".snd";

// Allocated as zeroed memory without running constructors, so members must be plain values or
// pointers. That is why the name lists are created separately with new.
struct Sound {
    MivoEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    VarItem* var_list_sound_items[SoundButtonMax];
    VarItemList* var_list;
    Label* footer_label;
    std::vector<std::string>* button_sounds[SoundButtonMax];
};

// Accepts plain files whose name ends in ".snd" in exactly this case and has at least one
// character before it; "a.snd" passes, ".snd" and "A.SND" do not.
bool sound_filter(const char* name, FileInfo* fileinfo, void*) {
    MIVO_LOG_D(TAG, "Filter %s", name);
    if(fileinfo->flags & FSF_DIRECTORY)
        return false;
    size_t length = strlen(name);
    size_t ext = strlen(kExtension);
    return length > ext && strcmp(name + length - ext, kExtension) == 0;
}

// Fills names with bare file names and leaves at least one entry, the placeholder when nothing was
// found or the folder could not be opened.
void sound_list(Storage* storage, const char* folder, std::vector<std::string>* names) {
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, false);
    dir_walk_set_filter_cb(walk, sound_filter, nullptr);
    if(dir_walk_open(walk, folder)) {
        MivoString* path = mivo_string_alloc();
        FileInfo info;
        while(dir_walk_read(walk, path, &info) == DirWalkOK) {
            std::string name(mivo_string_get_cstr(path));
            // Reduces "/ext/sound/OK/beep.snd" to "beep.snd" and then to "beep"; sound_play puts
            // the folder and extension back.
            size_t slash = name.rfind('/');
            if(slash != std::string::npos)
                name.erase(0, slash + 1);
            // The subtraction cannot go below zero, because the filter let through only names
            // longer than the extension.
            name.erase(name.size() - strlen(kExtension));
            MIVO_LOG_D(TAG, "Add sound: %s", name.c_str());
            names->push_back(name);
        }
        mivo_string_free(path);
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
    if(names->empty())
        names->emplace_back(SOUND_TEST_NO_DATA);
}

// Pressing Back asks for its sound, while only the long press asks to leave.
bool sound_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<Sound*>(context);
    if(event->type == InputTypePress) {
        if(event->key == InputKeyStart)
            mivo_event_loop_set_custom_event(app->event_loop, SoundCustomEventSoundStart);
        else if(event->key == InputKeyBack)
            mivo_event_loop_set_custom_event(app->event_loop, SoundCustomEventSoundBack);
        else if(event->key == InputKeyOk)
            mivo_event_loop_set_custom_event(app->event_loop, SoundCustomEventSoundOk);
    } else if(event->type == InputTypeLong && event->key == InputKeyBack) {
        mivo_event_loop_set_custom_event(app->event_loop, SoundCustomEventExit);
    }
    return true;
}

void sound_play(Sound* app, SoundButton button) {
    // The lock covers just the reading of the selector and is released before the path is built
    // and the file played.
    gui_lock(app->gui);
    auto index = static_cast<size_t>(var_item_get_value(app->var_list_sound_items[button]));
    gui_unlock(app->gui);
    const std::vector<std::string>& names = *app->button_sounds[button];
    // The placeholder stands for an empty folder, so there is no file to play.
    if(index >= names.size() || names[index] == SOUND_TEST_NO_DATA)
        return;
    // With START and the name "beep" this gives "/ext/sound/START/beep.snd".
    std::string path = std::string(kButtons[button].folder) + "/" + names[index] + kExtension;
    MIVO_LOG_I(TAG, "Play %s", path.c_str());
    if(!audio_play_file(app->audio, path.c_str()))
        MIVO_LOG_W(TAG, "Cannot play %s", path.c_str());
}

void sound_custom_event_callback(uint32_t events, void* context) {
    auto* app = static_cast<Sound*>(context);
    // Leaving comes first: sounds requested in the same call are dropped.
    if(events & SoundCustomEventExit) {
        mivo_event_loop_stop(app->event_loop);
        return;
    }
    for(uint8_t b = 0; b < SoundButtonMax; b++)
        if(events & kButtons[b].event)
            sound_play(app, static_cast<SoundButton>(b));
}

} // namespace

extern "C" int32_t sound_app(void* context) {
    (void)context;
    auto* app = static_cast<Sound*>(memmgr_calloc(1, sizeof(Sound)));
    app->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(app->event_loop, sound_custom_event_callback, app);
    app->audio = mivo::record_open(records::audio);
    app->gui = mivo::record_open(records::gui);
    auto* storage = mivo::record_open(records::storage);
    // The folders are read before the GUI lock is taken, so slow storage does not hold up the
    // display. Files added later show up only after a restart of the application.
    for(uint8_t b = 0; b < SoundButtonMax; b++) {
        app->button_sounds[b] = new std::vector<std::string>();
        sound_list(storage, kButtons[b].folder, app->button_sounds[b]);
    }
    mivo_record_close(RECORD_STORAGE);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    Widget* root = gui_layer_get_root_widget(layer, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(root);
    // A height of 80 percent leaves the lowest fifth of the screen for the footer.
    widget_set_size(var_item_list_get_base(app->var_list), LV_PCT(100), LV_PCT(80));
    for(uint8_t b = 0; b < SoundButtonMax; b++) {
        // This array of pointers lives for one round only, but the strings it points to stay in
        // button_sounds, which must not change while the list exists.
        std::vector<const char*> texts;
        for(const std::string& name : *app->button_sounds[b])
            texts.push_back(name.c_str());
        app->var_list_sound_items[b] =
            var_item_list_add_selector(app->var_list, kButtons[b].label, nullptr, texts.data(),
                                       static_cast<uint32_t>(texts.size()), nullptr, nullptr);
    }
    app->footer_label = label_alloc(root);
    widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
    label_set_text(app->footer_label, "Hold 'Back' to exit");
    // Added last, when the selectors that a key press leads to already exist.
    gui_layer_add_input_callback(layer, sound_input_callback, app);
    gui_unlock(app->gui);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    // Removed before the widgets and the event loop are freed, since the callback posts to that
    // loop and its events read the selectors.
    gui_layer_remove_input_callback(layer, sound_input_callback);
    var_item_list_free(app->var_list);
    label_free(app->footer_label);
    gui_unlock(app->gui);
    // The names go after the list that was built from their pointers.
    for(auto* names : app->button_sounds)
        delete names;
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_AUDIO);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}
