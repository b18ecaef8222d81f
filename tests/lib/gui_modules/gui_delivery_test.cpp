// Input offered by the GUI service reaches real widgets: through the
// layers' roots, down widget trees, and into default key scrolling.
#include "gui/gui.h"
#include "gui_i.h"
#include "gui_env.h"
#include "mivo_core_test.h"
#include "gui_modules/widget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"

namespace {

// Records which handlers ran, and in what order. It has no lock of its own: the test clears, fills
// and compares it while holding the GUI lock.
std::vector<std::string> g_log;

bool consume_handler(Widget*, const InputEvent*) {
    g_log.push_back("widget");
    return true;
}

// Returning false leaves the event unconsumed, so a case that ends here also expects the dispatch
// to report false.
bool main_callback(const InputEvent*, void*) {
    g_log.push_back("callback");
    return false;
}

// The cast relies on the LVGL object standing at the very start of Widget, the member that other
// code here reaches as obj.
lv_obj_t* root_of(Gui* gui, GuiLayerId layer, GuiDisplayId display) {
    return reinterpret_cast<lv_obj_t*>(
        gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
}

enum Setup { NestedConsumer, HiddenConsumer, UnderPlainObject, ScrollingBack, ScrollingFront };

// One tree to build on the Top layer and what a short Up must do to it: the dispatch result, the
// handlers that ran and the scroll offset. The offset is compared only in the scrolling setups;
// the others carry an unused 0.
struct DeliveryCase {
    const char* name;
    Setup setup;
    bool consumed;
    std::vector<std::string> log;
    int32_t scroll_y;
};
void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

class GuiWidgetDelivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(GuiWidgetDelivery, ShortUp) {
    const DeliveryCase& c = GetParam();
    // The service is started once per process and shared by the cases, so each case has to remove
    // whatever it adds to the layers.
    Gui* gui = gui_test::gui_start();
    mivo_test::run_in_thread([gui, &c] {
        gui_lock(gui);
        g_log.clear();
        GuiLayer* main = gui_get_layer(gui, GuiLayerIdMain);
        // The callback sits on Main while the widgets go on Top. "callback" in the log therefore
        // means that Top let the event through.
        gui_layer_add_input_callback(main, main_callback, nullptr);
        GuiDisplayId display = c.setup == ScrollingFront ? GuiDisplayIdFront : GuiDisplayIdBack;
        lv_obj_t* root = root_of(gui, GuiLayerIdTop, display);
        lv_obj_t* top = nullptr;
        Widget* scroller = nullptr;
        switch(c.setup) {
            case NestedConsumer:
            case HiddenConsumer: {
                Widget* outer = widget_alloc(root);
                Widget* inner = widget_alloc(&outer->obj);
                widget_set_input_feed_callback(inner, consume_handler);
                // Only the outer widget is hidden; the inner one that holds the handler is not
                // changed, so this checks that a hidden parent shuts off its whole subtree.
                if(c.setup == HiddenConsumer)
                    widget_set_visible(outer, false);
                top = &outer->obj;
                break;
            }
            case UnderPlainObject: {
                // A plain LVGL object between the root and the widget breaks the chain of widgets,
                // so the handler below it must not be reached.
                top = lv_obj_create(root);
                widget_set_input_feed_callback(widget_alloc(top), consume_handler);
                break;
            }
            case ScrollingBack:
            case ScrollingFront: {
                scroller = widget_alloc(root);
                // A view 10 pixels high over a child of 60 leaves 50 pixels to scroll, so neither
                // a step of 10 nor one of 2 gets clamped. Padding and border are zeroed so they
                // don't change that range.
                widget_set_size(scroller, 40, 10);
                widget_set_padding(scroller, 0, 0, 0, 0);
                lv_obj_set_style_border_width(&scroller->obj, 0, LV_PART_MAIN);
                widget_set_size(widget_alloc(&scroller->obj), 40, 60);
                widget_set_scrollbar_mode(scroller, WidgetScrollBarModeAuto);
                top = &scroller->obj;
                break;
            }
        }
        InputEvent up{InputKeyUp, InputTypeShort, 0, 1};
        EXPECT_EQ(gui_dispatch_input(gui, &up), c.consumed);
        EXPECT_EQ(g_log, c.log);
        if(scroller) {
            EXPECT_EQ(lv_obj_get_scroll_y(&scroller->obj), c.scroll_y);
        }
        // Deleting the top of the tree also deletes the widgets inside it, scroller included, so
        // the scroll offset has to be read before this.
        lv_obj_delete(top);
        gui_layer_remove_input_callback(main, main_callback);
        gui_unlock(gui);
        return 0;
    });
}

// The scrolling cases expect an empty log with consumed true: default scrolling uses up the event
// without a handler, and the Main callback stays silent.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuiWidgetDelivery,
    testing::Values(
        DeliveryCase{"NestedWidgetConsumesBeforeLowerLayer", NestedConsumer, true, {"widget"}, 0},
        DeliveryCase{"HiddenTreeLeavesItToCallbacks", HiddenConsumer, false, {"callback"}, 0},
        DeliveryCase{"WidgetUnderPlainObjectNotOffered", UnderPlainObject, false, {"callback"}, 0},
        DeliveryCase{"BackScrollsTenPixels", ScrollingBack, true, {}, 10},
        DeliveryCase{"FrontScrollsTwoPixels", ScrollingFront, true, {}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
