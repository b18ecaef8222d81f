// GUI service: the public calls (lock, layers and their input callbacks,
// frame buffers, fonts).
#include "gui_i.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "core/mutex.h"
#include "lvgl_addons/lv_fonts.h"

extern "C" {

// Gives other code access to the GUI's layers, displays and fonts, checking pointers and ids and
// halting on bad ones. The lock is LVGL's own, so gui is only checked and does not select what is
// locked. Getters hand out pointers into the Gui object rather than copies, and input callbacks
// hang in a linked list on each layer.
void gui_lock(Gui* gui) {
    mivo_check(gui);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    mivo_check(gui);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    mivo_check(gui);
    // As an unsigned number a negative id becomes huge, so one comparison rejects both ends.
    mivo_check(static_cast<uint32_t>(layer_id) < GuiLayerIdMax);
    return &gui->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    mivo_check(layer);
    mivo_check(static_cast<uint32_t>(display_id) < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    mivo_check(layer);
    mivo_check(callback);
    // The callback alone is the key: registering the same function again with another context also
    // halts.
    for(GuiInputItem* item = layer->input_list; item; item = item->next)
        if(item->callback == callback)
            mivo_crash("Gui: Callback already registered");
    auto* item = static_cast<GuiInputItem*>(memmgr_calloc(1, sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    // New entries go to the head, so the list runs from newest to oldest.
    item->next = layer->input_list;
    layer->input_list = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    mivo_check(layer);
    mivo_check(callback);
    // link points at the pointer that leads to the item, so the head is unlinked like any other
    // entry. A callback that is not registered is ignored.
    for(GuiInputItem** link = &layer->input_list; *link; link = &(*link)->next) {
        GuiInputItem* item = *link;
        if(item->callback == callback) {
            *link = item->next;
            memmgr_free(item);
            return;
        }
    }
}

const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    mivo_check(gui);
    mivo_check(static_cast<uint32_t>(display_id) < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}

size_t gui_display_get_frame_buffer_size(Gui* gui, GuiDisplayId display_id) {
    mivo_check(gui);
    mivo_check(static_cast<uint32_t>(display_id) < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer_size;
}

lv_display_t* gui_display_get_lvgl(Gui* gui, GuiDisplayId display_id) {
    mivo_check(gui);
    mivo_check(static_cast<uint32_t>(display_id) < GuiDisplayIdMax);
    return gui->displays[display_id].lv_display;
}

const lv_font_t* gui_font_to_lvgl(GuiFont font) {
    // Indexed by GuiFont, so the entries must keep the enum's order. A font added to the enum but
    // not here would leave a null pointer at the end.
    static const lv_font_t* const fonts[GuiFontMax] = {
        &lv_font_ark_numerals_condensed_10,
        &lv_font_ark_numerals_regular_10,
        &lv_font_ark_numerals_small_10,
        &lv_font_ark_regular_10,
        &lv_font_ark_regular_20,
        &lv_font_bf_4x5,
        &lv_font_bf_5x7_condensed_numerals,
        &lv_font_bf_5x7,
        &lv_font_bf_7x10,
        &lv_font_cubic_12,
        &lv_font_somybmp_7,
        &lv_font_tiny_6,
        &lv_font_tiny5_8,
    };
    mivo_check(static_cast<uint32_t>(font) < GuiFontMax);
    return fonts[font];
}

} // extern "C"
