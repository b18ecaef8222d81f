"""The status bar's icons: white strokes on a transparent ground, drawn from
the small bitmaps below ('#' = lit)."""

import formats

ICONS = {
    "ble_6x8.bin": [
        "..#...",
        "..##..",
        "#.#.#.",
        ".###..",
        ".###..",
        "#.#.#.",
        "..##..",
        "..#...",
    ],
    "wifi_8x8.bin": [
        "........",
        ".######.",
        "#......#",
        "..####..",
        ".#....#.",
        "...##...",
        "...##...",
        "........",
    ],
    "wifi_connecting_8x8.bin": [
        "........",
        ".#.#.#..",
        "........",
        "..#.#...",
        "........",
        "...##...",
        "...##...",
        "........",
    ],
    "wifi_disconnected_8x8.bin": [
        "#.....#.",
        ".#...#..",
        "..#.#...",
        "...#....",
        "..#.#...",
        ".#...#..",
        "#.....#.",
        "........",
    ],
    "sound_on_8x8.bin": [
        "...#....",
        "..##..#.",
        "###.#..#",
        "#...#.##",
        "#...#.##",
        "###.#..#",
        "..##..#.",
        "...#....",
    ],
    "sound_off_8x8.bin": [
        "...#....",
        "..##....",
        "###.##.#",
        "#...#.#.",
        "#...#.#.",
        "###.##.#",
        "..##....",
        "...#....",
    ],
    "usb_8x12.bin": [
        "...##...",
        "..####..",
        "...##...",
        "#..##...",
        "#..##..#",
        "##.##.##",
        ".####.#.",
        "...####.",
        "...##...",
        "...##...",
        "..####..",
        "..####..",
    ],
    "battery_8x18.bin": [
        "..####..",
        "########",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "########",
    ],
    # A bold bolt: the status bar inverts it over the battery's fill.
    "battery_charging_4x7.bin": [
        ".###",
        ".##.",
        "###.",
        "####",
        ".###",
        ".##.",
        "###.",
    ],
    "battery_error_2x9.bin": [
        "##",
        "##",
        "##",
        "##",
        "##",
        "##",
        "..",
        "##",
        "##",
    ],
}


def icon_size(name):
    width, height = name.rsplit("_", 1)[1].split(".")[0].split("x")
    return int(width), int(height)


def generate(out):
    for name, rows in ICONS.items():
        width, height = icon_size(name)
        assert len(rows) == height and all(len(r) == width for r in rows), name

        def pixel(x, y, rows=rows):
            return (255, 255, 255, 255) if rows[y][x] == "#" else (0, 0, 0, 0)

        formats.write_bin_image(out / "apps_assets" / "status_bar" / "images" / name, width,
                                height, formats.CF_ARGB8888, pixel)
