// The GUI finds the widget class and the input walk through weak C
// references; they must resolve to the module's definitions.
#include <gtest/gtest.h>

#include "input/input.h"
#include "lvgl.h"

typedef struct Widget Widget;

extern "C" {
extern const lv_obj_class_t widget_lvgl_class __attribute__((weak));
bool widget_input(Widget* widget, const InputEvent* event) __attribute__((weak));
}

// Forces the module's object file in, as the firmware's other users do.
extern "C" bool widget_is_widget(const lv_obj_t* obj);

TEST(WidgetLinkage, WeakReferencesOfTheGuiResolve) {
    ASSERT_FALSE(widget_is_widget(nullptr));
    const lv_obj_class_t* cls = &widget_lvgl_class;
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->name, "widget");
    EXPECT_EQ(cls->base_class, &lv_obj_class);
    EXPECT_NE(widget_input, nullptr);
}
