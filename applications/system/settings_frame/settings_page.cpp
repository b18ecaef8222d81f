/*
 * Sends Back to the settings menu and tells the page's scene which events it takes.
 */
#include "settings_page.h"

extern "C" bool settings_page_take_event(SettingsFrame* frame, SceneManagerEvent event) {
    mivo_check(frame != nullptr);
    if(event.type == SceneManagerEventTypeBack) {
        settings_frame_return_to_menu(frame);
        return false;
    }
    return event.type == SceneManagerEventTypeCustom;
}
