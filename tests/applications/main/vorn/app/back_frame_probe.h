// Pixel probes of the timer card on the back display: the doubled front
// frame found in the back frame, and ink inside a label or image box.
#pragma once

#include "vorn_widgets/timer_card.h"

#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/display_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_app_test {

constexpr int kFrontW = 72, kFrontH = 16, kBackW = 160, kBackH = 80;
constexpr int kBackMainW = 148; // the status bar has the columns right of it

struct Box {
    int x1, y1, x2, y2;
    bool empty() const {
        return x2 < x1 || y2 < y1;
    }
};

/** Both frames and the card's part boxes, taken together under the GUI lock. */
struct CardPicture {
    std::vector<uint8_t> front, back;
    Box header_text{}, left_image{}, right_image{}, time_text{}, left_text{};
    std::string time;

    uint8_t front_grey(int x, int y) const {
        const uint8_t* p = &front[size_t(y * kFrontW + x) * 3]; // B, G, R
        return lv_color_luminance(lv_color_make(p[2], p[1], p[0]));
    }
    uint8_t grey(int x, int y) const {
        return back[size_t(y * kBackW + x)];
    }
    // Where the back frame shows every front pixel as a 2x2 block of its
    // grey level, inside the back Main area; x = -1 when nowhere.
    std::pair<int, int> mirror_origin() const {
        for(int oy = 0; oy + 2 * kFrontH <= kBackH; oy++)
            for(int ox = 0; ox + 2 * kFrontW <= kBackMainW; ox++)
                if(mirror_at(ox, oy))
                    return {ox, oy};
        return {-1, -1};
    }
    bool mirror_at(int ox, int oy) const {
        for(int y = 0; y < 2 * kFrontH; y++)
            for(int x = 0; x < 2 * kFrontW; x++)
                if(grey(ox + x, oy + y) != front_grey(x / 2, y / 2))
                    return false;
        return true;
    }
    bool front_lit() const {
        for(int y = 0; y < kFrontH; y++)
            for(int x = 0; x < kFrontW; x++)
                if(front_grey(x, y) != 0)
                    return true;
        return false;
    }
    // Rows of a box that hold ink: a text's height as drawn.
    int ink_rows(const Box& b) const {
        int n = 0;
        for(int y = std::max(b.y1, 0); y <= std::min(b.y2, kBackH - 1); y++)
            n += ink(Box{b.x1, y, b.x2, y}) > 0;
        return n;
    }
    // Dark pixels (black ink on the white card) inside a box.
    int ink(const Box& b) const {
        int n = 0;
        for(int y = std::max(b.y1, 0); y <= std::min(b.y2, kBackH - 1); y++)
            for(int x = std::max(b.x1, 0); x <= std::min(b.x2, kBackMainW - 1); x++)
                n += grey(x, y) < 128;
        return n;
    }
};

inline Box box_of(lv_obj_t* obj) {
    return Box{obj->coords.x1, obj->coords.y1, obj->coords.x2, obj->coords.y2};
}

inline CardPicture take_card_picture(TimerCard* card) {
    Gui* gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    CardPicture pic;
    gui_lock(gui);
    const uint8_t* front = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
    const uint8_t* back = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    pic.front.assign(front, front + kFrontW * kFrontH * 3);
    pic.back.assign(back, back + kBackW * kBackH);
    pic.header_text = box_of(card->top_static_text->label);
    pic.left_image = box_of(&image_get_base(card->left_image)->obj);
    pic.right_image = box_of(&image_get_base(card->right_image)->obj);
    pic.time_text = box_of(card->bottom_timer_text->label);
    pic.left_text = box_of(card->bottom_static_text->label);
    pic.time = lv_label_get_text(card->bottom_timer_text->label);
    gui_unlock(gui);
    mivo_record_close(RECORD_GUI);
    return pic;
}

} // namespace vorn_app_test
