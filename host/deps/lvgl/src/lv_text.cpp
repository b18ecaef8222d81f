// Fonts (the fmt_txt layout and fallback), text layout and text drawing.
#include "lv_internal.hpp"

#include <algorithm>

namespace {

// Finds glyphs in fonts, breaks text into lines and blends the glyphs onto a layer. Code points
// are mapped to glyph ids through a font's range tables, and a glyph missing in one font is looked
// up along its fallback chain. The layout step produces lines of coloured runs with their widths;
// measuring and drawing both start from it, so they share the same breaking rules. Glyph id 0
// stands for not found, which makes the search go on to the fallback.
uint32_t fmt_txt_gid(const lv_font_fmt_txt_dsc_t* f, uint32_t letter) {
    for(uint16_t i = 0; i < f->cmap_num; i++) {
        const lv_font_fmt_txt_cmap_t& c = f->cmaps[i];
        if(letter < c.range_start)
            continue;
        // Tables work with the offset from the range start. For a range starting at 0x20, letter
        // 0x41 gives 33, and with glyph_id_start 1 the tiny format returns id 34.
        uint32_t rcp = letter - c.range_start;
        if(rcp >= c.range_length)
            continue;
        switch(c.type) {
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY:
                return c.glyph_id_start + rcp;
            case LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL:
                return c.glyph_id_start + static_cast<const uint8_t*>(c.glyph_id_ofs_list)[rcp];
            case LV_FONT_FMT_TXT_CMAP_SPARSE_TINY:
            case LV_FONT_FMT_TXT_CMAP_SPARSE_FULL: {
                const uint16_t* b = c.unicode_list;
                const uint16_t* e = b + c.list_length;
                // The binary search needs unicode_list in ascending order, and its entries are
                // offsets from range_start, not code points.
                const uint16_t* it = std::lower_bound(b, e, uint16_t(rcp));
                // On a miss the break leaves only the switch, so later tables are still tried;
                // ranges may overlap.
                if(it == e || *it != rcp)
                    break;
                uint32_t idx = uint32_t(it - b);
                if(c.type == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY)
                    return c.glyph_id_start + idx;
                return c.glyph_id_start + static_cast<const uint16_t*>(c.glyph_id_ofs_list)[idx];
            }
        }
    }
    return 0;
}

} // namespace

extern "C" {

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* out, uint32_t letter,
                                   uint32_t) {
    const auto* f = static_cast<const lv_font_fmt_txt_dsc_t*>(font->dsc);
    uint32_t gid = fmt_txt_gid(f, letter);
    if(gid == 0)
        return false;
    const lv_font_fmt_txt_glyph_dsc_t& g = f->glyph_dsc[gid];
    // Advances are stored in sixteenths of a pixel and rounded to the nearest whole one: 135
    // becomes 8, 136 becomes 9.
    out->adv_w = uint16_t((g.adv_w + (1 << 3)) >> 4);
    out->box_w = g.box_w;
    out->box_h = g.box_h;
    out->ofs_x = g.ofs_x;
    out->ofs_y = g.ofs_y;
    // The bit depth doubles as the format, and draw_text reads it back to unpack the pixels.
    out->format = lv_font_glyph_format_t(f->bpp);
    out->is_placeholder = 0;
    out->gid.index = gid;
    out->resolved_font = font;
    return true;
}

// Returns a pointer into the font's own data. The glyph index is valid only for the font that
// resolved it, hence resolved_font and not the font first asked for.
const void* lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t* g, lv_draw_buf_t*) {
    const auto* f = static_cast<const lv_font_fmt_txt_dsc_t*>(g->resolved_font->dsc);
    return &f->glyph_bitmap[f->glyph_dsc[g->gid.index].bitmap_index];
}

bool lv_font_get_glyph_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* out, uint32_t letter,
                           uint32_t next) {
    *out = lv_font_glyph_dsc_t{};
    for(const lv_font_t* f = font; f; f = f->fallback) {
        if(f->get_glyph_dsc && f->get_glyph_dsc(f, out, letter, next)) {
            // Records the font that really had the glyph, since its bitmap and release callbacks
            // must be the ones used later.
            out->resolved_font = f;
            return true;
        }
    }
    *out = lv_font_glyph_dsc_t{};
    // Clears whatever a failed callback may have written, and the null font makes
    // lv_font_get_glyph_bitmap return null.
    out->resolved_font = nullptr;
    return false;
}

const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* g, lv_draw_buf_t* buf) {
    if(!g->resolved_font || !g->resolved_font->get_glyph_bitmap)
        return nullptr;
    return g->resolved_font->get_glyph_bitmap(g, buf);
}

uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t next) {
    lv_font_glyph_dsc_t g;
    return lv_font_get_glyph_dsc(font, &g, letter, next) ? g.adv_w : 0;
}

} // extern "C"

namespace lvh {

int32_t glyph_advance(const lv_font_t* font, uint32_t letter, uint32_t next) {
    return font ? lv_font_get_glyph_width(font, letter, next) : 0;
}

namespace {

// Returns -1 for the terminating zero too, which stops the colour lookahead in text_layout from
// reading past the end of the string.
int hexval(char c) {
    if(c >= '0' && c <= '9')
        return c - '0';
    if(c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if(c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int32_t line_width(const std::vector<TextRun>& runs, size_t n, const lv_font_t* font, int32_t ls) {
    int32_t w = 0;
    for(size_t i = 0; i < n; i++) {
        uint32_t next = i + 1 < runs.size() ? runs[i + 1].letter : 0;
        w += glyph_advance(font, runs[i].letter, next) + ls;
    }
    // Spacing belongs between glyphs, so the last one is taken off: three glyphs of 8 with spacing
    // 2 measure 28, not 30.
    if(n > 0)
        w -= ls;
    return w;
}

void finish_line(TextLine& l, const lv_font_t* font, int32_t ls, bool wrapped = false) {
    size_t n = l.runs.size();
    // Only the width ignores these blanks; they stay in the runs. Lines ended by a newline or by
    // the end of the text keep theirs in the width.
    if(wrapped)
        while(n > 0 && l.runs[n - 1].letter == ' ')
            n--; // the blank a line broke at does not count
    l.width = line_width(l.runs, n, font, ls);
}

} // namespace

// Returns at least one line, even for null or empty text, and a trailing newline adds an empty
// last line. A recolour span stays active across line breaks until its closing '#'.
std::vector<TextLine> text_layout(const char* text, const lv_font_t* font, int32_t ls,
                                  int32_t max_w, bool wrap, bool recolor, lv_color_t base) {
    std::vector<TextLine> lines(1);
    if(!text)
        return lines;
    bool in_color = false;
    lv_color_t color = base;
    uint32_t i = 0;
    int last_break = -1; // index in the current line just after a blank
    while(text[i]) {
        uint32_t at = i;
        uint32_t cp = lv_text_encoded_next(text, &i);
        if(recolor && cp == '#') {
            if(text[i] == '#') {
                i++; // "##" is a literal '#'
            } else if(in_color) {
                in_color = false;
                color = base;
                continue;
            } else {
                // Looks ahead for six hex digits without moving i, so a failed attempt has
                // consumed nothing and the '#' is kept as ordinary text.
                bool ok = true;
                uint32_t rgb = 0;
                for(int k = 0; k < 6; k++) {
                    int v = hexval(text[i + uint32_t(k)]);
                    if(v < 0) {
                        ok = false;
                        break;
                    }
                    rgb = (rgb << 4) | uint32_t(v);
                }
                if(ok) {
                    i += 6;
                    // One blank after the colour code is a separator and is not shown.
                    if(text[i] == ' ')
                        i++;
                    in_color = true;
                    color = lv_color_hex(rgb);
                    continue;
                }
                i = at + 1;
            }
        }
        // Both "\r\n" and a lone '\r' count as a single line break.
        if(cp == '\r') {
            if(text[i] == '\n')
                i++;
            cp = '\n';
        }
        if(cp == '\n') {
            finish_line(lines.back(), font, ls);
            lines.emplace_back();
            last_break = -1;
            continue;
        }
        TextLine& cur = lines.back();
        cur.runs.push_back(TextRun{cp, color, in_color});
        // Blanks never cause a wrap, and a line always keeps at least one glyph, so a glyph wider
        // than max_w cannot lead to endless breaking.
        if(wrap && max_w != LV_COORD_MAX && cp != ' ' && cur.runs.size() > 1) {
            if(line_width(cur.runs, cur.runs.size(), font, ls) > max_w) {
                TextLine next;
                // Breaks after the last blank, or before the newest glyph if there is none. When
                // the second b of "aaa bbb" overflows, last_break is 4, so "bb" moves down and
                // "aaa " stays.
                size_t cut = last_break > 0 ? size_t(last_break) : cur.runs.size() - 1;
                next.runs.assign(cur.runs.begin() + long(cut), cur.runs.end());
                cur.runs.resize(cut);
                finish_line(cur, font, ls, true);
                // May reallocate the vector and leave cur dangling, so cur must not be used after
                // this.
                lines.push_back(std::move(next));
                last_break = -1;
                continue;
            }
        }
        if(cp == ' ')
            last_break = int(lines.back().runs.size());
    }
    finish_line(lines.back(), font, ls);
    return lines;
}

void draw_text(Layer* layer, const lv_area_t* coords, const char* text, const lv_font_t* font,
               lv_color_t color, lv_opa_t opa, int32_t ls, int32_t line_space,
               lv_text_align_t align, bool wrap, bool recolor, int32_t ofs_x, int32_t ofs_y,
               bool circular, int32_t circular_gap, lv_blend_mode_t mode) {
    if(!text || !font)
        return;
    int32_t w = lv_area_get_width(coords);
    std::vector<TextLine> lines =
        text_layout(text, font, ls, wrap ? w : LV_COORD_MAX, wrap, recolor, color);
    int32_t widest = 0;
    for(auto& l : lines)
        widest = std::max(widest, l.width);
    int32_t lh = font->line_height;
    // Distance from the line's top to the baseline: height 20 with base_line 4 gives 16.
    int32_t ascent = font->line_height - font->base_line;
    int copies = circular ? 2 : 1;
    for(int copy = 0; copy < copies; copy++) {
        // The second copy starts one gap after the widest line, so scrolling text can wrap around:
        // width 120 and gap 30 put it 150 further right.
        int32_t cx = copy ? widest + circular_gap : 0;
        int32_t y = coords->y1 + ofs_y;
        for(auto& l : lines) {
            int32_t x = coords->x1 + ofs_x + cx;
            // A line wider than the area gets a negative shift and sticks out equally on both
            // sides.
            if(align == LV_TEXT_ALIGN_CENTER)
                x += (w - l.width) / 2;
            else if(align == LV_TEXT_ALIGN_RIGHT)
                x += w - l.width;
            for(size_t k = 0; k < l.runs.size(); k++) {
                const TextRun& r = l.runs[k];
                uint32_t next = k + 1 < l.runs.size() ? l.runs[k + 1].letter : 0;
                lv_font_glyph_dsc_t g;
                if(!lv_font_get_glyph_dsc(font, &g, r.letter, next))
                    continue;
                const auto* bm = static_cast<const uint8_t*>(lv_font_get_glyph_bitmap(&g, nullptr));
                int32_t bpp = g.format >= 1 && g.format <= 8 ? int32_t(g.format) : 1;
                int32_t gx = x + g.ofs_x;
                // ofs_y counts upwards from the baseline to the bottom of the box. With y 0,
                // ascent 16, box height 12 and ofs_y -3, the top row is 7.
                int32_t gy = y + ascent - g.box_h - g.ofs_y;
                lv_color_t c = r.color;
                if(layer->grey) {
                    uint8_t lum = lv_color_luminance(c);
                    c = lv_color_t{lum, lum, lum};
                }
                if(bm) {
                    uint32_t maxv = (1u << bpp) - 1;
                    for(int32_t row = 0; row < g.box_h; row++) {
                        for(int32_t col = 0; col < g.box_w; col++) {
                            // Pixels are packed without padding between rows, highest bits first.
                            // At width 5 and 2 bits, row 1 column 1 starts at bit 12: byte 1,
                            // shifted right by 2.
                            uint32_t bit = uint32_t(row * g.box_w + col) * uint32_t(bpp);
                            uint32_t v = (bm[bit >> 3] >> (8 - bpp - (bit & 7))) & maxv;
                            if(!v)
                                continue;
                            // Stretches the coverage to 0..255 with rounding: at 2 bits, level 2
                            // becomes 170.
                            uint32_t a = (v * 255 + maxv / 2) / maxv;
                            blend_pixel(layer, gx + col, gy + row, c,
                                        lv_opa_t((a * opa + 127) / 255), mode);
                        }
                    }
                }
                // Has to follow the pixel loop, because the bitmap may not stay valid once the
                // glyph is released.
                if(g.resolved_font && g.resolved_font->release_glyph)
                    g.resolved_font->release_glyph(g.resolved_font, &g);
                x += g.adv_w + ls;
            }
            y += lh + line_space;
        }
    }
}

} // namespace lvh

extern "C" {

void lv_text_get_size(lv_point_t* size, const char* text, const lv_font_t* font, int32_t ls,
                      int32_t line_space, int32_t max_width, lv_text_flag_t flag) {
    size->x = 0;
    size->y = 0;
    if(!text || !font)
        return;
    bool wrap = !(flag & LV_TEXT_FLAG_EXPAND);
    auto lines = lvh::text_layout(text, font, ls, max_width, wrap,
                                  (flag & LV_TEXT_FLAG_RECOLOR) != 0, lv_color_black());
    for(auto& l : lines)
        size->x = std::max(size->x, l.width);
    int32_t n = int32_t(lines.size());
    // Line spacing goes only between lines: three lines of height 20 with spacing 4 make 68. Empty
    // text still has the height of one line.
    size->y = n * font->line_height + (n - 1) * line_space;
}

int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font, int32_t ls) {
    if(!txt || !font)
        return 0;
    // Copies the text because text_layout needs a terminating zero; length counts bytes, not
    // characters.
    std::string s(txt, length);
    auto lines =
        lvh::text_layout(s.c_str(), font, ls, LV_COORD_MAX, false, false, lv_color_black());
    int32_t w = 0;
    for(auto& l : lines)
        w = std::max(w, l.width);
    return w;
}

} // extern "C"
