// Back display test patterns.
#include "back_display_test/back_display_test.h"

#include "core/memmgr.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "gui/gui.h"
#include "gui_modules/canvas.h"
#include "gui_modules/label.h"
#include "mivo_hal_random.h"
#include "toolbox/color.h"

// Draws test patterns in 16 grey levels on a canvas over the back display, while a label on the
// front display names the current pattern and level. The shared pattern loop owns the cursor, the
// keys and the tick, and calls back_display_test_draw, which picks a function from kPatterns by
// the cursor's pattern and passes it the colour index. The canvas is cleared before each pattern,
// so a pattern that skips an area leaves it cleared. Only the two tearing positions carry over
// from one frame to the next.
#define TAG "BackDisplayTest"

namespace {

constexpr int32_t kWidth = 160;
constexpr int32_t kHeight = 80;
constexpr uint32_t kTickMs = 16;
// The pattern code relies on 16 directly, through 15 - i and k < 16, so this count cannot change
// alone.
constexpr uint32_t kColorCount = 16;

// Index i is grey (15 - i) * 0x11: index 0 white, index 15 black.
uint8_t grey_level(uint32_t index) {
    // Index 5 gives 10 * 0x11 = 170. An index above 15 would wrap below zero, so callers stay
    // within 0 to 15.
    return static_cast<uint8_t>((15 - index) * 0x11);
}

Color grey(uint32_t index) {
    uint8_t l = grey_level(index);
    return Color{l, l, l, 0xFF};
}

Color grey_raw(uint8_t level) {
    return Color{level, level, level, 0xFF};
}

// Persist for the life of the system, like the front test's counter.
int32_t tearing_x = 0;
int32_t tearing_y = 0;

// Sets the line colour as well as the fill colour, so that the rectangle's outline does not keep
// the colour of an earlier draw.
void filled(Canvas* c, Color color, int32_t x, int32_t y, int32_t w, int32_t h) {
    canvas_set_fill_color(c, color);
    canvas_set_line_color(c, color);
    canvas_draw_rect(c, x, y, w, h, true);
}

int32_t random_below(int32_t limit) {
    // The result runs from 0 to limit - 1. The limit must be above zero, as it is the divisor.
    return static_cast<int32_t>(mivo_hal_random_get() % static_cast<uint32_t>(limit));
}

void pattern_fill(Canvas* c, uint32_t i) {
    filled(c, grey(i), 0, 0, kWidth, kHeight);
}

void pattern_fill_inverted(Canvas* c, uint32_t i) {
    filled(c, grey(15 - i), 0, 0, kWidth, kHeight);
}

// The 160 by 80 area holds 10 by 5 cells of 16 pixels, and the 25 with an even row plus column are
// filled.
void pattern_checker(Canvas* c, uint32_t i) {
    for(int32_t y = 0; y < kHeight; y += 16)
        for(int32_t x = 0; x < kWidth; x += 16)
            if((y / 16 + x / 16) % 2 == 0)
                filled(c, grey(i), x, y, 16, 16);
}

// Bar k keeps its own place and grey whatever i is; i only drops the bars before it. With i = 4
// the first bar drawn starts at x = 40, and with i = 15 only the last one is left.
void pattern_gradient_h(Canvas* c, uint32_t i) {
    for(uint32_t k = i; k < 16; k++)
        filled(c, grey(k), static_cast<int32_t>(k) * kWidth / 16, 0, kWidth / 16, kHeight);
}

void pattern_gradient_v(Canvas* c, uint32_t i) {
    for(uint32_t k = i; k < 16; k++)
        filled(c, grey(k), 0, static_cast<int32_t>(k) * kHeight / 16, kWidth, kHeight / 16);
}

// Drops bars from the far end instead: i = 0 draws bars 0 to 14, i = 14 draws only bar 0, and i =
// 15 draws none.
void pattern_gradient_hr(Canvas* c, uint32_t i) {
    for(uint32_t k = 0; k < 16; k++)
        if(15 - k > i)
            filled(c, grey(k), static_cast<int32_t>(k) * kWidth / 16, 0, kWidth / 16, kHeight);
}

void pattern_gradient_vr(Canvas* c, uint32_t i) {
    for(uint32_t k = 0; k < 16; k++)
        if(15 - k > i)
            filled(c, grey(k), 0, static_cast<int32_t>(k) * kHeight / 16, kWidth, kHeight / 16);
}

void pattern_rand(Canvas* c, uint32_t i) {
    // Makes 1280 draws, a tenth of the pixel count; positions may repeat, so fewer pixels may be
    // lit.
    for(int32_t n = 0; n < kWidth * kHeight / 10; n++)
        canvas_draw_pixel(c, random_below(kWidth), random_below(kHeight), grey(i));
}

void pattern_rand_grey(Canvas* c, uint32_t i) {
    const uint8_t level = grey_level(i);
    for(int32_t n = 0; n < kWidth * kHeight / 10; n++) {
        uint32_t r = mivo_hal_random_get();
        // Index 15 has level 0, which cannot be a divisor; there the low byte of the random number
        // is used, giving the full grey range. Otherwise the value stays below the level, such as
        // 0 to 169 for index 5.
        auto value = static_cast<uint8_t>(level != 0 ? r % level : r);
        canvas_draw_pixel(c, random_below(kWidth), random_below(kHeight), grey_raw(value));
    }
}

void pattern_rand_lines(Canvas* c, uint32_t i) {
    canvas_set_line_color(c, grey(i));
    for(int n = 0; n < 30; n++)
        canvas_draw_line(c, random_below(kWidth), random_below(kHeight), random_below(kWidth),
                         random_below(kHeight));
}

void pattern_rand_squares(Canvas* c, uint32_t i) {
    for(int n = 0; n < 10; n++) {
        // The side is 0 to 19, and a square that starts near the right or bottom edge extends past
        // it.
        int32_t side = random_below(20);
        filled(c, grey(i), random_below(kWidth), random_below(kHeight), side, side);
    }
}

void pattern_tearing_v(Canvas* c, uint32_t i) {
    filled(c, grey(i), tearing_x, 0, 10, kHeight);
    // The bar moves half its width on each draw, so it overlaps its last place. It takes 32
    // positions, 0 to 155, before starting again; a redraw caused by a key moves it too.
    tearing_x += 5;
    if(tearing_x >= kWidth)
        tearing_x = 0;
}

void pattern_tearing_h(Canvas* c, uint32_t i) {
    filled(c, grey(i), 0, tearing_y, kWidth, 10);
    tearing_y += 5;
    if(tearing_y >= kHeight)
        tearing_y = 0;
}

struct BackDisplayTestPatternInfo {
    void (*draw)(Canvas* canvas, uint32_t color_index);
    const char* name;
};

const BackDisplayTestPatternInfo kPatterns[] = {
    {pattern_fill, "Fill"},
    {pattern_fill_inverted, "Fill inverted"},
    {pattern_checker, "Checker"},
    {pattern_gradient_h, "Gradient H"},
    {pattern_gradient_v, "Gradient V"},
    {pattern_gradient_hr, "Gradient HR"},
    {pattern_gradient_vr, "Gradient VR"},
    {pattern_rand, "Rand"},
    {pattern_rand_grey, "Rand Gr"},
    {pattern_rand_lines, "Rand Lines"},
    {pattern_rand_squares, "Rand Squares"},
    {pattern_tearing_v, "Tearing V"},
    {pattern_tearing_h, "Tearing H"},
};
// Taken from the table and given to the loop as its pattern count, which keeps the cursor a valid
// index into kPatterns when entries are added.
constexpr uint32_t kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

struct BackDisplayTestApp {
    DebugPatternLoop* loop;
    Gui* gui;
    Widget* app_window;
    Label* pattern_label;
    Canvas* canvas;
};

void back_display_test_draw(const DebugPatternCursor* cursor, void* context) {
    auto* app = static_cast<BackDisplayTestApp*>(context);
    gui_lock(app->gui);
    canvas_draw_begin(app->canvas);
    canvas_clear(app->canvas);
    canvas_set_line_width(app->canvas, 1);
    kPatterns[cursor->pattern].draw(app->canvas, cursor->color);
    canvas_draw_end(app->canvas);
    // Index 0 is 100 percent and index 15 is 0; index 5 gives 66.7, shown as 67%.
    float percent = static_cast<float>(15 - cursor->color) * 100.0f / 15.0f;
    label_set_text_fmt(app->pattern_label, "Color: %.0f%%\nPattern: %s",
                       static_cast<double>(percent), kPatterns[cursor->pattern].name);
    gui_unlock(app->gui);
}

} // namespace

extern "C" int32_t back_display_test(void* context) {
    (void)context;
    auto* app = static_cast<BackDisplayTestApp*>(memmgr_calloc(1, sizeof(BackDisplayTestApp)));
    // Allocated before the GUI setup because the input callback gets this loop as its context.
    // With no action given, a held Start is not taken.
    app->loop = debug_pattern_loop_alloc(TAG, kPatternCount, kColorCount, back_display_test_draw,
                                         nullptr, app);
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* main = gui_get_layer(app->gui, GuiLayerIdMain);
    app->app_window = widget_alloc(&gui_layer_get_root_widget(main, GuiDisplayIdFront)->obj);
    widget_set_size(app->app_window, LV_PCT(100), LV_PCT(100));
    app->pattern_label = label_alloc(app->app_window);
    // The System layer lies above the status bar and every application.
    GuiLayer* system = gui_get_layer(app->gui, GuiLayerIdSystem);
    app->canvas =
        canvas_alloc(gui_layer_get_root_widget(system, GuiDisplayIdBack), kWidth, kHeight);
    gui_layer_add_input_callback(main, debug_pattern_loop_input_callback, app->loop);
    gui_unlock(app->gui);

    // Blocks until Back. The GUI lock is released before this, since each draw takes it.
    debug_pattern_loop_run(app->loop, kTickMs);

    gui_lock(app->gui);
    // Must precede debug_pattern_loop_free, or a key could still be queued into a freed loop.
    gui_layer_remove_input_callback(main, debug_pattern_loop_input_callback);
    widget_free(app->app_window);
    canvas_free(app->canvas);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    debug_pattern_loop_free(app->loop);
    memmgr_free(app);
    return 0;
}
