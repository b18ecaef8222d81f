// Front display test patterns.
#include "front_display_test/front_display_test.h"

#include "core/memmgr.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "gui/gui.h"
#include "gui_modules/canvas.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/label.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_random.h"
#include "toolbox/color.h"

// Draws test patterns on a front display canvas and names the current pattern and colour on the
// back display. The pattern loop from debug_tools takes the input and holds the cursor; it calls
// front_display_test_draw with that cursor, which picks a row from kPatterns and one from kColors.
// The pattern functions share one signature, so the table can call them alike. The animated bars
// keep their progress in frame_counter, while the noise patterns draw fresh random values on each
// call.
#define TAG "FrontDisplayTest"

namespace {

constexpr int32_t kWidth = 72;
constexpr int32_t kHeight = 16;
// Milliseconds handed to debug_pattern_loop_run; 16 ms is about 62 ticks a second.
constexpr uint32_t kTickMs = 16;

struct FrontDisplayTestColorData {
    const char* name;
    uint32_t rgb;
};

const FrontDisplayTestColorData kColors[] = {
    {"Red", 0xFF0000},  {"Green", 0x00FF00},  {"Blue", 0x0000FF},  {"Yellow", 0xFFFF00},
    {"Cyan", 0x00FFFF}, {"Purple", 0xFF00FF}, {"White", 0xFFFFFF},
};
// Both counts are taken from their tables and passed to the pattern loop, so a new row needs no
// other change.
constexpr uint32_t kColorCount = sizeof(kColors) / sizeof(kColors[0]);

// Shared by the animated patterns for the life of the system.
uint32_t frame_counter = 0;

Color rgb(uint32_t value) {
    return color_hex_to_rgb(value);
}

// Sets the line width itself, so a filled area does not depend on the width of 1 that line()
// leaves on the canvas.
void draw_filled(Canvas* c, uint32_t color, int32_t x, int32_t y, int32_t w, int32_t h) {
    canvas_set_line_width(c, 0);
    canvas_set_fill_color(c, rgb(color));
    canvas_draw_rect(c, x, y, w, h, true);
}

// End points are meant to be inside the canvas, which is why callers pass kWidth - 1 and kHeight -
// 1, while rectangles take a full width and height.
void line(Canvas* c, uint32_t color, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    canvas_set_line_width(c, 1);
    canvas_set_line_color(c, rgb(color));
    canvas_draw_line(c, x1, y1, x2, y2);
}

// Splits the canvas into 18 x 4 cells of 4 x 4 and fills those whose column and row numbers add up
// to an even number: the cell at (0, 0) is filled, (4, 0) is left clear, (4, 4) is filled.
void pattern_chess(Canvas* c, uint32_t color) {
    for(int32_t y = 0; y < kHeight; y += 4)
        for(int32_t x = 0; x < kWidth; x += 4)
            if((x / 4 + y / 4) % 2 == 0)
                draw_filled(c, color, x, y, 4, 4);
}

// Every other row from 0 to 14, so 8 lines with a clear row after each.
void pattern_hlines(Canvas* c, uint32_t color) {
    for(int32_t y = 0; y < kHeight; y += 2)
        line(c, color, 0, y, kWidth - 1, y);
}

void pattern_vlines(Canvas* c, uint32_t color) {
    for(int32_t x = 0; x < kWidth; x += 2)
        line(c, color, x, 0, x, kHeight - 1);
}

void pattern_fill(Canvas* c, uint32_t color) {
    draw_filled(c, color, 0, 0, kWidth, kHeight);
}

// The bar width is 72 / 6 = 12 and the step 24, which gives three bars starting at x = 0, 24 and
// 48 with gaps as wide as the bars.
void pattern_bars(Canvas* c, uint32_t color) {
    const int32_t w = kWidth / 6;
    for(int32_t x = 0; x < kWidth; x += 2 * w)
        draw_filled(c, color, x, 0, w, kHeight);
}

void pattern_cross(Canvas* c, uint32_t color) {
    line(c, color, 0, 0, kWidth - 1, kHeight - 1);
    line(c, color, 0, kHeight - 1, kWidth - 1, 0);
}

void pattern_frame(Canvas* c, uint32_t color) {
    canvas_set_line_width(c, 1);
    canvas_set_line_color(c, rgb(color));
    canvas_draw_rect(c, 0, 0, kWidth, kHeight, false);
}

// Takes one 8-bit channel out of 0xRRGGBB: shift 16 is red, 8 green, 0 blue. For 0xFFFF00 the
// shifts 16 and 8 give 255 and 0 gives 0.
uint8_t channel(uint32_t color, int shift) {
    return static_cast<uint8_t>((color >> shift) & 0xFFU);
}

void pattern_gradient(Canvas* c, uint32_t color) {
    for(int32_t x = 0; x < kWidth; x++) {
        // Low 8 bits of the product, as the pattern has always been drawn.
        auto a = static_cast<uint8_t>(255 - x * 255 / kWidth);
        // With a channel of 255 the low byte comes out as 256 - a, so the picture brightens to the
        // right: x = 0 has a = 255 and gives 1, x = 36 has a = 128 and gives 128, x = 71 has a = 4
        // and gives 252. A channel of 0 stays 0.
        uint32_t v = (static_cast<uint8_t>(channel(color, 16) * a) << 16) |
                     (static_cast<uint8_t>(channel(color, 8) * a) << 8) |
                     static_cast<uint8_t>(channel(color, 0) * a);
        line(c, v, x, 0, x, kHeight - 1);
    }
}

// Uses the column number itself as brightness, in the channels that are not zero in the colour, so
// the levels run from 0 to 71 out of 255 in steps of one.
void pattern_gradient_low(Canvas* c, uint32_t color) {
    for(int32_t x = 0; x < kWidth; x++) {
        auto b = static_cast<uint32_t>(static_cast<uint8_t>(x));
        uint32_t v = (channel(color, 16) ? b << 16 : 0) | (channel(color, 8) ? b << 8 : 0) |
                     (channel(color, 0) ? b : 0);
        line(c, v, x, 0, x, kHeight - 1);
    }
}

// Three bars, 24 columns apart, each filled from its left edge. Width 0 draws nothing, and callers
// keep the width below 24 so that neighbours do not meet.
void animated_bars(Canvas* c, uint32_t color, uint32_t width) {
    for(int32_t x = 0; x < kWidth; x += kWidth / 3)
        if(width > 0)
            draw_filled(c, color, x, 0, static_cast<int32_t>(width), kHeight);
}

void pattern_anim_fill(Canvas* c, uint32_t color) {
    // The width goes 0, 1, ... 23 and back to 0, one step per draw. The counter moves on only when
    // an animated bar pattern is drawn.
    animated_bars(c, color, frame_counter++ % (kWidth / 3));
}

void pattern_anim_half(Canvas* c, uint32_t color) {
    // Twice the counter modulo 24 gives the even widths 0, 2, ... 22, so a cycle takes 12 draws.
    animated_bars(c, color, (2 * frame_counter++) % (kWidth / 3));
}

// Decides each pixel on its own random number. A nonzero kModulo wins over the mask: 10 sets about
// one pixel in ten. Otherwise the masked bits must all be 0: mask 3 sets about one in four, mask 1
// one in two.
template <uint32_t kMask, uint32_t kModulo> void pattern_noise(Canvas* c, uint32_t color) {
    for(int32_t y = 0; y < kHeight; y++)
        for(int32_t x = 0; x < kWidth; x++) {
            uint32_t r = mivo_hal_random_get();
            bool set = kModulo != 0 ? r % kModulo == 0 : (r & kMask) == 0;
            if(set)
                canvas_draw_pixel(c, x, y, rgb(color));
        }
}

struct FrontDisplayTestPatternData {
    void (*draw)(Canvas* canvas, uint32_t color);
    const char* name;
};

const FrontDisplayTestPatternData kPatterns[] = {
    {pattern_chess, "Chess"},
    {pattern_hlines, "Horizontal Lines"},
    {pattern_vlines, "Vertical Lines"},
    {pattern_fill, "Full Fill"},
    {pattern_bars, "Rectangulars"},
    {pattern_cross, "Cross"},
    {pattern_frame, "Frame"},
    {pattern_gradient, "Gradient"},
    {pattern_gradient_low, "Gradient Low Brightness"},
    {pattern_anim_fill, "Animated Rectangulars Fill"},
    {pattern_anim_half, "Animated Rectangulars Half Fill"},
    {pattern_noise<0, 10>, "Animated Fill 10% Noise"},
    {pattern_noise<3, 0>, "Animated Fill 25% Noise"},
    {pattern_noise<1, 0>, "Animated Fill 50% Noise"},
};
constexpr uint32_t kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

struct FrontDisplayTestApp {
    DebugPatternLoop* loop;
    Gui* gui;
    FlexLayout* flex;
    Label* static_label;
    Label* pattern_label;
    Label* color_label;
    Canvas* canvas;
};

// Indexes both tables without a check, so it relies on the cursor staying below the counts given
// to debug_pattern_loop_alloc. One gui lock spans the canvas and the labels, which keeps the two
// displays in step.
void front_display_test_draw(const DebugPatternCursor* cursor, void* context) {
    auto* app = static_cast<FrontDisplayTestApp*>(context);
    gui_lock(app->gui);
    canvas_draw_begin(app->canvas);
    canvas_clear(app->canvas);
    kPatterns[cursor->pattern].draw(app->canvas, kColors[cursor->color].rgb);
    canvas_draw_end(app->canvas);
    label_set_text_fmt(app->pattern_label, "Pattern: %s", kPatterns[cursor->pattern].name);
    label_set_text_fmt(app->color_label, "Color: %s", kColors[cursor->color].name);
    gui_unlock(app->gui);
}

void front_display_test_power_off(void* context) {
    (void)context;
    mivo_hal_display_power_disable();
}

} // namespace

extern "C" int32_t front_display_test_app(void* context) {
    (void)context;
    auto* app = static_cast<FrontDisplayTestApp*>(memmgr_calloc(1, sizeof(FrontDisplayTestApp)));
    // The loop gets app while its gui and canvas are still null, so the draw callback must not run
    // before the setup below is complete.
    app->loop = debug_pattern_loop_alloc(TAG, kPatternCount, kColorCount, front_display_test_draw,
                                         front_display_test_power_off, app);
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->flex =
        flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), LV_FLEX_FLOW_COLUMN);
    Widget* column = flex_layout_get_base(app->flex);
    widget_set_size(column, LV_PCT(100), LV_PCT(100));
    app->static_label = label_alloc(column);
    label_set_text(app->static_label, "Start/Ok - change pattern\nEncoder - change color");
    app->pattern_label = label_alloc(column);
    app->color_label = label_alloc(column);
    app->canvas =
        canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), kWidth, kHeight);
    gui_layer_add_input_callback(layer, debug_pattern_loop_input_callback, app->loop);
    gui_unlock(app->gui);

    debug_pattern_loop_run(app->loop, kTickMs);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, debug_pattern_loop_input_callback);
    // The three labels are children of this layout's column and have no free call of their own.
    flex_layout_free(app->flex);
    canvas_free(app->canvas);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    // Freed after the input callback is removed, because that callback has the loop as its
    // context.
    debug_pattern_loop_free(app->loop);
    memmgr_free(app);
    return 0;
}
