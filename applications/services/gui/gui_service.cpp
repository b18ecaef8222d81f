// GUI service: LVGL set-up, the displays and their flushes, layers and
// input delivery.
#include "gui_i.h"

#include <cstring>
#include <string>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "core/thread.h"
#include "lvgl_addons/lv_fonts.h"
#include "lvgl_addons/lv_storage_fs.h"
#include "lvgl_addons/lv_themes.h"

// Runs LVGL for the front and back displays and carries input events to what is drawn on them.
// Events arrive through a pubsub callback, wait in a queue, and are handed out by the event loop
// from the System layer down to Bottom, until a layer consumes them. The loop's tick drives LVGL,
// whose flush callbacks pass the rendered frame on to the display drivers. Layer roots and
// callback lists are shared with client threads, so they are used under the GUI lock. Set-up
// builds displays before layers and creates the record last, so a client that finds it gets a
// complete service.
#define TAG "Gui"

// The widget module supplies its class and the depth-first input walk.
// Referenced weakly: without it no child of a root is a widget.
extern "C" {
extern const lv_obj_class_t widget_lvgl_class __attribute__((weak));
bool widget_input(Widget* widget, const InputEvent* event) __attribute__((weak));
}

namespace {

// Walks the object's class chain, so a class derived from the widget class at any depth also
// matches. The weak symbols have null addresses when the widget module is not linked; the answer
// is then false and widget_input is never called through a null pointer.
bool gui_obj_is_widget(const lv_obj_t* obj) {
    const lv_obj_class_t* widget_class = &widget_lvgl_class;
    if(widget_class == nullptr || !widget_input)
        return false;
    for(const lv_obj_class_t* c = lv_obj_get_class(obj); c; c = c->base_class)
        if(c == widget_class)
            return true;
    return false;
}

// Offers the event to the widgets directly under the layer's roots, front display first. A
// consumer does not end the walk: its siblings and the other display's widgets still get the
// event, and the result only says whether one of them took it.
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(size_t d = 0; d < GuiDisplayIdMax; d++) {
        lv_obj_t* root = layer->root_objs[d];
        uint32_t count = lv_obj_get_child_count(root);
        for(uint32_t i = 0; i < count; i++) {
            lv_obj_t* child = lv_obj_get_child(root, static_cast<int32_t>(i));
            // A handler may have deleted a sibling; the count is not taken again.
            if(!child)
                break;
            if(!gui_obj_is_widget(child))
                continue;
            if(widget_input(reinterpret_cast<Widget*>(child), event))
                consumed = true;
        }
    }
    return consumed;
}

// Calls each callback on the list even after one has consumed the event; the results are merged
// into one answer for the layer.
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(GuiInputItem* item = layer->input_list; item;) {
        // Read the next one first: a callback may remove itself.
        GuiInputItem* next = item->next;
        if(item->callback(event, item->context))
            consumed = true;
        item = next;
    }
    return consumed;
}

void gui_tick_callback(void* context) {
    lv_timer_periodic_handler();
}

// Milliseconds that wrap with the tick counter, not after 71 minutes.
uint32_t gui_lv_tick(void) {
    // The product is taken in 64 bits before the division. At 1000 ticks per second, tick
    // 5,000,000 gives 5,000,000,000, which no longer fits 32 bits, and the division brings it back
    // to 5,000,000 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(mivo_get_tick()) * 1000U /
                                 mivo_kernel_get_tick_frequency());
}

void gui_lv_delay(uint32_t ms) {
    mivo_delay_ms(ms);
}

void gui_log_callback(lv_log_level_t level, const char* buf) {
    // The line ends with LVGL's line end, which the log adds itself.
    std::string line(buf ? buf : "");
    // pop_back on an empty string is undefined, and a null buf has become an empty string above.
    if(!line.empty())
        line.pop_back();
    MivoLogLevel mivo_level;
    switch(level) {
        case LV_LOG_LEVEL_INFO:
            mivo_level = MivoLogLevelInfo;
            break;
        case LV_LOG_LEVEL_WARN:
            mivo_level = MivoLogLevelWarn;
            break;
        case LV_LOG_LEVEL_ERROR:
            mivo_level = MivoLogLevelError;
            break;
        // Trace and LVGL's remaining levels are logged as debug.
        default:
            mivo_level = MivoLogLevelDebug;
            break;
    }
    // The text goes in as an argument, so a percent sign in an LVGL message is not read as a
    // format.
    mivo_log_print_format(mivo_level, TAG, "%s", line.c_str());
}

// Finds the GuiDisplay that gui_display_init stored as user data. The flush callbacks send the
// whole frame and ignore the area, so px_map has to be the start of the draw buffer; anything else
// halts.
GuiDisplay* gui_display_of(lv_display_t* display, uint8_t* px_map) {
    auto* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    mivo_check(gui_display);
    mivo_check(px_map == gui_display->draw_buffer);
    return gui_display;
}

void gui_flush_front_callback(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    GuiDisplay* gui_display = gui_display_of(display, px_map);
#if GUI_HAVE_FRONT_DISPLAY
    front_display_draw(static_cast<FrontDisplaySrv*>(gui_display->driver),
                       gui_display->draw_buffer);
#else
    (void)gui_display;
#endif
    // Tells LVGL that the buffer is free again. There is only one buffer, so this follows the draw
    // call, and without it LVGL would wait forever before its next rendering.
    lv_display_flush_ready(display);
}

void gui_flush_back_callback(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    GuiDisplay* gui_display = gui_display_of(display, px_map);
#if GUI_HAVE_BACK_DISPLAY
    back_display_draw(static_cast<BackDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
#else
    (void)gui_display;
#endif
    lv_display_flush_ready(display);
}

void gui_input_pubsub_callback(void* message, void* context) {
    auto* gui = static_cast<Gui*>(context);
    mivo_check(gui && message);
    // With 16 events waiting, the publisher blocks here until the loop takes one, so events are
    // not dropped. A publisher must not hold the GUI lock, because the loop needs it to empty the
    // queue.
    mivo_check(mivo_message_queue_put(gui->input_queue, message, MivoWaitForever) == MivoStatusOk);
}

void gui_input_queue_callback(void* object, void* context) {
    auto* gui = static_cast<Gui*>(context);
    mivo_assert(gui);
    mivo_assert(object == gui->input_queue);
    // Taken once for the whole batch; the handlers called below run under it. The zero timeout
    // ends the loop as soon as the queue is empty.
    gui_lock(gui);
    InputEvent event;
    while(mivo_message_queue_get(gui->input_queue, &event, 0) == MivoStatusOk)
        gui_dispatch_input(gui, &event);
    gui_unlock(gui);
}

void gui_display_init(Gui* gui, GuiDisplayId id, int32_t width, int32_t height,
                      lv_color_format_t format, uint32_t bytes_per_pixel, void* driver,
                      lv_display_flush_cb_t flush, lv_theme_t* (*theme_alloc)(lv_display_t*)) {
    GuiDisplay* d = &gui->displays[id];
    // Direct mode needs room for a full frame: 72 x 16 x 3 = 3456 bytes for the front, 160 x 80 x
    // 1 = 12800 for the default back size.
    d->draw_buffer_size = static_cast<uint32_t>(width * height) * bytes_per_pixel;
    d->draw_buffer = static_cast<uint8_t*>(memmgr_malloc(d->draw_buffer_size));
    d->lv_display = lv_display_create(width, height);
    d->driver = driver;
    lv_display_set_user_data(d->lv_display, d);
    lv_display_set_flush_cb(d->lv_display, flush);
    // Must precede lv_display_set_buffers, which works out the row stride from the colour format.
    lv_display_set_color_format(d->lv_display, format);
    lv_display_set_buffers(d->lv_display, d->draw_buffer, nullptr, d->draw_buffer_size,
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(d->lv_display, theme_alloc(d->lv_display));
}

lv_obj_t* gui_get_layer_root(Gui* gui, GuiLayerId layer_id, GuiDisplayId display_id) {
    lv_display_t* display = gui->displays[display_id].lv_display;
    switch(layer_id) {
        case GuiLayerIdSystem:
            return lv_display_get_layer_sys(display);
        case GuiLayerIdTop:
            return lv_display_get_layer_top(display);
        case GuiLayerIdMain: {
            lv_obj_t* screen = lv_display_get_screen_active(display);
            if(display_id == GuiDisplayIdFront)
                return screen;
            // The right-hand column stays outside Main for the status bar.
            lv_obj_t* root = lv_obj_create(screen);
            // With a back display 160 wide, Main gets 160 - 12 = 148 columns.
            lv_obj_set_size(root,
                            lv_display_get_horizontal_resolution(display) - GUI_STATUS_BAR_WIDTH,
                            lv_display_get_vertical_resolution(display));
            return root;
        }
        case GuiLayerIdBottom:
            return lv_display_get_layer_bottom(display);
        default:
            mivo_crash("Fatal Error");
    }
}

void gui_init_layers(Gui* gui) {
    for(size_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        for(size_t d = 0; d < GuiDisplayIdMax; d++) {
            // Holds because gui_alloc zeroes the whole structure.
            mivo_assert(layer->root_objs[d] == nullptr);
            lv_obj_t* root =
                gui_get_layer_root(gui, static_cast<GuiLayerId>(l), static_cast<GuiDisplayId>(d));
            lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
            layer->root_objs[d] = root;
        }
        layer->input_list = nullptr;
    }
}

} // namespace

extern "C" {

// The caller holds the GUI lock. Within a layer, widgets come before callbacks: a widget on Top
// that consumes the event keeps it from Top's callbacks and from Main and Bottom, on both
// displays.
bool gui_dispatch_input(Gui* gui, const InputEvent* event) {
    mivo_check(gui && event);
    for(size_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        if(gui_layer_feed_input(layer, event))
            return true;
        if(gui_layer_feed_user_input(layer, event))
            return true;
    }
    return false;
}

Gui* gui_alloc(void) {
    auto* gui = static_cast<Gui*>(memmgr_calloc(1, sizeof(Gui)));
    gui->power = mivo::record_open(gui_record_power);

    gui->event_loop = mivo_event_loop_alloc();
    gui->input_queue = mivo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    mivo_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, MivoEventLoopEventIn,
                                            gui_input_queue_callback, gui);
    mivo_event_loop_tick_set(gui->event_loop, GUI_TICK_MS, gui_tick_callback, gui);

    // Has to come before the other LVGL calls, the display creation below included.
    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(gui_lv_tick);
    lv_delay_set_cb(gui_lv_delay);
    lv_log_register_print_cb(gui_log_callback);

    void* front_driver = nullptr;
#if GUI_HAVE_FRONT_DISPLAY
    front_driver = mivo_record_open(GUI_RECORD_FRONT_DISPLAY);
#endif
    gui_display_init(gui, GuiDisplayIdFront, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT,
                     LV_COLOR_FORMAT_RGB888, 3, front_driver, gui_flush_front_callback,
                     lv_theme_front_alloc);

    void* back_driver = nullptr;
    int32_t back_width = GUI_BACK_WIDTH;
    int32_t back_height = GUI_BACK_HEIGHT;
#if GUI_HAVE_BACK_DISPLAY
    back_driver = mivo_record_open(GUI_RECORD_BACK_DISPLAY);
    // The driver's own size replaces the defaults, so buffer, resolution and Main's width follow
    // the real panel.
    back_width =
        static_cast<int32_t>(back_display_get_width(static_cast<BackDisplaySrv*>(back_driver)));
    back_height =
        static_cast<int32_t>(back_display_get_height(static_cast<BackDisplaySrv*>(back_driver)));
#endif
    gui_display_init(gui, GuiDisplayIdBack, back_width, back_height, LV_COLOR_FORMAT_L8, 1,
                     back_driver, gui_flush_back_callback, lv_theme_back_alloc);

    gui_init_layers(gui);

    // Subscribed once the layers exist. Events published before the loop runs just wait in the
    // queue.
    gui->input_events = mivo::record_open(records::input_events);
    gui->input_subscription =
        mivo_pubsub_subscribe(gui->input_events, gui_input_pubsub_callback, gui);

    mivo_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* context) {
    Gui* gui = gui_alloc();
    mivo_event_loop_run(gui->event_loop);
    return 0;
}

} // extern "C"
