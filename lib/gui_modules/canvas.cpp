// Canvas widget.
#include "canvas.h"

#include <cstdlib>
#include <cstring>

#include "core/check.h"

namespace {

// Draws into an RGB888 buffer that the Canvas owns and an inner LVGL canvas displays. The object
// is created first and gets its buffer in canvas_alloc, so the drawing functions need a canvas
// made there. Setters store colours, opacities and line width for later calls. Pixels and lines
// write bytes directly and request no redraw; canvas_draw_end does that once the nesting count is
// back at zero. Rectangles are rendered through an LVGL layer.
constexpr Color canvas_white = {.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF};

Canvas* canvas_checked(Canvas* canvas) {
    mivo_check(canvas);
    return canvas;
}

lv_color_t canvas_lv_color(Color color) {
    return lv_color_make(color.r, color.g, color.b);
}

// Runs inside lv_obj_class_init_obj, before there is a buffer, so it only creates the child and
// sets the defaults: opaque white and a line width of 1.
void canvas_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    canvas->canvas = lv_canvas_create(obj);
    canvas->fill_color = canvas_white;
    canvas->line_color = canvas_white;
    canvas->line_width = 1;
    canvas->fill_opacity = 0xFF;
    canvas->line_opacity = 0xFF;
    canvas->draw_nested = 0;
}

void canvas_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    // Null if the object goes away before a buffer was attached. LVGL deletes children before it
    // runs the parent's destructor, so the inner canvas is gone when its buffer is freed.
    if(canvas->draw_buf)
        lv_draw_buf_destroy(canvas->draw_buf);
    canvas->draw_buf = nullptr;
}

} // namespace

extern "C" {

const lv_obj_class_t canvas_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = canvas_constructor,
    .destructor_cb = canvas_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-canvas",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Canvas),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Canvas* canvas_alloc(Widget* parent, uint32_t width, uint32_t height) {
    mivo_check(parent);
    mivo_check(width > 0 && height > 0);
    lv_obj_t* obj = lv_obj_class_create_obj(&canvas_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    auto* canvas = reinterpret_cast<Canvas*>(obj);
    // A stride of 0 lets LVGL compute the row length, which may include padding; pixel access
    // therefore goes by header.stride, not width * 3.
    canvas->draw_buf = lv_draw_buf_create(width, height, LV_COLOR_FORMAT_RGB888, 0);
    mivo_check(canvas->draw_buf);
    lv_canvas_set_draw_buf(canvas->canvas, canvas->draw_buf);
    canvas_clear(canvas);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    lv_obj_delete(&canvas_checked(canvas)->base.obj);
}

Widget* canvas_get_base(Canvas* canvas) {
    return &canvas_checked(canvas)->base;
}

void canvas_draw_begin(Canvas* canvas) {
    canvas_checked(canvas)->draw_nested++;
}

void canvas_draw_end(Canvas* canvas) {
    canvas_checked(canvas);
    mivo_check(canvas->draw_nested > 0);
    // With two begins the first end only lowers the count from 2 to 1; the second reaches 0 and
    // requests the redraw.
    if(--canvas->draw_nested == 0)
        lv_obj_invalidate(canvas->canvas);
}

void canvas_clear(Canvas* canvas) {
    canvas_checked(canvas);
    // data_size covers row padding as well, and zero bytes are black in RGB888.
    std::memset(canvas->draw_buf->data, 0, canvas->draw_buf->data_size);
    lv_obj_invalidate(canvas->canvas);
}

Canvas* canvas_set_fill_color(Canvas* canvas, Color color) {
    canvas_checked(canvas)->fill_color = color;
    canvas->fill_opacity = color.a;
    return canvas;
}

Canvas* canvas_set_line_color(Canvas* canvas, Color color) {
    canvas_checked(canvas)->line_color = color;
    canvas->line_opacity = color.a;
    return canvas;
}

void canvas_set_line_width(Canvas* canvas, int32_t width) {
    canvas_checked(canvas)->line_width = width;
}

void canvas_fill(Canvas* canvas) {
    canvas_checked(canvas);
    lv_canvas_fill_bg(canvas->canvas, canvas_lv_color(canvas->fill_color), canvas->fill_opacity);
}

// Overwrites without blending: the alpha of the colour is not used.
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
    canvas_checked(canvas);
    const lv_image_header_t& h = canvas->draw_buf->header;
    // Negative coordinates must be rejected before the size_t casts below, which would turn them
    // into huge offsets.
    if(x < 0 || y < 0 || x >= static_cast<int32_t>(h.w) || y >= static_cast<int32_t>(h.h))
        return;
    // Straight into the buffer; the outermost bracket end shows it.
    uint8_t* p =
        canvas->draw_buf->data + static_cast<size_t>(y) * h.stride + static_cast<size_t>(x) * 3;
    // LVGL keeps RGB888 as blue, green, red. The pixel at (2, 1) starts at byte stride + 6.
    p[0] = color.b;
    p[1] = color.g;
    p[2] = color.r;
}

// Bresenham's algorithm with one error term for all directions; dy is kept negative. From (0, 0)
// to (3, 1), dx is 3, dy is -1 and err starts at 2, giving (0, 0), (1, 0), (2, 1), (3, 1). The
// line is one pixel wide whatever line_width says, and parts outside the canvas are dropped pixel
// by pixel.
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    canvas_checked(canvas);
    const int32_t dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
    const int32_t dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
    int32_t err = dx + dy;
    for(;;) {
        canvas_draw_pixel(canvas, x1, y1, canvas->line_color);
        if(x1 == x2 && y1 == y2)
            break;
        // Taken once for both tests, since the first changes err; when both hold, the step is
        // diagonal.
        int32_t e2 = 2 * err;
        if(e2 >= dy) {
            err += dy;
            x1 += sx;
        }
        if(e2 <= dx) {
            err += dx;
            y1 += sy;
        }
    }
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height,
                      bool fill) {
    canvas_checked(canvas);
    // Checked before the size, so even an empty rectangle outside a bracket halts.
    mivo_check(canvas->draw_nested > 0);
    if(width <= 0 || height <= 0)
        return;
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.radius = 0;
    dsc.border_width = canvas->line_width;
    dsc.border_color = canvas_lv_color(canvas->line_color);
    dsc.border_opa = canvas->line_opacity;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    // A transparent background leaves only the border.
    dsc.bg_opa = fill ? canvas->fill_opacity : static_cast<lv_opa_t>(LV_OPA_TRANSP);
    dsc.bg_color = canvas_lv_color(canvas->fill_color);
    // LVGL areas include their end: x 2 with width 5 covers columns 2 to 6, hence the - 1.
    const lv_area_t area = {x, y, x + width - 1, y + height - 1};
    // Rendered into the buffer at once, so that pixels and rectangles keep
    // the order in which they were drawn within one bracket.
    lv_canvas_init_layer(canvas->canvas, &canvas->layer);
    lv_draw_rect(&canvas->layer, &dsc, &area);
    lv_canvas_finish_layer(canvas->canvas, &canvas->layer);
}

} // extern "C"
