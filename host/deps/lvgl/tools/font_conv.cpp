// Converts a bitmap font (BDF/PCF, as Debian's xfonts packages ship them)
// into LVGL font data: a C source with a 1-bit "fmt_txt" font descriptor
// and its lv_font_t.
//
//   lv_font_conv <font file> <symbol> <out.c> <ranges> [options]
//   ranges: comma-separated code points or ranges, e.g. 0x20-0x7E,0x221E
//   options: --size N         pixel size for outline fonts (bitmap fonts
//                             use their first strike)
//            --line-height N  line height to record instead of the font's
//            --base-line N    base line to record instead of the font's
//            --fallback SYM   lv_font_t to use for missing glyphs
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Glyph {
    uint32_t cp;
    uint32_t bitmap_index;
    int adv;
    int box_w, box_h, ofs_x, ofs_y;
};

std::vector<uint32_t> parse_ranges(const std::string& s) {
    std::vector<uint32_t> out;
    std::stringstream ss(s);
    std::string item;
    while(std::getline(ss, item, ',')) {
        if(item.empty())
            continue;
        size_t dash = item.find('-', 1);
        uint32_t a = uint32_t(std::stoul(item.substr(0, dash), nullptr, 0));
        uint32_t b =
            dash == std::string::npos ? a : uint32_t(std::stoul(item.substr(dash + 1), nullptr, 0));
        for(uint32_t c = a; c <= b; c++)
            out.push_back(c);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if(argc < 5 || (argc - 5) % 2 != 0) {
        std::fprintf(stderr,
                     "usage: %s <font file> <symbol> <out.c> <ranges> [--size N] [--line-height N] "
                     "[--base-line N] "
                     "[--fallback SYMBOL]\n",
                     argv[0]);
        return 2;
    }
    const std::string sym = argv[2];
    int size = 0;
    bool set_lh = false, set_bl = false;
    int opt_lh = 0, opt_bl = 0;
    std::string fallback;
    for(int i = 5; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if(o == "--size")
            size = std::atoi(argv[i + 1]);
        else if(o == "--line-height") {
            set_lh = true;
            opt_lh = std::atoi(argv[i + 1]);
        } else if(o == "--base-line") {
            set_bl = true;
            opt_bl = std::atoi(argv[i + 1]);
        } else if(o == "--fallback")
            fallback = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    FT_Library lib;
    FT_Face face;
    if(FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) {
        std::fprintf(stderr, "cannot open font %s\n", argv[1]);
        return 1;
    }
    bool sized = face->num_fixed_sizes > 0
                     ? FT_Select_Size(face, 0) == 0
                     : (size > 0 && FT_Set_Pixel_Sizes(face, 0, FT_UInt(size)) == 0);
    if(!sized) {
        std::fprintf(stderr, "%s: no bitmap strike and no usable --size\n", argv[1]);
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        return 1;
    }
    int ascent = int(face->size->metrics.ascender >> 6);
    int descent = int(-(face->size->metrics.descender >> 6));
    std::vector<uint32_t> cps = parse_ranges(argv[4]);
    std::vector<uint8_t> bits; // packed without row padding
    uint32_t bitpos = 0;
    std::vector<Glyph> glyphs;
    for(uint32_t cp : cps) {
        FT_UInt gi = FT_Get_Char_Index(face, cp);
        if(gi == 0)
            continue;
        if(FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO))
            continue;
        FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        // Crop to the lit pixels so that boxes are tight.
        int minx = int(bm.width), maxx = -1, miny = int(bm.rows), maxy = -1;
        auto lit = [&](int x, int y) {
            return (bm.buffer[y * bm.pitch + (x >> 3)] >> (7 - (x & 7))) & 1;
        };
        for(int y = 0; y < int(bm.rows); y++)
            for(int x = 0; x < int(bm.width); x++)
                if(lit(x, y)) {
                    minx = std::min(minx, x);
                    maxx = std::max(maxx, x);
                    miny = std::min(miny, y);
                    maxy = std::max(maxy, y);
                }
        Glyph gl{cp, (bitpos + 7) / 8, int(g->advance.x >> 6), 0, 0, 0, 0};
        bitpos = gl.bitmap_index * 8;
        if(maxx >= 0) {
            gl.box_w = maxx - minx + 1;
            gl.box_h = maxy - miny + 1;
            gl.ofs_x = g->bitmap_left + minx;
            int top = g->bitmap_top - miny; // pixels above the base line
            gl.ofs_y = top - gl.box_h;
            for(int y = miny; y <= maxy; y++)
                for(int x = minx; x <= maxx; x++) {
                    if(bits.size() * 8 <= bitpos)
                        bits.push_back(0);
                    if(lit(x, y))
                        bits[bitpos >> 3] |= uint8_t(0x80 >> (bitpos & 7));
                    bitpos++;
                }
        }
        glyphs.push_back(gl);
    }
    if(glyphs.empty()) {
        std::fprintf(stderr, "no glyph of the ranges is in %s\n", argv[1]);
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
        return 1;
    }
    if(bits.empty())
        bits.push_back(0);
    std::ofstream out(argv[3]);
    out << "/* Generated by lv_font_conv from " << argv[1] << "; do not edit. */\n";
    out << "#include \"lvgl.h\"\n\n";
    if(!fallback.empty())
        out << "extern const lv_font_t " << fallback << ";\n\n";
    int line_height = set_lh ? opt_lh : ascent + descent;
    int base_line = set_bl ? opt_bl : descent;
    // A label clips its glyphs to its lines: when the source's glyphs stand
    // out of the line box the metrics make, move them all by the rows that
    // leave the most glyphs whole (no move when that is as good).
    auto whole = [&](int shift) {
        int n = 0;
        for(const Glyph& g : glyphs) {
            int top = (line_height - base_line) - g.box_h - (g.ofs_y + shift);
            n += g.box_h == 0 || (top >= 0 && top + g.box_h <= line_height);
        }
        return n;
    };
    int shift = 0; // added to every glyph's offset above the base line
    for(int d = 1; d < line_height; d++)
        for(int candidate : {-d, d})
            if(whole(candidate) > whole(shift))
                shift = candidate;
    for(Glyph& g : glyphs)
        g.ofs_y += shift;
    out << "static const uint8_t " << sym << "_bitmap[] = {";
    for(size_t i = 0; i < bits.size(); i++)
        out << (i % 16 ? " " : "\n    ") << "0x" << std::hex << int(bits[i]) << std::dec << ",";
    out << "\n};\n\n";
    out << "static const lv_font_fmt_txt_glyph_dsc_t " << sym
        << "_glyphs[] = {\n    {0, 0, 0, 0, 0, 0},\n";
    for(const Glyph& g : glyphs) {
        out << "    {" << g.bitmap_index << ", " << g.adv * 16 << ", " << g.box_w << ", " << g.box_h
            << ", " << g.ofs_x << ", " << g.ofs_y << "}, /* U+" << std::hex << g.cp << std::dec
            << " */\n";
    }
    out << "};\n\n";
    uint32_t first = glyphs.front().cp, last = glyphs.back().cp;
    out << "static const uint16_t " << sym << "_unicode_list[] = {";
    for(size_t i = 0; i < glyphs.size(); i++)
        out << (i % 12 ? " " : "\n    ") << (glyphs[i].cp - first) << ",";
    out << "\n};\n\n";
    out << "static const lv_font_fmt_txt_cmap_t " << sym << "_cmaps[] = {\n";
    out << "    {" << first << ", " << (last - first + 1) << ", 1, " << sym
        << "_unicode_list, NULL, " << glyphs.size()
        << ", LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},\n};\n\n";
    out << "static const lv_font_fmt_txt_dsc_t " << sym << "_dsc = {\n"
        << "    .glyph_bitmap = " << sym << "_bitmap,\n"
        << "    .glyph_dsc = " << sym << "_glyphs,\n"
        << "    .cmaps = " << sym << "_cmaps,\n"
        << "    .kern_dsc = NULL,\n    .kern_scale = 0,\n    .cmap_num = 1,\n    .bpp = 1,\n"
        << "    .kern_classes = 0,\n    .bitmap_format = 0,\n};\n\n";
    out << "const lv_font_t " << sym << " = {\n"
        << "    .get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt,\n"
        << "    .get_glyph_bitmap = lv_font_get_bitmap_fmt_txt,\n"
        << "    .release_glyph = NULL,\n"
        << "    .line_height = " << line_height << ",\n"
        << "    .base_line = " << base_line << ",\n"
        << "    .subpx = LV_FONT_SUBPX_NONE,\n    .kerning = 0,\n    .static_bitmap = 1,\n"
        << "    .underline_position = 0,\n    .underline_thickness = 0,\n"
        << "    .dsc = &" << sym
        << "_dsc,\n    .fallback = " << (fallback.empty() ? "NULL" : "&" + fallback)
        << ",\n    .user_data = NULL,\n};\n";
    std::printf("%s: %zu glyphs, line height %d, base line %d, glyphs moved %d rows up\n",
                sym.c_str(), glyphs.size(), line_height, base_line, shift);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return out ? 0 : 1;
}
