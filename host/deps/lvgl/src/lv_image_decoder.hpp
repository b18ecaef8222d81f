// Image decoding shared by the image, canvas and QR-code widgets.
#pragma once

#include "lv_internal.hpp"

#include <cstdint>
#include <new>
#include <vector>

namespace lvh {

// Pixel memory comes from the layer's allocator (lv_malloc), as LVGL's image
// buffers do on the device, so that the port's heap accounts for it.
template <typename T> struct LvAllocator {
    using value_type = T;
    LvAllocator() = default;
    template <typename U> LvAllocator(const LvAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = lv_malloc(n * sizeof(T));
        if(!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) {
        lv_free(p);
    }
    template <typename U> bool operator==(const LvAllocator<U>&) const {
        return true;
    }
};
using Bytes = std::vector<uint8_t, LvAllocator<uint8_t>>;

// Decoded pixels: straight-alpha r, g, b, a per pixel, row after row.
// alpha_only images (A8) take their colour from the image recolour style.
struct Decoded {
    int32_t w = 0;
    int32_t h = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_UNKNOWN;
    bool alpha_only = false;
    Bytes rgba;
};

uint32_t packed_stride(uint32_t w, lv_color_format_t cf);
uint32_t palette_size(lv_color_format_t cf);

// Pixels of a header plus data (palette first for indexed formats).
bool decode_pixels(const lv_image_header_t& hdr, const uint8_t* data, size_t size, Decoded& out);
// An LVGL ".bin" file image or a PNG, held in memory.
bool decode_file_bytes(const uint8_t* bytes, size_t size, Decoded& out);
// Reads a file through the drive registry and decodes it.
bool decode_file(const char* path, Decoded& out);
// A canvas's descriptor follows its draw buffer (flags set after binding).
void canvas_sync(lv_obj_t* obj);

} // namespace lvh
