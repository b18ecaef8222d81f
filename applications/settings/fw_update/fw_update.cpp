/*
 * Looks for a newer firmware, downloads it on a key press, checks its SHA-256 and installs it,
 * showing progress on both displays. The update checker and the updater report on their own
 * threads; their callbacks only feed FwUpdateModel and post the event it returns. The scene's
 * event handler does the rest step by step: redraw, start the download, verify the bundle,
 * install. The model is the state shared between those threads, while widgets are touched only
 * under the GUI lock. Model, strings and widgets must exist before the subscriptions are made, and
 * the subscriptions must end before the model is freed.
 */
#include "fw_update.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/state.h"
#include "fw_update_model.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/progress_bar.h"
#include "settings_frame/settings_frame.h"
#include "storage/storage.h"
#include "toolbox/sha256_calc.h"
#include "update_checker/update_checker.h"
#include "updater/updater.h"

#define TAG "FwUpdate"

namespace {

// Three of these take their values from FwUpdateEvent, because fw_update_post forwards the model's
// events unchanged. The others must differ from them; the switch in fw_update_scene_event would
// not compile with two equal values.
enum : uint32_t {
    SceneEventBackPressed = 1,
    SceneEventUpdateStatus = FwUpdateEventUpdateStatus,
    SceneEventDownloadStarted = 3,
    SceneEventDownloadDone = FwUpdateEventDownloadDone,
    SceneEventInstallationStarted = 5,
    SceneEventErrorOccurred = FwUpdateEventErrorOccurred,
};

// Index into fw_update_scenes.
constexpr uint32_t kSceneIdMain = 0;

// Scene data, in a block owned by the scene manager. The labels, bars and image are children of
// the two columns, so scene exit frees only the columns. The record handles and subscriptions last
// from scene enter to exit.
struct SettingsSceneFwUpdate {
    Label* label_status_back;
    Label* label_status_back_percent;
    Image* image_back;
    ProgressBar* bar_back;
    Label* label_fw_name_download;
    Label* label_fw_current_version;
    Label* label_status_front;
    Label* label_status_front_percent;
    ProgressBar* bar_front;
    FlexLayout* back_column;
    FlexLayout* front_column;
    Updater* updater;
    MivoStateSub* updater_state_subscription;
    UpdateChecker* update_checker;
    MivoPubSubSubscription* update_checker_subscription;
    MivoString* fw_current_version;
    // The status, the offer and the progress, written by the updater's and
    // the checker's threads.
    FwUpdateModel* model;
    // True once fw_update_start_download has opened an updater session. fw_update_install then
    // reuses that session, and scene exit stops it.
    bool update_in_progress;
    uint8_t shown_progress; // drawing thread only
};

// The scene pointer is set early in scene enter and cleared in scene exit; fw_update_scene halts
// outside that span.
struct FwUpdate {
    SettingsFrame frame;
    SettingsSceneFwUpdate* scene;
};

FwUpdate* fw_update_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<FwUpdate*>(context);
}

SettingsSceneFwUpdate* fw_update_scene(FwUpdate* app) {
    mivo_check(app->scene != nullptr);
    return app->scene;
}

void fw_update_post(FwUpdate* app, FwUpdateEvent event) {
    // A report that changes nothing to be shown yields no event and so takes no place in the
    // frame's queue.
    if(event != FwUpdateEventNone)
        settings_frame_post_event(&app->frame, event);
}

// Updater's thread and, once, the application thread at subscription.
void fw_update_updater_state(const void* value, void* context) {
    FwUpdate* app = fw_update_app(context);
    fw_update_post(app,
                   fw_update_model_updater_state(fw_update_scene(app)->model,
                                                 static_cast<const UpdaterUpdateState*>(value)));
}

// The thread that publishes on the checker's hub.
void fw_update_check_result(void* message, void* context) {
    FwUpdate* app = fw_update_app(context);
    SettingsSceneFwUpdate* scene = fw_update_scene(app);
    const auto* event = static_cast<const UpdateCheckerEvent*>(message);
    // All three strings are made even when the result brings no offer, so the model is handed
    // valid, empty texts in that case.
    MivoString* version = mivo_string_alloc();
    MivoString* url = mivo_string_alloc();
    MivoString* sha256 = mivo_string_alloc();
    // The offer's texts are not asked for when the result is ignored.
    if(event->type == UpdateCheckerEventNewVersion &&
       !fw_update_model_is_download_requested(scene->model)) {
        update_checker_get_new_version(scene->update_checker, version);
        update_checker_get_new_firmware_url(scene->update_checker, url);
        update_checker_get_new_firmware_sha256(scene->update_checker, sha256);
    }
    fw_update_post(
        app, fw_update_model_check_result(scene->model, event->type, mivo_string_get_cstr(version),
                                          mivo_string_get_cstr(url), mivo_string_get_cstr(sha256)));
    mivo_string_free(version);
    mivo_string_free(url);
    mivo_string_free(sha256);
}

// GUI thread, under the GUI lock.
bool fw_update_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr);
    FwUpdate* app = fw_update_app(context);
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart))
        return false;
    fw_update_model_ok_pressed(fw_update_scene(app)->model);
    settings_frame_offer_event(&app->frame, SceneEventDownloadStarted);
    return true;
}

// Redraws both displays from one snapshot of the model. It takes the GUI lock itself, so it must
// not be called from code that already holds it under the assumption of a free lock; the calls
// here come from scene enter and the event handler.
void fw_update_refresh(FwUpdate* app) {
    SettingsSceneFwUpdate* scene = fw_update_scene(app);
    MivoString* status = mivo_string_alloc();
    // Status and progress are read together and before the GUI lock is taken, so the GUI is not
    // held while the model is being read.
    const uint8_t progress = fw_update_model_snapshot(scene->model, status);
    GuiLock lock(app->frame.gui);
    // Progress 0 stands for "no download to show": bars and percentages are hidden and the front
    // display points to the back one. At 42 both bars stand at 42 and both labels read "42%".
    bool shown = progress != 0;
    widget_set_visible(progress_bar_get_base(scene->bar_back), shown);
    widget_set_visible(progress_bar_get_base(scene->bar_front), shown);
    widget_set_visible(label_get_base(scene->label_status_front_percent), shown);
    widget_set_visible(label_get_base(scene->label_status_back_percent), shown);
    progress_bar_set_value(scene->bar_back, progress);
    progress_bar_set_value(scene->bar_front, progress);
    if(shown) {
        label_set_text(scene->label_status_back, "Downloading");
        label_set_text(scene->label_status_front, "Downloading");
        label_set_text_fmt(scene->label_status_front_percent, "%d%%", progress);
    } else {
        label_set_text(scene->label_status_front, "See back screen");
        label_set_text(scene->label_status_front_percent, "");
    }
    label_set_text_fmt(scene->label_status_back_percent, "%d%%", progress);
    // Logs changes only: redraws at 10, 10 and 11 give two lines. The first redraw at 0 gives
    // none, since shown_progress starts at 0.
    if(progress != scene->shown_progress) {
        scene->shown_progress = progress;
        MIVO_LOG_I(TAG, "Progress %u%%", static_cast<unsigned>(progress));
    }
    label_set_text(scene->label_fw_name_download, mivo_string_get_cstr(status));
    mivo_string_free(status);
}

// Creates the widgets of both displays under a single GUI lock. The input callback is added first,
// but it runs under the same lock and so cannot be called before the tree is complete.
void fw_update_build(FwUpdate* app, SettingsSceneFwUpdate* scene) {
    Gui* gui = app->frame.gui;
    GuiLock lock(gui);
    gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), fw_update_input, app);
    GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);

    // The column hangs on the layer's root widget and owns everything added below it.
    scene->back_column =
        flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdBack), LV_FLEX_FLOW_COLUMN);
    Widget* back = flex_layout_get_base(scene->back_column);
    widget_set_size(back, LV_PCT(100), LV_PCT(100));
    widget_set_padding(back, 7, 7, 21, 6);
    flex_layout_set_spacing(scene->back_column, 7);
    // A plain widget rather than a flex row, so the status, the percentage and the icon are placed
    // by their own alignment.
    Widget* row = widget_alloc(&back->obj);
    widget_set_width(row, LV_PCT(100));
    widget_set_height_content(row);
    scene->label_status_back = label_alloc(row);
    label_set_text(scene->label_status_back, "");
    // Status and percentage are both aligned to the right edge; the larger padding, 48 against 10,
    // keeps the status clear of the percentage.
    widget_set_padding(label_get_base(scene->label_status_back), 0, 48, 0, 0);
    widget_set_align(label_get_base(scene->label_status_back), AlignRightMid);
    scene->label_status_back_percent = label_alloc(row);
    label_set_text(scene->label_status_back_percent, "0%");
    widget_set_padding(label_get_base(scene->label_status_back_percent), 0, 10, 0, 0);
    widget_set_align(label_get_base(scene->label_status_back_percent), AlignRightMid);
    scene->image_back = image_alloc(row);
    image_set_source(scene->image_back, "/ext/apps_assets/fw_update/images/download_12x12.bin");
    scene->bar_back = progress_bar_alloc(back);
    widget_set_size(progress_bar_get_base(scene->bar_back), LV_PCT(100), 4);
    scene->label_fw_name_download = label_alloc(back);
    label_set_text_font_size(scene->label_fw_name_download, LabelFontSizeSmall);
    label_set_text(scene->label_fw_name_download, "Checking for update...");
    scene->label_fw_current_version = label_alloc(back);
    label_set_text_font_size(scene->label_fw_current_version, LabelFontSizeSmall);
    // Written once. The version text must therefore have been read before this function is called,
    // and fw_update_refresh leaves the label alone.
    label_set_text_fmt(scene->label_fw_current_version, "Current version: %s",
                       mivo_string_get_cstr(scene->fw_current_version));

    scene->front_column =
        flex_layout_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront), LV_FLEX_FLOW_COLUMN);
    Widget* front = flex_layout_get_base(scene->front_column);
    widget_set_size(front, LV_PCT(100), LV_PCT(100));
    widget_set_padding(front, 2, 2, 1, 2);
    flex_layout_set_spacing(scene->front_column, 2);
    Widget* line = widget_alloc(&front->obj);
    widget_set_width(line, LV_PCT(100));
    widget_set_height_content(line);
    // The texts given to the two front labels last only until fw_update_refresh, which scene enter
    // calls right after building.
    scene->label_status_front = label_alloc(line);
    label_set_text(scene->label_status_front, "");
    widget_set_align(label_get_base(scene->label_status_front), AlignLeftMid);
    scene->label_status_front_percent = label_alloc(line);
    label_set_text(scene->label_status_front_percent, "See back screen");
    widget_set_align(label_get_base(scene->label_status_front_percent), AlignRightMid);
    scene->bar_front = progress_bar_alloc(front);
    widget_set_size(progress_bar_get_base(scene->bar_front), LV_PCT(100), 4);
}

// The order matters here. The model and the scene pointer come first because every callback needs
// them, the widgets are built and drawn next, and only then are the updater and the checker
// listened to.
void fw_update_scene_enter(void* context) {
    FwUpdate* app = fw_update_app(context);
    auto* scene = static_cast<SettingsSceneFwUpdate*>(
        scene_manager_get_scene_data(app->frame.scene_manager, kSceneIdMain));
    mivo_check(scene != nullptr);
    scene->model = fw_update_model_alloc();
    scene->fw_current_version = mivo_string_alloc();
    scene->shown_progress = 0;
    app->scene = scene;

    scene->update_checker = mivo::record_open(records::update_checker);
    update_checker_get_current_version(scene->update_checker, scene->fw_current_version);
    fw_update_build(app, scene);
    fw_update_refresh(app);

    scene->updater = mivo::record_open(records::updater);
    scene->update_in_progress = false;
    // Subscribing calls fw_update_updater_state once on this thread with the current state, so
    // everything it reaches must be ready by now.
    scene->updater_state_subscription = mivo_state_subscribe(
        updater_get_update_state(scene->updater), fw_update_updater_state, app);
    scene->update_checker_subscription = mivo_pubsub_subscribe(
        update_checker_get_pubsub(scene->update_checker), fw_update_check_result, app);
    // Asked for only after subscribing; a quick answer could otherwise be published before anyone
    // listens.
    update_checker_check_update(scene->update_checker);
}

// Starts the download of the offered firmware, or does nothing if the model has no offer to give.
// The hash is not fetched here, since fw_update_verify asks for it once the file is there.
void fw_update_start_download(FwUpdate* app, SettingsSceneFwUpdate* scene) {
    MivoString* url = mivo_string_alloc();
    if(fw_update_model_offer(scene->model, url, nullptr)) {
        UpdaterStatus status = updater_session_start(scene->updater);
        if(status != UpdaterStatusOk) {
            MivoString* text =
                mivo_string_alloc_printf("Update failed: %s", updater_get_status_string(status));
            // The failure is stored as status text and drawn through the event, the same way as
            // any other change of status.
            fw_update_model_set_status(scene->model, mivo_string_get_cstr(text));
            mivo_string_free(text);
            settings_frame_offer_event(&app->frame, SceneEventUpdateStatus);
        } else {
            scene->update_in_progress = true;
            // Marked before the download starts, so that a check result arriving from now on no
            // longer fetches the texts of another offer.
            fw_update_model_set_download_requested(scene->model);
            updater_download(scene->updater, mivo_string_get_cstr(url), nullptr, false);
        }
    }
    mivo_string_free(url);
}

// Compares the downloaded bundle's hash with the one in the offer and, if they are equal, moves on
// to installing.
void fw_update_verify(FwUpdate* app, SettingsSceneFwUpdate* scene) {
    MivoString* expected = mivo_string_alloc();
    // A finished download counts only if it was requested from this page; a report about any other
    // one is passed over.
    if(fw_update_model_offer(scene->model, nullptr, expected) &&
       fw_update_model_is_download_requested(scene->model)) {
        // Storage is needed just for the hashing, so its record is opened and closed around it.
        auto* storage = mivo::record_open(records::storage);
        File* file = storage_file_alloc(storage);
        MivoString* actual = mivo_string_alloc();
        FS_Error error = FSE_OK;
        bool read = sha256_string_calc_file(file, UPDATER_DEFAULT_BUNDLE_PATH, actual, &error);
        storage_file_free(file);
        mivo_record_close(RECORD_STORAGE);
        // If the file could not be read, the comparison is skipped and the result counts as a
        // mismatch, with the same status text.
        bool match = read && mivo_string_equal(actual, expected);
        MIVO_LOG_I(TAG, "Bundle sha256 %s, expected %s", mivo_string_get_cstr(actual),
                   mivo_string_get_cstr(expected));
        mivo_string_free(actual);
        fw_update_model_set_status(scene->model,
                                   match ? "Installing..." : "Error: sha256 mismatch");
        if(match)
            settings_frame_offer_event(&app->frame, SceneEventInstallationStarted);
        settings_frame_offer_event(&app->frame, SceneEventErrorOccurred);
    }
    mivo_string_free(expected);
}

// Unpacks, prepares and applies the update, each step only if the one before succeeded. It works
// in the download's session when there is one, and otherwise opens its own.
void fw_update_install(SettingsSceneFwUpdate* scene) {
    bool own_session = false;
    if(!scene->update_in_progress) {
        if(updater_session_start(scene->updater) != UpdaterStatusOk)
            return;
        own_session = true;
    }
    if(updater_unpack(scene->updater, nullptr, nullptr, nullptr, true) == UpdaterStatusOk &&
       updater_installation_prepare(scene->updater, nullptr, true) == UpdaterStatusOk)
        updater_installation_apply(scene->updater, false);
    // Only a session opened here is stopped here, whether or not the steps succeeded. The
    // download's session is left for scene exit.
    if(own_session)
        updater_session_stop(scene->updater);
}

// Runs each stage of the update in turn; a stage starts the next by offering an event instead of
// calling it, so redraws and Back can be handled in between. Leaving is reported as false after
// the return to the menu has been requested.
bool fw_update_scene_event(SceneManagerEvent event, void* context) {
    FwUpdate* app = fw_update_app(context);
    SettingsSceneFwUpdate* scene = fw_update_scene(app);
    if(event.type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(&app->frame);
        return false;
    }
    if(event.type != SceneManagerEventTypeCustom)
        return false;
    switch(event.event) {
        case SceneEventBackPressed:
            settings_frame_return_to_menu(&app->frame);
            return false;
        case SceneEventUpdateStatus:
        case SceneEventErrorOccurred:
            fw_update_refresh(app);
            return true;
        case SceneEventDownloadStarted:
            fw_update_start_download(app, scene);
            return true;
        case SceneEventDownloadDone:
            // Drawn before verifying, because hashing the bundle keeps this handler busy.
            fw_update_refresh(app);
            fw_update_verify(app, scene);
            return true;
        case SceneEventInstallationStarted:
            // Puts up the "Installing..." status set by fw_update_verify before the installation
            // occupies this handler.
            fw_update_refresh(app);
            fw_update_install(scene);
            return true;
        default:
            return false;
    }
}

// Takes things down so that nothing is freed while it can still be reached: first the key callback
// and the widgets, then the two subscriptions, and last the model and the strings.
void fw_update_scene_exit(void* context) {
    FwUpdate* app = fw_update_app(context);
    SettingsSceneFwUpdate* scene = fw_update_scene(app);
    {
        GuiLock lock(app->frame.gui);
        gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain),
                                        fw_update_input);
        flex_layout_free(scene->back_column);
        flex_layout_free(scene->front_column);
    }
    // The hub belongs to the update checker, so unsubscribing comes before its record is closed.
    mivo_pubsub_unsubscribe(update_checker_get_pubsub(scene->update_checker),
                            scene->update_checker_subscription);
    mivo_record_close(RECORD_UPDATE_CHECKER);
    mivo_state_unsubscribe(scene->updater_state_subscription);
    // Ends the session that fw_update_start_download opened; without a download there is none to
    // stop.
    if(scene->update_in_progress)
        updater_session_stop(scene->updater);
    mivo_record_close(RECORD_UPDATER);
    // Cleared only now, after both subscriptions have ended, because their callbacks halt on a
    // null scene.
    app->scene = nullptr;
    fw_update_model_free(scene->model);
    mivo_string_free(scene->fw_current_version);
    scene->model = nullptr;
    scene->fw_current_version = nullptr;
}

// The size tells the scene manager how large a data block this scene needs; scene enter gets it
// back by id.
const Scene fw_update_scene_main = {fw_update_scene_enter, fw_update_scene_exit,
                                    fw_update_scene_event, sizeof(SettingsSceneFwUpdate)};
const Scene* const fw_update_scenes[] = {&fw_update_scene_main};

constexpr SettingsFrameConfig fw_update_frame_config =
    settings_frame_page_config(TAG, "fw_update", fw_update_scenes, 1, "FW UPDATE");

constexpr SettingsAppLook kFwUpdateLook = {
    "FW update", "FW UPDATE", "/ext/apps_assets/fw_update/images/microchip_front_8x8.bin",
    "/ext/apps_assets/fw_update/images/microchip_back_12x12.bin"};

} // namespace

extern "C" {

void fw_update_describe(SettingsAppDescriptor* descriptor) {
    settings_app_descriptor_fill(descriptor, &kFwUpdateLook);
}

int32_t fw_update_entry(void* argument) {
    (void)argument;
    // Zeroed memory leaves the scene pointer null until scene enter sets it.
    auto* app = static_cast<FwUpdate*>(memmgr_calloc(1, sizeof(FwUpdate)));
    mivo_check(app != nullptr);
    settings_frame_alloc(&app->frame, &fw_update_frame_config, app);
    scene_manager_next_scene(app->frame.scene_manager, kSceneIdMain);
    settings_frame_run(&app->frame);
    // The frame is embedded in the application block, so it is torn down before that block is
    // freed.
    settings_frame_free(&app->frame);
    memmgr_free(app);
    return 0;
}

} // extern "C"
