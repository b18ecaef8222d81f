// Test helpers for images: a file-system driver over a host folder that
// counts its opens, PNG writing, and a per-test scratch folder.
#pragma once

#include "lvgl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lvtest {

// A scratch folder unique to the running test and process.
std::string scratch_dir();

// Writes 8-bit RGBA pixels (r, g, b, a) as a PNG file.
void write_png_rgba(const std::string& path, int w, int h, const std::vector<uint8_t>& rgba);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A driver for one drive letter over a host folder; paths are joined to it.
struct HostDirFs {
    lv_fs_drv_t drv{};
    std::string root;
    int opens = 0;
    int open_failures = 0;
    lv_fs_mode_t last_mode = lv_fs_mode_t(0);
    std::string last_path;

    void install(char letter, const std::string& root_dir);
};

// Pixels of a random RGBA image with every alpha class present.
std::vector<uint8_t> random_rgba(int w, int h, uint32_t seed, bool opaque);

} // namespace lvtest
