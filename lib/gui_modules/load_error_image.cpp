/*
 * Holds the constant picture that image_set_source and lottie_animation_set_source put up when a
 * source fails. It is built into the program, so showing it does not depend on another file being
 * loaded.
 */
#include "load_error_image.h"

namespace {

// Palette (B, G, R, A): 0 transparent, 1 opaque magenta; then 9 rows of
// 2 bytes, most significant bit first.
constexpr uint8_t load_error_data[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, //
    0xFF, 0x80,                                     // #########
    0x80, 0x80,                                     // #.......#
    0xA2, 0x80,                                     // #.#...#.#
    0x94, 0x80,                                     // #..#.#..#
    0x88, 0x80,                                     // #...#...#
    0x94, 0x80,                                     // #..#.#..#
    0xA2, 0x80,                                     // #.#...#.#
    0x80, 0x80,                                     // #.......#
    0xFF, 0x80,                                     // #########
};

} // namespace

// In an I1 image the palette comes first and the rows follow. Nine pixels at one bit need 2 bytes
// per row, which is the stride, so the data holds 8 + 9 * 2 = 26 bytes.
extern "C" const lv_image_dsc_t load_error_image = {
    .header =
        {
            .magic = LV_IMAGE_HEADER_MAGIC,
            .cf = LV_COLOR_FORMAT_I1,
            .flags = 0,
            .w = 9,
            .h = 9,
            .stride = 2,
            .reserved_2 = 0,
        },
    .data_size = sizeof(load_error_data),
    .data = load_error_data,
    .reserved = nullptr,
};
