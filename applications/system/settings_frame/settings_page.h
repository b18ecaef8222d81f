/**
 * @file settings_page.h
 * A settings page: one scene on the settings frame over a model whose value
 * the settings menu shows beside the page's row. The page's object holds
 * `SettingsFrame frame` and `Model* model`; Back returns to the menu.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/check.h"
#include "core/memmgr.h"
#include "core/mivo_string.h"
#include "gui_modules/scene_manager.h"
#include "settings_frame.h"
#include "settings_helpers/settings_app_descriptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The id of a page's one scene. */
#define SETTINGS_PAGE_SCENE_ID 0U

/** Back returns to the settings menu. True when event is one of the
 *  scene's own custom events, which the page then takes. */
bool settings_page_take_event(SettingsFrame* frame, SceneManagerEvent event);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
template <class App, class Model> struct SettingsPageConfig {
    SettingsFrameConfig frame; /**< settings_frame_page_config with the one scene */
    SettingsAppLook look;
    Model* (*model_alloc)(void);
    void (*model_free)(Model* model);
    void (*model_format)(Model* model, MivoString* text);
    void (*open)(App* app);  /**< opens the page's records once the frame is built */
    void (*close)(App* app); /**< closes them once the frame is freed */
};

/** The scenes' context, the page's object. */
template <class App> App* settings_page_app(void* context) {
    mivo_check(context != nullptr);
    return static_cast<App*>(context);
}

/** The data of the page's scene, while it is entered. */
template <class Data> Data* settings_page_scene(SettingsFrame* frame) {
    auto* data = static_cast<Data*>(
        scene_manager_get_scene_data(frame->scene_manager, SETTINGS_PAGE_SCENE_ID));
    mivo_check(data != nullptr);
    return data;
}

/** The page's row in the settings menu: its look and the model's value. */
template <class App, class Model>
void settings_page_describe(const SettingsPageConfig<App, Model>& page,
                            SettingsAppDescriptor* descriptor) {
    settings_app_descriptor_fill(descriptor, &page.look);
    Model* model = page.model_alloc();
    page.model_format(model, descriptor->menu_extra);
    page.model_free(model);
}

/** The page's entry: builds the object, enters the scene and runs until the exit signal. */
template <class App, class Model>
int32_t settings_page_run(const SettingsPageConfig<App, Model>& page) {
    auto* app = static_cast<App*>(memmgr_calloc(1, sizeof(App)));
    mivo_check(app != nullptr);
    settings_frame_alloc(&app->frame, &page.frame, app);
    page.open(app);
    app->model = page.model_alloc();
    scene_manager_next_scene(app->frame.scene_manager, SETTINGS_PAGE_SCENE_ID);
    settings_frame_run(&app->frame);
    settings_frame_free(&app->frame);
    page.model_free(app->model);
    page.close(app);
    memmgr_free(app);
    return 0;
}
#endif
