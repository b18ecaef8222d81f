// Image widget: sources that LVGL takes, and the placeholder for the rest.
#include "gui_modules/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/memmgr.h"
#include "gui_env.h"
#include "gui_modules/load_error_image.h"
#include "toolbox/load_limit.h"

using gui_test::with_gui;

namespace {

// 2 x 1 L8 picture.
const uint8_t grey_pixels[] = {0x10, 0xF0};
// The valid reference picture: one byte per pixel, so a single row of stride 2 accounts for both
// bytes.
const lv_image_dsc_t grey_image = {
    .header =
        {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_L8, .w = 2, .h = 1, .stride = 2},
    .data_size = sizeof(grey_pixels),
    .data = grey_pixels,
};
// Claims more rows than it carries.
const lv_image_dsc_t short_image = {
    .header =
        {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_L8, .w = 2, .h = 5, .stride = 2},
    .data_size = sizeof(grey_pixels),
    .data = grey_pixels,
};

// 200 x 100 is within what the graphics layer decodes; in ARGB8888 it needs
// 80000 bytes, over the budget, in RGB888 60000, within it.
uint8_t big_pixels[200 * 100 * 4];
// A row takes 200 * 4 = 800 bytes. Apart from the format and the sizes that follow from it, this
// matches big_rgb, so only the byte count can explain a different verdict.
const lv_image_dsc_t big_argb = {
    .header = {.magic = LV_IMAGE_HEADER_MAGIC,
               .cf = LV_COLOR_FORMAT_ARGB8888,
               .w = 200,
               .h = 100,
               .stride = 800},
    .data_size = sizeof(big_pixels),
    .data = big_pixels,
};
// Shares the array with big_argb and uses the first 60000 of its 80000 bytes.
const lv_image_dsc_t big_rgb = {
    .header = {.magic = LV_IMAGE_HEADER_MAGIC,
               .cf = LV_COLOR_FORMAT_RGB888,
               .w = 200,
               .h = 100,
               .stride = 600},
    .data_size = 200 * 100 * 3,
    .data = big_pixels,
};

TEST(ImageTest, ByteBudgetDecidesAtSetSource) {
    // The budget check works on the descriptor alone and needs no GUI; image_set_source must then
    // reach the same verdicts.
    EXPECT_TRUE(image_source_within_budget(&big_rgb));
    EXPECT_FALSE(image_source_within_budget(&big_argb));
    with_gui([](Gui*, Widget* root) {
        Image* image = image_alloc(root);
        EXPECT_TRUE(image_set_source(image, &big_rgb));
        EXPECT_EQ(lv_image_get_src(image->image), &big_rgb);
        // A refusal replaces the source accepted just before with the placeholder, so the widget
        // does not keep pointing at big_rgb.
        EXPECT_FALSE(image_set_source(image, &big_argb));
        EXPECT_EQ(lv_image_get_src(image->image), &load_error_image);
        image_free(image);
    });
}

// Within the budget, but the heap has no room for the pixels now.
TEST(ImageTest, SourceThatTheFreeHeapCannotHoldIsRefused) {
    const size_t pixels = 200 * 100 * 3;
    std::vector<void*> taken;
    // Repeats until no free block can hold the pixels plus the reserve; after one block is cut
    // down, another may still be large enough.
    while(memmgr_heap_get_max_free_block() >= LOAD_LIMIT_HEAP_RESERVE + pixels) {
        // Leaves about the reserve plus 30000 bytes of the largest block, short of the 60000
        // needed. The loop condition guarantees at least 30000 bytes to take, so the subtraction
        // cannot go below zero.
        taken.push_back(
            memmgr_malloc(memmgr_heap_get_max_free_block() - LOAD_LIMIT_HEAP_RESERVE - pixels / 2));
    }
    // The verdict is stored and the memory given back before anything is asserted, so the
    // expectations run with the heap restored. The second check then shows that the refusal came
    // from the free heap and not from the source.
    const bool within = image_source_within_budget(&big_rgb);
    for(void* block : taken)
        memmgr_free(block);
    EXPECT_FALSE(within);
    EXPECT_TRUE(image_source_within_budget(&big_rgb));
}

TEST(ImageTest, AcceptedSourceIsShown) {
    with_gui([](Gui*, Widget* root) {
        Image* image = image_alloc(root);
        EXPECT_TRUE(lv_obj_check_type(&image_get_base(image)->obj, &image_lvgl_class));
        EXPECT_TRUE(image_set_source(image, &grey_image));
        EXPECT_EQ(lv_image_get_src(image->image), &grey_image);
        lv_obj_update_layout(&image->base.obj);
        // The outer widget takes the size of its picture, here 2 by 1.
        EXPECT_EQ(lv_obj_get_width(&image->base.obj), 2);
        EXPECT_EQ(lv_obj_get_height(&image->base.obj), 1);
        image_free(image);
    });
}

// The source is untyped because image_set_source takes either a path string or an image
// descriptor, and both kinds are refused here.
struct BadSource {
    const char* name;
    const void* source;
};
void PrintTo(const BadSource& c, std::ostream* os) {
    *os << c.name;
}
class ImageRefused : public ::testing::TestWithParam<BadSource> {};

// The old picture must not stay up behind a refused source.
TEST_P(ImageRefused, ShowsPlaceholderAndFails) {
    const void* source = GetParam().source;
    with_gui([source](Gui*, Widget* root) {
        Image* image = image_alloc(root);
        // A good picture has to be up first; otherwise the test could not tell a replaced picture
        // from one that was never set.
        ASSERT_TRUE(image_set_source(image, &grey_image));
        EXPECT_FALSE(image_set_source(image, source));
        EXPECT_EQ(lv_image_get_src(image->image), &load_error_image);
        lv_obj_update_layout(&image->base.obj);
        // The placeholder is 9 pixels wide and the grey picture 2, so this shows that the layout
        // followed the change of source too.
        EXPECT_EQ(lv_obj_get_width(&image->base.obj), 9);
        image_free(image);
    });
}
// The short descriptor claims 5 rows of 2 bytes but carries 2 of those 10 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, ImageRefused,
                         ::testing::Values(BadSource{"UnreadablePath", "Q:/no/such/image.bin"},
                                           BadSource{"ShortDescriptor", &short_image}),
                         [](const auto& info) { return std::string(info.param.name); });

// Magenta on the border and both diagonals of the inner 5 x 5, clear elsewhere.
TEST(LoadErrorImageTest, Pattern) {
    const lv_image_dsc_t& d = load_error_image;
    ASSERT_EQ(d.header.cf, LV_COLOR_FORMAT_I1);
    ASSERT_EQ(d.header.w, 9u);
    ASSERT_EQ(d.header.h, 9u);
    ASSERT_EQ(d.header.stride, 2u);
    // An I1 image starts with a palette of two 4-byte colours, 8 bytes, followed by 9 rows of 2
    // bytes: 26 in all.
    ASSERT_EQ(d.data_size, 8u + 9u * 2u);
    const uint8_t transparent[4] = {0, 0, 0, 0};
    const uint8_t magenta[4] = {0xFF, 0x00, 0xFF, 0xFF}; // B, G, R, A
    EXPECT_EQ(std::memcmp(d.data, transparent, 4), 0);
    EXPECT_EQ(std::memcmp(d.data + 4, magenta, 4), 0);
    for(int y = 0; y < 9; y++) {
        for(int x = 0; x < 9; x++) {
            bool border = x == 0 || x == 8 || y == 0 || y == 8;
            // Limiting x to 2..6 limits y as well, since y equals x or 8 - x on a diagonal. This
            // leaves a clear ring between the cross and the border.
            bool diagonal = x >= 2 && x <= 6 && (x == y || x == 8 - y);
            // Bits run from the most significant down, after the palette. For x = 8, y = 3 the
            // byte is 8 + 6 + 1 = 15 and the shift is 7, the first bit of the row's second byte.
            bool set = (d.data[8 + y * 2 + x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(set, border || diagonal) << x << "," << y;
        }
    }
}

TEST(ImageDeathTest, NullArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    EXPECT_EXIT(image_set_source(nullptr, &grey_image), halts, "");
    // The whole with_gui call is inside the death statement, so the GUI lock is taken in the child
    // process and disappears with it.
    EXPECT_EXIT(with_gui([](Gui*, Widget*) { image_alloc(nullptr); }), halts, "");
    EXPECT_EXIT(with_gui([](Gui*, Widget* root) { image_set_source(image_alloc(root), nullptr); }),
                halts, "");
}

} // namespace
