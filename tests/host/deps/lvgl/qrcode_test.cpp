// QR codes drawn by the layer, read back with zbarimg after the test adds a
// quiet zone and enlarges the picture; results for texts that do not fit.
#include "image_support.hpp"
#include "lvgl_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using lvtest::LvglTest;
using lvtest::Rgb;

namespace {

class QrTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    void SetUp() override {
        LvglTest::SetUp();
        td.create(160, 80, LV_COLOR_FORMAT_L8);
        // a grey screen, so that the code's own light modules are told apart
        lv_obj_set_style_bg_color(lv_screen_active(), lv_color_hex(0x808080), 0);
        lv_obj_set_style_bg_opa(lv_screen_active(), LV_OPA_COVER, 0);
    }
    // Frame area of the code, with a white quiet zone, enlarged 4 times,
    // decoded by zbarimg.
    std::string decode(int x0, int y0, int size) {
        const int quiet = 12, scale = 4;
        const int n = (size + 2 * quiet) * scale;
        std::vector<uint8_t> rgba(size_t(n) * n * 4, 255);
        for(int y = 0; y < size; y++) {
            for(int x = 0; x < size; x++) {
                uint8_t g = td.grey(x0 + x, y0 + y);
                for(int dy = 0; dy < scale; dy++)
                    for(int dx = 0; dx < scale; dx++) {
                        size_t o = (size_t((y + quiet) * scale + dy) * n +
                                    size_t((x + quiet) * scale + dx)) *
                                   4;
                        rgba[o] = rgba[o + 1] = rgba[o + 2] = g;
                    }
            }
        }
        std::string png = lvtest::scratch_dir() + "/qr.png";
        lvtest::write_png_rgba(png, n, n, rgba);
        std::string cmd = "zbarimg -q --raw -Sdisable -Sqrcode.enable " + png + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        if(!p)
            return "<no zbarimg>";
        std::string out;
        char buf[256];
        size_t k;
        while((k = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, k);
        pclose(p);
        if(!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
};

struct QrCase {
    const char* name;
    std::string text;
    int32_t size;
};

void PrintTo(const QrCase& c, std::ostream* os) {
    *os << c.name;
}

class QrDecode : public QrTest, public ::testing::WithParamInterface<QrCase> {};

TEST_P(QrDecode, DrawnCodeDecodesToItsText) {
    const QrCase& c = GetParam();
    lv_obj_t* qr = lv_qrcode_create(lv_screen_active());
    lv_qrcode_set_size(qr, c.size);
    lv_obj_set_pos(qr, 7, 9);
    ASSERT_EQ(lv_qrcode_update(qr, c.text.data(), uint32_t(c.text.size())), LV_RESULT_OK);
    lv_obj_update_layout(qr);
    EXPECT_EQ(lv_obj_get_width(qr), c.size);
    EXPECT_EQ(lv_obj_get_height(qr), c.size);
    lv_refr_now(td.disp);
    // only black and white inside the code's square, grey around it
    int other = 0;
    for(int y = 0; y < c.size; y++)
        for(int x = 0; x < c.size; x++)
            other += td.grey(7 + x, 9 + y) != 0 && td.grey(7 + x, 9 + y) != 255;
    EXPECT_EQ(other, 0);
    EXPECT_EQ(td.grey(6, 9), 0x80);
    EXPECT_EQ(td.grey(7 + c.size, 9), 0x80);
    EXPECT_EQ(decode(7, 9, c.size), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QrDecode,
    ::testing::Values(QrCase{"HelpAddress", "https://orlume.example/help/wifi", 50},
                      QrCase{"MatterPayload", "MT:Y.K9042C00KA0648G00", 50},
                      QrCase{"Short33", "ORLUME", 33}, QrCase{"Cyrillic", "Привет", 50},
                      QrCase{"Large", std::string(120, 'x') + "end", 70}),
    [](const ::testing::TestParamInfo<QrCase>& i) { return std::string(i.param.name); });

// Side of the dark modules' bounding box within the code's square.
int dark_extent(lvtest::TestDisplay& td, int x0, int y0, int size) {
    int lo = size, hi = -1;
    for(int y = 0; y < size; y++)
        for(int x = 0; x < size; x++)
            if(td.grey(x0 + x, y0 + y) == 0) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
    return hi < 0 ? 0 : hi - lo + 1;
}

TEST_F(QrTest, EmptyTextIsAVersionOneCode) {
    lv_obj_t* qr = lv_qrcode_create(lv_screen_active());
    lv_qrcode_set_size(qr, 42);
    ASSERT_EQ(lv_qrcode_update(qr, "", 0), LV_RESULT_OK);
    lv_refr_now(td.disp);
    EXPECT_EQ(dark_extent(td, 0, 0, 42), 42); // 21 modules of 2 pixels
    EXPECT_EQ(td.grey(0, 0), 0);              // finder pattern corner
}

TEST_F(QrTest, TextsThatDoNotFitAreInvalid) {
    lv_obj_t* qr = lv_qrcode_create(lv_screen_active());
    lv_qrcode_set_size(qr, 33);
    // 33 pixels hold at most 33 modules (version 4); 200 bytes need more
    std::string big(200, 'a');
    EXPECT_EQ(lv_qrcode_update(qr, big.data(), uint32_t(big.size())), LV_RESULT_INVALID);
    lv_refr_now(td.disp);
    EXPECT_EQ(dark_extent(td, 0, 0, 33), 0); // nothing half-drawn
    // more than any version holds
    std::string huge(3000, 'a');
    lv_qrcode_set_size(qr, 200);
    EXPECT_EQ(lv_qrcode_update(qr, huge.data(), uint32_t(huge.size())), LV_RESULT_INVALID);
    EXPECT_EQ(lv_qrcode_update(qr, nullptr, 5), LV_RESULT_INVALID);
    // and the same object still encodes what fits
    EXPECT_EQ(lv_qrcode_update(qr, "ok", 2), LV_RESULT_OK);
}

TEST_F(QrTest, ColoursComeFromThePalette) {
    lvtest::TestDisplay front;
    front.create(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* qr = lv_qrcode_create(lv_display_get_screen_active(front.disp));
    lv_qrcode_set_size(qr, 16);
    lv_qrcode_set_dark_color(qr, lv_color_hex(0x0000FF));
    lv_qrcode_set_light_color(qr, lv_color_hex(0xFFFF00));
    ASSERT_EQ(lv_qrcode_update(qr, "a", 1), LV_RESULT_INVALID); // 21 modules > 16 px
    lv_qrcode_set_size(qr, 21);
    lv_obj_set_pos(qr, 0, -5);
    ASSERT_EQ(lv_qrcode_update(qr, "a", 1), LV_RESULT_OK);
    lv_refr_now(front.disp);
    EXPECT_EQ(front.rgb(0, 0), (Rgb{0, 0, 255}));   // row 5 of the finder: dark
    EXPECT_EQ(front.rgb(1, 0), (Rgb{255, 255, 0})); // its light ring
}

} // namespace
