// lv_image_conv: writes an LVGL ".bin" image from a PNG file.
//
//   lv_image_conv <in.png> <out.bin> <RGB888|ARGB8888|L8|A8|I1> [--color RRGGBB]
//
// RGB888 and L8 have no alpha: pixels are first laid over black. L8 uses the
// layer's grey rule (lv_color_luminance). A8 keeps only the alpha. I1 sets
// index 1 where a pixel is at least half opaque and light (grey >= 128);
// palette entry 0 is transparent, entry 1 opaque white or --color.
// Rows are packed (stride = (width * bpp + 7) / 8). The file is written to a
// temporary name and renamed, so a failed run leaves no half-written image.
#include "lvgl.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Format {
    const char* name;
    lv_color_format_t cf;
};

// Names are matched exactly, case included. Each format listed here also has its own case in the
// pixel switch of main; one without a case would write rows of zeros.
constexpr Format kFormats[] = {
    {"RGB888", LV_COLOR_FORMAT_RGB888}, {"ARGB8888", LV_COLOR_FORMAT_ARGB8888},
    {"L8", LV_COLOR_FORMAT_L8},         {"A8", LV_COLOR_FORMAT_A8},
    {"I1", LV_COLOR_FORMAT_I1},
};

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& msg) {
    std::fprintf(stderr, "lv_image_conv: %s\n", msg.c_str());
    return 1;
}

// Stores the low byte first: 0x0140 becomes 40 01. Bits above 16 are dropped, which is why main
// bounds width, height and stride beforehand.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

// Adding 127 rounds to the nearest value: c = 200 at a = 128 gives 25727 / 255 = 100. Alpha 255
// returns c unchanged and alpha 0 gives 0.
uint8_t over_black(uint8_t c, uint8_t a) {
    return uint8_t((uint32_t(c) * a + 127) / 255);
}

} // namespace

int main(int argc, char** argv) {
    if(argc < 4)
        return fail("usage: lv_image_conv <in.png> <out.bin> <RGB888|ARGB8888|L8|A8|I1> "
                    "[--color RRGGBB]");
    const char* in = argv[1];
    std::string out_path = argv[2];
    const Format* fmt = nullptr;
    for(const Format& f : kFormats)
        if(std::strcmp(f.name, argv[3]) == 0)
            fmt = &f;
    if(!fmt)
        return fail(std::string("unknown colour format ") + argv[3]);
    uint32_t fg = 0xFFFFFF;
    for(int i = 4; i < argc; i++) {
        if(std::strcmp(argv[i], "--color") == 0 && i + 1 < argc) {
            char* end = nullptr;
            fg = uint32_t(std::strtoul(argv[++i], &end, 16));
            // The end pointer catches trailing characters, as in 12G, and the range check catches
            // a seventh digit, as in 1000000.
            if(!end || *end || fg > 0xFFFFFF)
                return fail("bad --color");
        } else {
            return fail(std::string("unknown option ") + argv[i]);
        }
    }

    png_image img;
    // libpng's simplified API requires a zeroed structure with the version set before reading
    // begins.
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&img, in))
        return fail(std::string(in) + ": " + img.message);
    // The header stores both sizes in 16 bits. Leaving between begin and finish means the read
    // state must be freed by hand.
    if(img.width == 0 || img.height == 0 || img.width > 0xFFFF || img.height > 0xFFFF) {
        png_image_free(&img);
        return fail("image size not representable");
    }
    // Must be set before PNG_IMAGE_SIZE, which works from the format. libpng then converts every
    // kind of PNG to four bytes per pixel.
    img.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
    if(!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr))
        return fail(std::string(in) + ": " + img.message);
    const uint32_t w = img.width, h = img.height;
    const lv_color_format_t cf = fmt->cf;
    // Rounds up to whole bytes: 10 pixels take 2 bytes in I1 and 30 in RGB888.
    const uint32_t stride = (w * lv_color_format_get_bpp(cf) + 7) / 8;
    // Reachable with a valid width: 16384 ARGB8888 pixels need 65536 bytes.
    if(stride > 0xFFFF)
        return fail("image too wide for the header's stride field");

    std::vector<uint8_t> out;
    // The header is 12 bytes, and its fields must stay in this order.
    out.push_back(LV_IMAGE_HEADER_MAGIC);
    out.push_back(uint8_t(cf));
    put16(out, 0); // flags: not premultiplied, not compressed
    put16(out, w);
    put16(out, h);
    put16(out, stride);
    put16(out, 0);
    if(cf == LV_COLOR_FORMAT_I1) {
        // Entries are stored blue, green, red, alpha, so --color FF8000 gives 00 80 FF FF. The
        // palette sits between header and pixels.
        const uint8_t pal[8] = {
            0,   0, 0, 0, uint8_t(fg & 0xFF), uint8_t((fg >> 8) & 0xFF), uint8_t((fg >> 16) & 0xFF),
            0xFF};
        out.insert(out.end(), pal, pal + 8);
    }
    for(uint32_t y = 0; y < h; y++) {
        // Starts zeroed because I1 only ever sets bits; unused bits at the row's end stay 0.
        std::vector<uint8_t> row(stride, 0);
        for(uint32_t x = 0; x < w; x++) {
            // The size_t cast keeps the index of a large image from wrapping in 32 bits.
            const uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
            switch(cf) {
                case LV_COLOR_FORMAT_RGB888:
                    row[x * 3] = over_black(b, a);
                    row[x * 3 + 1] = over_black(g, a);
                    row[x * 3 + 2] = over_black(r, a);
                    break;
                case LV_COLOR_FORMAT_ARGB8888:
                    row[x * 4] = b;
                    row[x * 4 + 1] = g;
                    row[x * 4 + 2] = r;
                    row[x * 4 + 3] = a;
                    break;
                case LV_COLOR_FORMAT_L8:
                    row[x] = lv_color_luminance(
                        lv_color_make(over_black(r, a), over_black(g, a), over_black(b, a)));
                    break;
                case LV_COLOR_FORMAT_A8:
                    row[x] = a;
                    break;
                case LV_COLOR_FORMAT_I1:
                    // Grey is taken from the unblended colour, so grey 200 at alpha 128 still sets
                    // its bit; over black it would be 100 and fail. The leftmost pixel is the top
                    // bit: x = 10 sets 0x20 in byte 1.
                    if(a >= 128 && lv_color_luminance(lv_color_make(r, g, b)) >= 128)
                        row[x / 8] = uint8_t(row[x / 8] | (0x80 >> (x % 8)));
                    break;
                default:
                    break;
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }

    std::string tmp = out_path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if(!f)
        return fail("cannot write " + tmp);
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first in the expression so it runs even after a short write. It also flushes,
    // so a full disk may only show up here.
    ok = (std::fclose(f) == 0) && ok;
    if(!ok || std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail("cannot write " + out_path);
    }
    return 0;
}
