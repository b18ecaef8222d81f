// Decoders for LVGL ".bin" image files, PNG files (libpng) and in-memory
// image descriptors, and the draw-buffer helpers.
//
// ".bin" layout (little-endian): magic 0x19, colour format, flags (16 bits),
// width, height, stride (16 bits each), 2 reserved bytes; then for indexed
// formats the palette (2^bpp entries of B, G, R, A), then the rows.
// Compressed files are refused, and so is anything that decodes to more than
// LV_IMAGE_MAX_PIXELS or is wider or higher than LV_IMAGE_MAX_SIDE, so that an
// image from outside cannot exhaust the memory the GUI allocates from.
#include "lv_image_decoder.hpp"

#include <png.h>

#include <cinttypes>
#include <cstring>

namespace {

// Bytes in front of the palette. decode_file_bytes takes them off before passing on the data, so
// decode_pixels sees the same layout for files and descriptors.
constexpr size_t kBinHeaderSize = 12;
// Room for the largest image allowed, in any format with its palette.
constexpr size_t kMaxFileSize = 12 + 1024 + size_t(LV_IMAGE_MAX_PIXELS) * 4;
constexpr uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Built from single bytes, so neither alignment nor the host's byte order matters: 0x40, 0x01
// gives 320.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

// Zero sides are refused too, which lets decode_pixels use h - 1 freely. The product is taken in
// 64 bits so it cannot wrap to a small number.
bool size_ok(uint32_t w, uint32_t h) {
    return w > 0 && h > 0 && w <= LV_IMAGE_MAX_SIDE && h <= LV_IMAGE_MAX_SIDE &&
           uint64_t(w) * h <= uint64_t(LV_IMAGE_MAX_PIXELS);
}

// Undoes premultiplied alpha with rounding: 64 at alpha 128 gives 128. A colour above its alpha
// would exceed the range, so 200 at alpha 100 (510) is held at 255. Alpha 0 has no colour to
// recover and would divide by zero.
uint8_t unpremul(uint8_t c, uint8_t a) {
    if(a == 0)
        return 0;
    uint32_t v = (uint32_t(c) * 255 + a / 2) / a;
    return uint8_t(v > 255 ? 255 : v);
}

// Uses libpng's simplified interface in two steps: the first reads the header, so the dimensions
// can be refused before memory is reserved for the pixels.
bool decode_png(const uint8_t* bytes, size_t size, lvh::Decoded& out) {
    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_memory(&img, bytes, size)) {
        LV_LOG_WARN("PNG: %s", img.message);
        return false;
    }
    if(!size_ok(img.width, img.height)) {
        LV_LOG_WARN("PNG: image of %" PRIu32 "x%" PRIu32 " refused", uint32_t(img.width),
                    uint32_t(img.height));
        // Leaving between the two steps means the reader's state has to be freed here.
        png_image_free(&img);
        return false;
    }
    // Set after the first step, which fills in the file's own format, and before PNG_IMAGE_SIZE,
    // which depends on it. libpng then converts grey, palette and other images to four bytes per
    // pixel.
    img.format = PNG_FORMAT_RGBA;
    out.rgba.assign(PNG_IMAGE_SIZE(img), 0);
    if(!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
        LV_LOG_WARN("PNG: %s", img.message);
        png_image_free(&img);
        out.rgba.clear();
        return false;
    }
    out.w = int32_t(img.width);
    out.h = int32_t(img.height);
    // Reported as ARGB8888 whatever the file held; the bytes in out.rgba are in R, G, B, A order.
    out.cf = LV_COLOR_FORMAT_ARGB8888;
    out.alpha_only = false;
    return true;
}

} // namespace

namespace lvh {

// Bytes per row without padding, rounded up to a whole byte: 10 pixels take 2 bytes at 1 bit each
// and 20 bytes at 16 bits.
uint32_t packed_stride(uint32_t w, lv_color_format_t cf) {
    return (w * lv_color_format_get_bpp(cf) + 7) / 8;
}

// In bytes, four per entry. Formats without a palette give 0, so callers can add the result
// without a test.
uint32_t palette_size(lv_color_format_t cf) {
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
            return 2 * 4;
        case LV_COLOR_FORMAT_I2:
            return 4 * 4;
        case LV_COLOR_FORMAT_I4:
            return 16 * 4;
        case LV_COLOR_FORMAT_I8:
            return 256 * 4;
        default:
            return 0;
    }
}

// Turns the supported formats into R, G, B, A bytes. The checks come before the first write to
// out, so a refused image leaves out as it was.
bool decode_pixels(const lv_image_header_t& hdr, const uint8_t* data, size_t size, Decoded& out) {
    auto cf = lv_color_format_t(hdr.cf);
    uint32_t w = hdr.w, h = hdr.h;
    if(hdr.flags & LV_IMAGE_FLAGS_COMPRESSED) {
        LV_LOG_WARN("image: compressed images are not supported");
        return false;
    }
    if(!size_ok(w, h) || !data) {
        LV_LOG_WARN("image: bad size %" PRIu32 "x%" PRIu32, w, h);
        return false;
    }
    uint8_t bpp = lv_color_format_get_bpp(cf);
    bool known = false;
    switch(cf) {
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8:
        case LV_COLOR_FORMAT_RGB565:
        case LV_COLOR_FORMAT_RGB888:
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            known = bpp > 0;
            break;
        default:
            break;
    }
    if(!known) {
        LV_LOG_WARN("image: colour format 0x%02x not supported", unsigned(cf));
        return false;
    }
    uint32_t min_stride = packed_stride(w, cf);
    // A stride of 0 in the header stands for packed rows.
    uint32_t stride = hdr.stride ? uint32_t(hdr.stride) : min_stride;
    if(stride < min_stride) {
        LV_LOG_WARN("image: stride %" PRIu32 " below %" PRIu32, stride, min_stride);
        return false;
    }
    size_t pal = palette_size(cf);
    // The last row needs no padding after it: for A8, 10 wide, 4 high and with stride 16, this is
    // 16 * 3 + 10 = 58 bytes. Reads below stay inside data because of this check.
    size_t need = pal + size_t(stride) * (h - 1) + min_stride;
    if(size < need) {
        LV_LOG_WARN("image: %zu data bytes, %zu needed", size, need);
        return false;
    }
    const uint8_t* palette = data;
    const uint8_t* rows = data + pal;
    bool premul = (hdr.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) != 0;
    out.w = int32_t(w);
    out.h = int32_t(h);
    out.cf = cf;
    out.alpha_only = cf == LV_COLOR_FORMAT_A8;
    out.rgba.assign(size_t(w) * h * 4, 0);
    for(uint32_t y = 0; y < h; y++) {
        const uint8_t* row = rows + size_t(y) * stride;
        for(uint32_t x = 0; x < w; x++) {
            uint8_t* o = &out.rgba[(size_t(y) * w + x) * 4];
            switch(cf) {
                case LV_COLOR_FORMAT_L8:
                    o[0] = o[1] = o[2] = row[x];
                    o[3] = 255;
                    break;
                case LV_COLOR_FORMAT_A8:
                    // The colour bytes stay 0 from the assign above; alpha_only tells the drawing
                    // code to supply the colour.
                    o[3] = row[x];
                    break;
                case LV_COLOR_FORMAT_I1:
                case LV_COLOR_FORMAT_I2:
                case LV_COLOR_FORMAT_I4:
                case LV_COLOR_FORMAT_I8: {
                    // The leftmost pixel sits in the highest bits. For I2 and x = 1, bit is 2 and
                    // shift is 4, so bits 5 and 4 are taken. The mask keeps idx below the number
                    // of palette entries, and for I8 the shift is 0 and the whole byte is the
                    // index.
                    uint32_t bit = x * bpp;
                    uint32_t shift = 8 - bpp - (bit % 8);
                    uint32_t idx = (row[bit / 8] >> shift) & ((1u << bpp) - 1);
                    const uint8_t* e = palette + idx * 4;
                    o[0] = e[2];
                    o[1] = e[1];
                    o[2] = e[0];
                    o[3] = e[3];
                    break;
                }
                case LV_COLOR_FORMAT_RGB565: {
                    uint16_t v = le16(row + x * 2);
                    uint8_t r = uint8_t((v >> 11) & 0x1F), g = uint8_t((v >> 5) & 0x3F),
                            b = uint8_t(v & 0x1F);
                    // Repeating the top bits in the low ones stretches the range fully, so 31
                    // becomes 255 and not 248; green does the same from 6 bits.
                    o[0] = uint8_t((r << 3) | (r >> 2));
                    o[1] = uint8_t((g << 2) | (g >> 4));
                    o[2] = uint8_t((b << 3) | (b >> 2));
                    o[3] = 255;
                    break;
                }
                case LV_COLOR_FORMAT_RGB888:
                    // Stored as B, G, R, so the bytes are swapped into the output order.
                    o[0] = row[x * 3 + 2];
                    o[1] = row[x * 3 + 1];
                    o[2] = row[x * 3];
                    o[3] = 255;
                    break;
                case LV_COLOR_FORMAT_ARGB8888: {
                    const uint8_t* p = row + x * 4;
                    // Of the formats handled here, this is the one where the premultiplied flag
                    // matters.
                    o[3] = p[3];
                    o[0] = premul ? unpremul(p[2], p[3]) : p[2];
                    o[1] = premul ? unpremul(p[1], p[3]) : p[1];
                    o[2] = premul ? unpremul(p[0], p[3]) : p[0];
                    break;
                }
                case LV_COLOR_FORMAT_XRGB8888:
                    o[0] = row[x * 4 + 2];
                    o[1] = row[x * 4 + 1];
                    o[2] = row[x * 4];
                    o[3] = 255;
                    break;
                default:
                    break;
            }
        }
    }
    return true;
}

// Decides by content, not by file name. The size is tested before the bytes are compared, so short
// or empty input is refused without reading past its end.
bool decode_file_bytes(const uint8_t* bytes, size_t size, Decoded& out) {
    if(size >= sizeof(kPngSig) && std::memcmp(bytes, kPngSig, sizeof(kPngSig)) == 0)
        return decode_png(bytes, size, out);
    if(size < kBinHeaderSize || bytes[0] != LV_IMAGE_HEADER_MAGIC) {
        LV_LOG_WARN("image: not an image file");
        return false;
    }
    lv_image_header_t hdr{};
    hdr.magic = bytes[0];
    hdr.cf = bytes[1];
    hdr.flags = le16(bytes + 2);
    hdr.w = le16(bytes + 4);
    hdr.h = le16(bytes + 6);
    hdr.stride = le16(bytes + 8);
    return decode_pixels(hdr, bytes + kBinHeaderSize, size - kBinHeaderSize, out);
}

// Reads the whole file into memory and closes it before decoding. Errors inside the loop break out
// instead of returning, so the file is closed on those paths too.
bool decode_file(const char* path, Decoded& out) {
    lv_fs_file_t f;
    lv_fs_res_t res = lv_fs_open(&f, path, LV_FS_MODE_RD);
    if(res != LV_FS_RES_OK) {
        LV_LOG_WARN("image: cannot open %s (%d)", path, int(res));
        return false;
    }
    Bytes bytes;
    uint8_t chunk[4096];
    bool ok = true;
    for(;;) {
        uint32_t br = 0;
        res = lv_fs_read(&f, chunk, sizeof(chunk), &br);
        if(res != LV_FS_RES_OK) {
            ok = false;
            break;
        }
        // A successful read of no bytes marks the end of the file.
        if(br == 0)
            break;
        // Tested before the chunk is added, so the buffer does not grow past the limit however
        // long the file is.
        if(bytes.size() + br > kMaxFileSize) {
            LV_LOG_WARN("image: %s is too large", path);
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + br);
    }
    lv_fs_close(&f);
    if(!ok)
        return false;
    return decode_file_bytes(bytes.data(), bytes.size(), out);
}

} // namespace lvh

extern "C" {

// The same packed stride the decoder assumes, with no alignment added.
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t color_format) {
    return lvh::packed_stride(w, color_format);
}

// Describes memory the caller provides and keeps owning: the palette first, then the rows.
// Arguments are checked before the struct is written, so a refusal leaves it unchanged.
lv_result_t lv_draw_buf_init(lv_draw_buf_t* draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf,
                             uint32_t stride, void* data, uint32_t data_size) {
    if(!draw_buf)
        return LV_RESULT_INVALID;
    if(stride == 0)
        stride = lvh::packed_stride(w, cf);
    // In 64 bits, so a large stride and height cannot wrap. Unlike decode_pixels this asks for a
    // full stride for the last row as well.
    uint64_t need = lvh::palette_size(cf) + uint64_t(stride) * h;
    if(!data || data_size < need || w > 0xFFFF || h > 0xFFFF || stride > 0xFFFF)
        return LV_RESULT_INVALID;
    // This also clears handlers, so lv_draw_buf_destroy ignores a buffer that was set up here
    // directly.
    std::memset(draw_buf, 0, sizeof(*draw_buf));
    draw_buf->header.magic = LV_IMAGE_HEADER_MAGIC;
    draw_buf->header.cf = cf;
    draw_buf->header.w = w;
    draw_buf->header.h = h;
    draw_buf->header.stride = stride;
    draw_buf->data = static_cast<uint8_t*>(data);
    draw_buf->unaligned_data = data;
    draw_buf->data_size = data_size;
    return LV_RESULT_OK;
}

// Allocates the struct and its pixels separately, both zeroed. The result is null for an empty or
// too large buffer, a failed allocation or refused dimensions. Setting handlers has to follow
// lv_draw_buf_init, which wipes the struct.
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    if(stride == 0)
        stride = lvh::packed_stride(w, cf);
    uint64_t size = lvh::palette_size(cf) + uint64_t(stride) * h;
    if(size == 0 || size > kMaxFileSize)
        return nullptr;
    auto* db = static_cast<lv_draw_buf_t*>(lv_malloc_zeroed(sizeof(lv_draw_buf_t)));
    void* data = lv_malloc_zeroed(size_t(size));
    if(!db || !data ||
       lv_draw_buf_init(db, w, h, cf, stride, data, uint32_t(size)) != LV_RESULT_OK) {
        lv_free(data);
        lv_free(db);
        return nullptr;
    }
    // marks the buffer as the one lv_draw_buf_destroy frees
    db->handlers = db;
    return db;
}

void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf) {
    // The self-pointer tells an allocated buffer from one that borrows its memory; freeing the
    // latter would release memory the caller owns.
    if(!draw_buf || draw_buf->handlers != draw_buf)
        return;
    lv_free(draw_buf->unaligned_data);
    lv_free(draw_buf);
}

// Sets the pixels of an area to zero bits, or the whole buffer if a is null. The palette is left
// alone, so in an indexed format the cleared pixels show entry 0, which need not be transparent.
void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a) {
    if(!draw_buf || !draw_buf->data)
        return;
    auto cf = lv_color_format_t(draw_buf->header.cf);
    uint32_t pal = lvh::palette_size(cf);
    uint32_t stride = draw_buf->header.stride;
    uint8_t* rows = draw_buf->data + pal;
    int32_t w = int32_t(draw_buf->header.w), h = int32_t(draw_buf->header.h);
    lv_area_t full{0, 0, w - 1, h - 1};
    lv_area_t r;
    if(a == nullptr) {
        // The area is cut to the buffer, so coordinates outside it cannot cause writes outside the
        // rows.
        r = full;
    } else if(!lv_area_intersect(&r, a, &full)) {
        return;
    }
    uint32_t bpp = lv_color_format_get_bpp(cf);
    for(int32_t y = r.y1; y <= r.y2; y++) {
        uint8_t* row = rows + size_t(y) * stride;
        if(bpp >= 8) {
            std::memset(row + size_t(r.x1) * (bpp / 8), 0, size_t(r.x2 - r.x1 + 1) * (bpp / 8));
            continue;
        }
        for(int32_t x = r.x1; x <= r.x2; x++) {
            uint32_t bit = uint32_t(x) * bpp;
            uint32_t shift = 8 - bpp - (bit % 8);
            // Pixels smaller than a byte share it with their neighbours, so just their own bits
            // are masked out. For I4 and x = 3, bit is 12 and shift is 0, which clears the low
            // half of the second byte.
            row[bit / 8] = uint8_t(row[bit / 8] & ~(((1u << bpp) - 1) << shift));
        }
    }
}

// Adds to the flags already set and cannot clear one. draw_buf must not be null.
void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag) {
    draw_buf->header.flags = draw_buf->header.flags | flag;
}

} // extern "C"
