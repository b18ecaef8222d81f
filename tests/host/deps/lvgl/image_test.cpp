// Images: files written by the asset tool and PNG files shown pixel for pixel
// against their sources (converted by the test for L8 and 1-bit), in-memory
// descriptors, recolour and opacity, scaling, refused sources, no cache; and
// the drive-letter file-system registry.
#include "image_support.hpp"
#include "lvgl_fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using lvtest::HostDirFs;
using lvtest::LvglTest;
using lvtest::Rgb;

namespace {

// Blends a channel onto black and rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 =
// 100. Alpha 255 returns the channel unchanged and alpha 0 returns 0.
uint8_t over_black(uint8_t c, uint8_t a) {
    return uint8_t((uint32_t(c) * a + 127) / 255);
}
// Grey rule of the layer, written out here: (77 R + 151 G + 28 B) >> 8.
uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
    // The weights add up to 256, so white stays 255 and the result fits a byte. The shift
    // truncates: pure red gives 19635 >> 8 = 76.
    return uint8_t((77u * r + 151u * g + 28u * b) >> 8);
}

// Each test gets a 160 x 80 colour display and drive C rooted in its own scratch folder. LVGL
// sends paths without a drive letter to C, so "/x.bin" in a test names dir + "/x.bin" on the host.
class ImageTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    HostDirFs fs;
    std::string dir;
    void SetUp() override {
        LvglTest::SetUp();
        td.create(160, 80, LV_COLOR_FORMAT_RGB888);
        dir = lvtest::scratch_dir();
        fs.install('C', dir);
    }
    // Draws at once instead of waiting for the refresh timer, so td.rgb reads the current state
    // right afterwards.
    void refresh() {
        lv_refr_now(td.disp);
    }
    lv_obj_t* image_at(int32_t x, int32_t y) {
        lv_obj_t* img = lv_image_create(lv_screen_active());
        lv_obj_set_pos(img, x, y);
        return img;
    }
    // Takes host paths, not LVGL paths, and joins them with spaces, so they must not contain any.
    // The result is the status from std::system: 0 for success, anything else for failure.
    int convert(const std::string& png, const std::string& bin, const char* cf) {
        std::string cmd = std::string(LVTEST_IMAGE_CONV) + " " + png + " " + bin + " " + cf;
        return std::system(cmd.c_str());
    }
};

/* ---------------- Asset tool and PNG round trips ---------------- */

struct RoundTrip {
    const char* name;
    const char* cf; // asset tool format, or nullptr for the PNG itself
    // The format the decoder must report in the header, before any pixel is drawn.
    lv_color_format_t expect_cf;
    bool opaque_source;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.name;
}

class ImageRoundTrip : public ImageTest, public ::testing::WithParamInterface<RoundTrip> {};

// What the frame must show for a source pixel, from the format's definition.
Rgb expected_pixel(const RoundTrip& c, const uint8_t* p) {
    uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
    if(!c.cf || std::strcmp(c.cf, "ARGB8888") == 0 || std::strcmp(c.cf, "RGB888") == 0)
        return Rgb{over_black(r, a), over_black(g, a), over_black(b, a)};
    // Blending comes before the grey step. Both steps round, so the other order could differ by
    // one.
    if(std::strcmp(c.cf, "L8") == 0) {
        uint8_t l = grey_of(over_black(r, a), over_black(g, a), over_black(b, a));
        return Rgb{l, l, l};
    }
    // I1: index 1 (white) for pixels at least half opaque and light
    bool on = a >= 128 && grey_of(r, g, b) >= 128;
    // Unlike L8, the grey here comes from the unblended colour: grey 200 at alpha 128 counts as
    // light and turns white, although it would be just 100 over black.
    return on ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

TEST_P(ImageRoundTrip, DecodedImageMatchesItsSource) {
    const RoundTrip& c = GetParam();
    const int w = 13, h = 7; // odd width: rows of 1-bit images end mid-byte
    std::vector<uint8_t> src = lvtest::random_rgba(w, h, 1234, c.opaque_source);
    lvtest::write_png_rgba(dir + "/src.png", w, h, src);
    // The helpers that write files take the full host path, while LVGL gets the path relative to
    // drive C.
    std::string path = "/src.png";
    if(c.cf) {
        ASSERT_EQ(convert(dir + "/src.png", dir + "/img.bin", c.cf), 0);
        path = "/img.bin";
    }
    lv_image_header_t hdr{};
    // Reads the header alone, which separates a wrong size or format from a fault in drawing.
    ASSERT_EQ(lv_image_decoder_get_info(path.c_str(), &hdr), LV_RESULT_OK);
    EXPECT_EQ(hdr.w, uint32_t(w));
    EXPECT_EQ(hdr.h, uint32_t(h));
    EXPECT_EQ(hdr.cf, uint32_t(c.expect_cf));

    lv_obj_t* img = image_at(5, 3);
    lv_image_set_src(img, path.c_str());
    ASSERT_NE(lv_image_get_src(img), nullptr);
    // The widget takes its size from the source, but only once the layout has run.
    lv_obj_update_layout(img);
    EXPECT_EQ(lv_obj_get_width(img), w);
    EXPECT_EQ(lv_obj_get_height(img), h);
    refresh();
    // Counts mismatches so that a broken format gives one number instead of up to 91 separate
    // failures.
    int bad = 0;
    for(int y = 0; y < h; y++)
        for(int x = 0; x < w; x++)
            bad += !(td.rgb(5 + x, 3 + y) == expected_pixel(c, &src[size_t(y * w + x) * 4]));
    EXPECT_EQ(bad, 0);
    // nothing outside the image
    EXPECT_EQ(td.rgb(4, 3), (Rgb{0, 0, 0}));
    // Column 18 is the first one to the right of the 13 px image placed at 5.
    EXPECT_EQ(td.rgb(5 + w, 3), (Rgb{0, 0, 0}));
}

// RGB888 runs twice: with an opaque source the bytes pass through unchanged, and with alpha the
// tool has to blend. The last argument turns the case names into test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageRoundTrip,
    ::testing::Values(RoundTrip{"Png", nullptr, LV_COLOR_FORMAT_ARGB8888, false},
                      RoundTrip{"BinRgb888", "RGB888", LV_COLOR_FORMAT_RGB888, true},
                      RoundTrip{"BinRgb888FromAlpha", "RGB888", LV_COLOR_FORMAT_RGB888, false},
                      RoundTrip{"BinArgb8888", "ARGB8888", LV_COLOR_FORMAT_ARGB8888, false},
                      RoundTrip{"BinL8", "L8", LV_COLOR_FORMAT_L8, false},
                      RoundTrip{"BinI1", "I1", LV_COLOR_FORMAT_I1, false}),
    [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

// Nine pixels at one bit each need two bytes per row, so the stride differs from a plain division
// of the width by 8.
TEST_F(ImageTest, AssetToolWritesTheBinLayout) {
    std::vector<uint8_t> src = lvtest::random_rgba(9, 2, 7, true);
    lvtest::write_png_rgba(dir + "/a.png", 9, 2, src);
    ASSERT_EQ(convert(dir + "/a.png", dir + "/a.bin", "I1"), 0);
    FILE* f = std::fopen((dir + "/a.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 24 bytes expected, so that an overlong file shows up in the size check
    // instead of being cut to fit.
    std::vector<uint8_t> b(64);
    b.resize(std::fread(b.data(), 1, b.size(), f));
    std::fclose(f);
    // header 12, palette 8, two rows of 2 bytes
    ASSERT_EQ(b.size(), 12u + 8u + 4u);
    // The header opens with the magic byte and the colour format code. The 16-bit fields that
    // follow are little-endian: width, height and stride start at bytes 4, 6 and 8.
    EXPECT_EQ(b[0], 0x19);
    EXPECT_EQ(b[1], 0x07);
    EXPECT_EQ(b[4] | (b[5] << 8), 9);
    EXPECT_EQ(b[6] | (b[7] << 8), 2);
    EXPECT_EQ(b[8] | (b[9] << 8), 2); // stride
    // Palette entries are B, G, R, A: index 0 is transparent black and index 1 opaque white.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 20),
              (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The tool must report an unknown format and a missing source through its exit status, and the
    // failed run must leave no output file, which the shell test checks.
    EXPECT_NE(convert(dir + "/a.png", dir + "/b.bin", "RGB565X"), 0);
    EXPECT_NE(convert(dir + "/missing.png", dir + "/c.bin", "L8"), 0);
    EXPECT_NE(std::system(("test -e " + dir + "/c.bin").c_str()), 0);
}

// The build converted data/pattern_4x3.png (written by Python's encoder);
// expected pixels worked out by hand from its table of pixels.
TEST_F(ImageTest, BuildTimeAssetsShowTheirConvertedPixels) {
    HostDirFs abs;
    // The empty root makes the part after "H:" an absolute host path, so files outside the scratch
    // folder can be reached.
    abs.install('H', "");
    struct Case {
        std::string path;
        std::vector<Rgb> want;
    };
    // The PNG and ARGB8888 lists are equal. The L8 list is the grey rule applied to them: (100,
    // 50, 25) gives 15950 >> 8 = 62. The I1 list is white where that grey reaches 128, so green at
    // 150 is white and blue at 27 black.
    const Case cases[] = {
        {std::string("H:") + LVTEST_DATA_DIR + "/pattern_4x3.png",
         {{255, 0, 0},
          {0, 255, 0},
          {0, 0, 255},
          {255, 255, 255},
          {0, 0, 0},
          {100, 50, 25},
          {10, 20, 30},
          {64, 64, 0},
          {128, 128, 128},
          {1, 2, 3},
          {196, 196, 196},
          {0, 0, 0}}},
        {std::string("H:") + LVTEST_BIN_DIR + "/pattern_4x3_ARGB8888.bin",
         {{255, 0, 0},
          {0, 255, 0},
          {0, 0, 255},
          {255, 255, 255},
          {0, 0, 0},
          {100, 50, 25},
          {10, 20, 30},
          {64, 64, 0},
          {128, 128, 128},
          {1, 2, 3},
          {196, 196, 196},
          {0, 0, 0}}},
        {std::string("H:") + LVTEST_BIN_DIR + "/pattern_4x3_L8.bin",
         {{76, 76, 76},
          {150, 150, 150},
          {27, 27, 27},
          {255, 255, 255},
          {0, 0, 0},
          {62, 62, 62},
          {18, 18, 18},
          {57, 57, 57},
          {128, 128, 128},
          {1, 1, 1},
          {196, 196, 196},
          {0, 0, 0}}},
        {std::string("H:") + LVTEST_BIN_DIR + "/pattern_4x3_I1.bin",
         {{0, 0, 0},
          {255, 255, 255},
          {0, 0, 0},
          {255, 255, 255},
          {0, 0, 0},
          {0, 0, 0},
          {0, 0, 0},
          {0, 0, 0},
          {255, 255, 255},
          {0, 0, 0},
          {255, 255, 255},
          {0, 0, 0}}},
    };
    lv_obj_t* img = image_at(0, 0);
    for(const Case& c : cases) {
        // Without clearing, a refused file would leave the previous source in place and the null
        // check below could not notice.
        lv_image_set_src(img, nullptr);
        lv_image_set_src(img, c.path.c_str());
        ASSERT_NE(lv_image_get_src(img), nullptr) << c.path;
        refresh();
        // The lists run row by row, four pixels wide: entry 6 is the pixel at x 2, y 1.
        for(int i = 0; i < 12; i++)
            EXPECT_EQ(td.rgb(i % 4, i / 4), c.want[size_t(i)]) << c.path << " pixel " << i;
    }
}

/* ---------------- In-memory descriptors ---------------- */

// The 9 x 9 placeholder: border and both diagonals of the inner 5 x 5.
const uint8_t kPlaceholder[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, // palette: transparent, magenta
    0xFF, 0x80, 0x80, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88,
    0x80, 0x94, 0x80, 0xA2, 0x80, 0x80, 0x80, 0xFF, 0x80,
};

// Builds the expected picture from its geometry rather than from the bytes above, so an error in
// reading the bits cannot hide in both. The second diagonal has x + y = 8 because the inner square
// runs from 2 to 6: (2, 6) and (6, 2) are its ends.
bool placeholder_on(int x, int y) {
    if(x == 0 || x == 8 || y == 0 || y == 8)
        return true;
    if(x >= 2 && x <= 6 && y >= 2 && y <= 6)
        return x == y || x + y == 8;
    return false;
}

TEST_F(ImageTest, OneBitDescriptorWithPaletteKeepsTransparency) {
    // The image refers to this very descriptor, as the pointer check below shows, so it has to
    // outlive the widget. Static storage keeps it valid through teardown.
    static lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_I1;
    dsc.header.w = 9;
    dsc.header.h = 9;
    // Two bytes per row for nine pixels, so the data is 8 palette bytes plus 9 * 2 bytes of
    // pixels, 26 in all.
    dsc.header.stride = 2;
    dsc.data = kPlaceholder;
    dsc.data_size = sizeof(kPlaceholder);
    // Any colour but black will do: a transparent pixel drawn as opaque black would pass unnoticed
    // on a black screen.
    lv_obj_set_style_bg_color(lv_screen_active(), lv_color_hex(0x203040), 0);
    lv_obj_set_style_bg_opa(lv_screen_active(), LV_OPA_COVER, 0);
    lv_obj_t* img = image_at(10, 20);
    lv_image_set_src(img, &dsc);
    ASSERT_EQ(lv_image_get_src(img), &dsc);
    refresh();
    int bad = 0;
    for(int y = 0; y < 9; y++)
        for(int x = 0; x < 9; x++)
            bad += !(td.rgb(10 + x, 20 + y) ==
                     (placeholder_on(x, y) ? Rgb{0xFF, 0, 0xFF} : Rgb{0x20, 0x30, 0x40}));
    EXPECT_EQ(bad, 0);
}

TEST_F(ImageTest, WideStrideDescriptorIsReadLiveAndScaledByNearestNeighbour) {
    // a 72 x 16 RGB888 frame in a buffer whose rows are 240 bytes apart
    const int w = 72, h = 16, stride = 240;
    // A row uses 216 of its 240 bytes. The filler in the other 24 would appear as stray grey
    // pixels if the stride were ignored.
    std::vector<uint8_t> buf(size_t(stride) * h, 0xEE);
    std::vector<uint8_t> src = lvtest::random_rgba(w, h, 99, true);
    // Turns r, g, b, a source bytes into the B, G, R order LVGL uses in memory. It captures by
    // reference, so it also works on the second picture after src is replaced.
    auto put = [&](int x, int y) {
        const uint8_t* p = &src[size_t(y * w + x) * 4];
        uint8_t* o = &buf[size_t(y) * stride + size_t(x) * 3];
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
    };
    for(int y = 0; y < h; y++)
        for(int x = 0; x < w; x++)
            put(x, y);
    lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.w = w;
    dsc.header.h = h;
    dsc.header.stride = stride;
    dsc.data = buf.data();
    dsc.data_size = uint32_t(buf.size());
    lv_obj_t* img = lv_image_create(lv_screen_active());
    lv_image_set_src(img, &dsc);
    // Scale 256 means original size, so 512 doubles it: 72 x 16 becomes 144 x 32.
    lv_image_set_scale(img, 512);
    lv_obj_center(img);
    lv_obj_update_layout(img);
    ASSERT_EQ(lv_obj_get_width(img), 144);
    ASSERT_EQ(lv_obj_get_height(img), 32);
    // The free space is split evenly, which puts the image at 8, 24. The check relies on this
    // matching lv_obj_center.
    const int x0 = (160 - 144) / 2, y0 = (80 - 32) / 2;
    // Halving the screen position gives the source pixel, so each source pixel covers a 2 x 2
    // block: screen columns 4 and 5 both show source column 2. Exact equality also rules out
    // smoothing between neighbours.
    auto check = [&]() {
        int bad = 0;
        for(int y = 0; y < 32; y++)
            for(int x = 0; x < 144; x++) {
                const uint8_t* p = &src[size_t((y / 2) * w + x / 2) * 4];
                bad += !(td.rgb(x0 + x, y0 + y) == Rgb{p[0], p[1], p[2]});
            }
        return bad;
    };
    refresh();
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(td.rgb(x0 - 1, y0), (Rgb{0, 0, 0}));
    EXPECT_EQ(td.rgb(x0, y0 + 32), (Rgb{0, 0, 0}));
    // the buffer changes under the image: shown after an invalidation
    src = lvtest::random_rgba(w, h, 100, true);
    for(int y = 0; y < h; y++)
        for(int x = 0; x < w; x++)
            put(x, y);
    // LVGL cannot tell that the buffer changed, so without this the refresh would have nothing to
    // redraw. The new pixels then appear without setting the source again, which shows that no
    // decoded copy is kept.
    lv_obj_invalidate(img);
    refresh();
    EXPECT_EQ(check(), 0);

    // the same picture by stretching into a fixed size
    lv_image_set_scale(img, LV_SCALE_NONE);
    // The scale is reset first, so stretching alone has to produce the factor: 144 / 72 and 32 /
    // 16 are both 2, and the same check applies.
    lv_obj_set_size(img, 144, 32);
    lv_image_set_inner_align(img, LV_IMAGE_ALIGN_STRETCH);
    refresh();
    EXPECT_EQ(check(), 0);
}

TEST_F(ImageTest, RecolourAndOpacity) {
    std::vector<uint8_t> px = {10, 200, 90};
    lv_image_dsc_t dsc{};
    // The stride stays 0 in this descriptor, so LVGL has to work out the packed row length from
    // width and format.
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.w = 1;
    dsc.header.h = 1;
    dsc.data = px.data(); // B, G, R
    dsc.data_size = 3;
    lv_obj_t* img = image_at(0, 0);
    lv_image_set_src(img, &dsc);
    // Recolouring is applied first and opacity second. Both are partial, so leaving one out or
    // using another order of rounding changes the result.
    lv_obj_set_style_image_recolor(img, lv_color_hex(0xFF0000), 0);
    lv_obj_set_style_image_recolor_opa(img, 128, 0);
    lv_obj_set_style_image_opa(img, 100, 0);
    refresh();
    // m is the share of a out of 255, rounded to nearest. Red goes from 90 to (255 * 128 + 90 *
    // 127 + 127) / 255 = 173, and opacity 100 over black then gives 68. Green ends at 39 and blue
    // at 2.
    auto mix = [](uint32_t a, uint32_t b, uint32_t m) {
        return (a * m + b * (255 - m) + 127) / 255;
    };
    Rgb want{uint8_t(over_black(uint8_t(mix(255, 90, 128)), 100)),
             uint8_t(over_black(uint8_t(mix(0, 200, 128)), 100)),
             uint8_t(over_black(uint8_t(mix(0, 10, 128)), 100))};
    EXPECT_EQ(td.rgb(0, 0), want);
}

TEST_F(ImageTest, BackDisplayShowsImagesInGrey) {
    lvtest::TestDisplay back;
    back.create(16, 8, LV_COLOR_FORMAT_L8);
    std::vector<uint8_t> px = {30, 60, 250}; // B, G, R
    lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.w = 1;
    dsc.header.h = 1;
    dsc.data = px.data();
    dsc.data_size = 3;
    // The image has to go on the second display's own screen; lv_screen_active would give the
    // screen of the default display.
    lv_obj_t* img = lv_image_create(lv_display_get_screen_active(back.disp));
    lv_image_set_src(img, &dsc);
    // The fixture's refresh() draws only the first display, so this one is refreshed by name. The
    // result is (77 * 250 + 151 * 60 + 28 * 30) >> 8 = 113.
    lv_refr_now(back.disp);
    EXPECT_EQ(back.grey(0, 0), grey_of(250, 60, 30));
}

// One in-memory image of a single row. The vectors hold the raw bytes and the colours they must
// produce.
struct FormatCase {
    const char* name;
    lv_color_format_t cf;
    uint16_t flags;
    uint16_t w;
    std::vector<uint8_t> data; // palette first for indexed formats
    std::vector<Rgb> want;     // over a black screen
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageFormats : public ImageTest, public ::testing::WithParamInterface<FormatCase> {};

// Bypasses files and the asset tool: the bytes of the case go straight into a descriptor. The data
// is used in place, which works because GoogleTest keeps the parameter alive for the whole test.
TEST_P(ImageFormats, EachColourFormatDecodesAsDefined) {
    const FormatCase& c = GetParam();
    lv_image_dsc_t dsc{};
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = c.cf;
    dsc.header.flags = c.flags;
    dsc.header.w = c.w;
    dsc.header.h = 1;
    dsc.data = c.data.data();
    dsc.data_size = uint32_t(c.data.size());
    lv_obj_t* img = image_at(0, 0);
    // An A8 image has no colour of its own and takes this one. The other formats are unaffected,
    // because the recolour opacity stays at its default of zero.
    lv_obj_set_style_image_recolor(img, lv_color_hex(0x00FF00), 0); // A8 colour
    lv_image_set_src(img, &dsc);
    ASSERT_EQ(lv_image_get_src(img), &dsc);
    refresh();
    for(size_t x = 0; x < c.want.size(); x++)
        EXPECT_EQ(td.rgb(int(x), 0), c.want[x]) << "pixel " << x;
}

// Multi-byte pixels are little-endian, so 0x00, 0xF8 is 0xF800, pure red in RGB565. Indices start
// at the high bits: 0x1B is 00 01 10 11, so the I2 row shows entries 0 to 3 in order. The
// premultiplied red of 128 at alpha 128 must stay 128 over black; multiplying again would give 64.
// The fourth byte of XRGB8888 is ignored, so 0 there still means a visible pixel.
INSTANTIATE_TEST_SUITE_P(
    Codes, ImageFormats,
    ::testing::Values(
        FormatCase{"L8",
                   LV_COLOR_FORMAT_L8,
                   0,
                   3,
                   {0x00, 0x80, 0xFF},
                   {{0, 0, 0}, {0x80, 0x80, 0x80}, {255, 255, 255}}},
        FormatCase{
            "A8", LV_COLOR_FORMAT_A8, 0, 3, {0, 128, 255}, {{0, 0, 0}, {0, 128, 0}, {0, 255, 0}}},
        FormatCase{"I2",
                   LV_COLOR_FORMAT_I2,
                   0,
                   4,
                   {0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0x1B},
                   {{0, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 0, 0}}},
        FormatCase{"I4",
                   LV_COLOR_FORMAT_I4,
                   0,
                   2,
                   [] {
                       // Sixteen entries of four bytes in B, G, R, A order, all transparent until
                       // set.
                       std::vector<uint8_t> d(64, 0);
                       d[15 * 4 + 2] = 200; // entry 15: red 200
                       d[15 * 4 + 3] = 255;
                       d[1 * 4 + 0] = 90; // entry 1: blue 90
                       d[1 * 4 + 3] = 255;
                       // The high half comes first: index 15, then index 1.
                       d.push_back(0xF1);
                       return d;
                   }(),
                   {{200, 0, 0}, {0, 0, 90}}},
        FormatCase{"I8",
                   LV_COLOR_FORMAT_I8,
                   0,
                   2,
                   [] {
                       // An I8 palette is always full size, 256 * 4 = 1024 bytes, even though two
                       // entries are used here.
                       std::vector<uint8_t> d(1024, 0);
                       d[200 * 4 + 1] = 77; // entry 200: green 77
                       d[200 * 4 + 3] = 255;
                       d.push_back(200);
                       // Entry 0 is still transparent, so the second pixel shows the black screen.
                       d.push_back(0);
                       return d;
                   }(),
                   {{0, 77, 0}, {0, 0, 0}}},
        FormatCase{"Rgb565",
                   LV_COLOR_FORMAT_RGB565,
                   0,
                   3,
                   {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00},
                   {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}},
        FormatCase{"Argb8888Premultiplied",
                   LV_COLOR_FORMAT_ARGB8888,
                   LV_IMAGE_FLAGS_PREMULTIPLIED,
                   2,
                   {0, 0, 128, 128, 10, 20, 30, 255},
                   {{128, 0, 0}, {30, 20, 10}}},
        FormatCase{"Xrgb8888", LV_COLOR_FORMAT_XRGB8888, 0, 1, {10, 20, 30, 0}, {{30, 20, 10}}}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

/* ---------------- Refused sources, no cache ---------------- */

struct BadFile {
    const char* name;
    // The complete file contents, header included.
    std::vector<uint8_t> bytes;
};

void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

// Builds a file from a 12-byte header with little-endian 16-bit fields and the given number of
// filler bytes. Nothing checks that the two agree, which lets the cases below announce more data
// than they carry.
std::vector<uint8_t> bin(uint8_t cf, uint16_t flags, uint16_t w, uint16_t h, uint16_t stride,
                         size_t data) {
    std::vector<uint8_t> b = {0x19,
                              cf,
                              uint8_t(flags),
                              uint8_t(flags >> 8),
                              uint8_t(w),
                              uint8_t(w >> 8),
                              uint8_t(h),
                              uint8_t(h >> 8),
                              uint8_t(stride),
                              uint8_t(stride >> 8),
                              0,
                              0};
    b.resize(b.size() + data, 0x55);
    return b;
}

class ImageRefused : public ImageTest, public ::testing::WithParamInterface<BadFile> {};

// Checks a refusal from both starting points: an image that already has a source must keep it, and
// an empty one must stay empty.
TEST_P(ImageRefused, SourceIsNotTakenAndThePreviousStays) {
    lvtest::write_file(dir + "/bad.bin", GetParam().bytes);
    // A well-formed 2 x 2 L8 file with stride 2 and 4 data bytes, so the first source is sure to
    // be accepted.
    lvtest::write_file(dir + "/good.bin", bin(0x06, 0, 2, 2, 2, 4));
    lv_obj_t* img = image_at(0, 0);
    lv_image_set_src(img, "/good.bin");
    ASSERT_NE(lv_image_get_src(img), nullptr);
    // Comparing the pointer as well as the text shows that the refused call did not even replace
    // the stored path.
    const void* before = lv_image_get_src(img);
    lv_image_header_t hdr;
    EXPECT_EQ(lv_image_decoder_get_info("C:/bad.bin", &hdr), LV_RESULT_INVALID);
    lv_image_set_src(img, "C:/bad.bin");
    EXPECT_EQ(lv_image_get_src(img), before);
    EXPECT_STREQ(static_cast<const char*>(lv_image_get_src(img)), "/good.bin");
    // a cleared image does not take it either
    lv_image_set_src(img, nullptr);
    lv_image_set_src(img, "C:/bad.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
}

// Each case breaks one rule. Truncated has 47 of the 4 * 12 = 48 bytes needed, StrideTooSmall
// gives 11 bytes for 4 pixels of 3 bytes, and PaletteMissing has room for the pixels but not for
// the 8 palette bytes. Huge announces 16 million pixels with 16 bytes behind them, and BrokenPng
// ends just after the PNG signature.
INSTANTIATE_TEST_SUITE_P(
    Files, ImageRefused,
    ::testing::Values(BadFile{"Empty", {}}, BadFile{"ShortHeader", {0x19, 0x06, 0, 0}},
                      BadFile{"BadMagic",
                              [] {
                                  auto b = bin(0x06, 0, 2, 2, 2, 4);
                                  // Everything else in the file is valid, so only the magic byte
                                  // can cause the refusal.
                                  b[0] = 0x18;
                                  return b;
                              }()},
                      BadFile{"Compressed", bin(0x06, 0x08, 2, 2, 2, 4)},
                      BadFile{"Truncated", bin(0x0F, 0, 4, 4, 12, 47)},
                      BadFile{"StrideTooSmall", bin(0x0F, 0, 4, 1, 11, 12)},
                      BadFile{"PaletteMissing", bin(0x07, 0, 8, 1, 1, 1)},
                      BadFile{"UnknownFormat", bin(0x13, 0, 1, 1, 3, 3)},
                      BadFile{"ZeroWidth", bin(0x06, 0, 0, 1, 0, 4)},
                      BadFile{"Huge", bin(0x06, 0, 4000, 4000, 4000, 16)},
                      BadFile{"BrokenPng", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}}),
    [](const ::testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

TEST_F(ImageTest, SizeLimitEdges) {
    struct Case {
        uint16_t w, h;
        bool taken;
    };
    // 256 x 256 is exactly the pixel limit, and one more row is too much. 1025 x 1 is far below
    // that limit and fails on its side length alone, as does 1 x 1025.
    const Case cases[] = {
        {256, 256, true}, {256, 257, false}, {1024, 1, true}, {1025, 1, false}, {1, 1025, false},
    };
    for(const Case& c : cases) {
        // The file carries all its data, so a refusal can come only from the size limits.
        lvtest::write_file(dir + "/big.bin", bin(0x06, 0, c.w, c.h, c.w, size_t(c.w) * c.h));
        // A new widget per case starts without a source, so a non-null source means this file was
        // taken.
        lv_obj_t* img = image_at(0, 0);
        lv_image_set_src(img, "/big.bin");
        EXPECT_EQ(lv_image_get_src(img) != nullptr, c.taken) << c.w << "x" << c.h;
        lv_obj_delete(img);
    }
    // Ties the table above to the constants: whoever changes a limit is sent here to move the
    // edges too.
    EXPECT_EQ(LV_IMAGE_MAX_PIXELS, 256 * 256);
    EXPECT_EQ(LV_IMAGE_MAX_SIDE, 1024);
}

TEST_F(ImageTest, MissingFileAndUnknownDriveAreRefused) {
    lv_obj_t* img = image_at(0, 0);
    lv_image_set_src(img, "/nothing.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
    // Exactly one attempt: the file is not tried a second time after the failure.
    EXPECT_EQ(fs.open_failures, 1);
    // The file exists on drive C, so the refusal below is due to the unknown letter and not to a
    // missing file.
    lvtest::write_file(dir + "/x.bin", bin(0x06, 0, 1, 1, 1, 1));
    lv_image_set_src(img, "Q:/x.bin");
    EXPECT_EQ(lv_image_get_src(img), nullptr);
}

TEST_F(ImageTest, SettingTheSamePathAgainReadsTheFileAgain) {
    // A 1 x 1 L8 file; the last byte is the pixel, so the grey on screen tells which version of
    // the file was read.
    lvtest::write_file(dir + "/p.bin", {0x19, 0x06, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0x40});
    lv_obj_t* img = image_at(0, 0);
    lv_image_set_src(img, "/p.bin");
    refresh();
    EXPECT_EQ(td.rgb(0, 0), (Rgb{0x40, 0x40, 0x40}));
    // Counted after the refresh, so setting the source and drawing it together open the file once.
    EXPECT_EQ(fs.opens, 1);
    lvtest::write_file(dir + "/p.bin", {0x19, 0x06, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0x90});
    lv_image_set_src(img, nullptr);
    lv_image_set_src(img, "/p.bin");
    // Counted before the refresh: the file is opened when the source is set, not when it is drawn.
    EXPECT_EQ(fs.opens, 2);
    refresh();
    EXPECT_EQ(td.rgb(0, 0), (Rgb{0x90, 0x90, 0x90}));
    // The path equals the current one, yet the file must be opened again; an early return for
    // equal paths would leave a changed file unseen.
    lv_image_set_src(img, "/p.bin"); // without clearing first
    EXPECT_EQ(fs.opens, 3);
    EXPECT_EQ(fs.last_mode, LV_FS_MODE_RD);
}

/* ---------------- File-system registry ---------------- */

TEST_F(ImageTest, DriveLettersRouteToTheirDriversAndPlainPathsToC) {
    // scratch_dir returns the same path as in SetUp, so the suffix makes a separate folder beside
    // it for drive D.
    std::string other = lvtest::scratch_dir() + "_d";
    std::system(("mkdir -p " + other).c_str());
    HostDirFs d;
    d.install('D', other);
    // Same name but different lengths, so the number of bytes read tells which drive answered.
    lvtest::write_file(dir + "/f.txt", {'c', 'c', 'c', 'c'});
    lvtest::write_file(other + "/f.txt", {'d', 'd'});
    char letters[8];
    EXPECT_STREQ(lv_fs_get_letters(letters), "CD");

    struct Case {
        const char* path;
        lv_fs_res_t res;
        uint32_t size;
    };
    // The two failures differ: an unregistered letter gives NOT_EX, while a driver whose open
    // callback returns null gives UNKNOWN.
    const Case cases[] = {
        {"/f.txt", LV_FS_RES_OK, 4},       {"C:/f.txt", LV_FS_RES_OK, 4},
        {"D:/f.txt", LV_FS_RES_OK, 2},     {"E:/f.txt", LV_FS_RES_NOT_EX, 0},
        {"D:/none", LV_FS_RES_UNKNOWN, 0},
    };
    for(const Case& c : cases) {
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, c.path, LV_FS_MODE_RD), c.res) << c.path;
        // A failed open leaves no file to read or close.
        if(c.res != LV_FS_RES_OK)
            continue;
        char buf[16];
        uint32_t br = 0;
        EXPECT_EQ(lv_fs_read(&f, buf, sizeof(buf), &br), LV_FS_RES_OK);
        EXPECT_EQ(br, c.size) << c.path;
        uint32_t pos = 0;
        // Position 1 differs from both the start and the end reached by the read, so tell can
        // return it only if the seek took effect.
        EXPECT_EQ(lv_fs_seek(&f, 1, LV_FS_SEEK_SET), LV_FS_RES_OK);
        EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
        EXPECT_EQ(pos, 1u);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    }
    // The driver sees the path without its letter and colon, and the failed open of the last case
    // was recorded too.
    EXPECT_EQ(d.last_path, "/none");

    lv_fs_dir_t dd;
    ASSERT_EQ(lv_fs_dir_open(&dd, "D:/"), LV_FS_RES_OK);
    char name[4];
    // The folder holds one file and the driver skips the dot entries, so the first read must yield
    // f.txt.
    EXPECT_EQ(lv_fs_dir_read(&dd, name, sizeof(name)), LV_FS_RES_OK);
    EXPECT_STREQ(name, "f.t"); // bounded by the caller's buffer
    EXPECT_EQ(lv_fs_dir_close(&dd), LV_FS_RES_OK);

    // a second driver for a letter replaces the first
    HostDirFs c2;
    // Points C at the folder of drive D. The open counter of c2 then shows that a path without a
    // letter reaches the new driver.
    c2.install('C', other);
    lv_fs_file_t f;
    ASSERT_EQ(lv_fs_open(&f, "/f.txt", LV_FS_MODE_RD), LV_FS_RES_OK);
    EXPECT_EQ(c2.opens, 1);
    lv_fs_close(&f);
    // Still one C: the replacement must not appear as a second entry.
    EXPECT_STREQ(lv_fs_get_letters(letters), "CD");
}

TEST_F(ImageTest, NotReadyDriveAndMissingCallbacks) {
    lv_fs_drv_t drv;
    lv_fs_drv_init(&drv);
    drv.letter = 'R';
    drv.ready_cb = [](lv_fs_drv_t*) { return false; };
    // The registry keeps the address of this struct, so the change to ready_cb further down takes
    // effect without registering again.
    lv_fs_drv_register(&drv);
    EXPECT_FALSE(lv_fs_is_ready('R'));
    lv_fs_file_t f;
    // The drive has no open callback either, yet the result is HW_ERR: readiness is checked first.
    EXPECT_EQ(lv_fs_open(&f, "R:/x", LV_FS_MODE_RD), LV_FS_RES_HW_ERR);
    // A driver without a ready callback counts as ready, so the same open now gets further and
    // fails on the missing open callback with NOT_IMP.
    drv.ready_cb = nullptr;
    EXPECT_TRUE(lv_fs_is_ready('R'));
    EXPECT_EQ(lv_fs_open(&f, "R:/x", LV_FS_MODE_RD), LV_FS_RES_NOT_IMP);
    EXPECT_EQ(lv_fs_open(&f, nullptr, LV_FS_MODE_RD), LV_FS_RES_INV_PARAM);
    // An overlong path must be refused as a bad parameter rather than cut short, which could open
    // a different file.
    EXPECT_EQ(lv_fs_open(&f, std::string(300, 'a').c_str(), LV_FS_MODE_RD), LV_FS_RES_INV_PARAM);
}

} // namespace
