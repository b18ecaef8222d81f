/*
 * Updates a CRC-32 over a buffer, using a 16-entry table built at compile time.
 */
#include "toolbox/crc32_calc.h"

#include <array>

namespace {

// A nibble table: small enough for the device, two steps per byte.
constexpr std::array<uint32_t, 16> make_table() {
    std::array<uint32_t, 16> t{};
    for(uint32_t i = 0; i < 16; i++) {
        uint32_t c = i;
        for(int k = 0; k < 4; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto table = make_table();

} // namespace

extern "C" uint32_t crc32_calc_buffer(uint32_t crc, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Undoes the final inversion of the previous call, so chained buffers give the same result as
    // one pass; 0 becomes the all-ones start value.
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        crc ^= p[i];
        crc = (crc >> 4) ^ table[crc & 0x0F];
        crc = (crc >> 4) ^ table[crc & 0x0F];
    }
    return ~crc;
}
