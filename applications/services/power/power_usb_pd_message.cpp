/*
 * Converts between the raw words of USB PD messages and plain structs, by bit arithmetic alone and
 * without stored state. Headers are split into fields and packed again, and the split form decides
 * whether a message gets a GoodCRC. Source objects become a capability table in mV and mA;
 * pd_choose_capability searches that table, and the request builders pack a position, current and,
 * for PPS, voltage into one word.
 */
#include "power_usb_pd_message.h"

#include <algorithm>

extern "C" {

PdHeader pd_header_decode(uint16_t header) {
    PdHeader h;
    h.type = header & 0x1F;
    h.data_role_dfp = (header >> 5) & 1;
    h.revision = (header >> 6) & 3;
    h.power_role_source = (header >> 8) & 1;
    h.message_id = (header >> 9) & 7;
    h.object_count = (header >> 12) & 7;
    h.extended = (header >> 15) & 1;
    return h;
}

uint16_t pd_header_encode(const PdHeader* h) {
    return static_cast<uint16_t>((h->type & 0x1F) | (h->data_role_dfp ? 1U << 5 : 0) |
                                 ((h->revision & 3U) << 6) | (h->power_role_source ? 1U << 8 : 0) |
                                 ((h->message_id & 7U) << 9) | ((h->object_count & 7U) << 12) |
                                 (h->extended ? 1U << 15 : 0));
}

// Both role bits stay 0. Type 2, revision 2, id 3 and one object give 0x0002 | 0x0080 | 0x0600 |
// 0x1000 = 0x1682.
uint16_t pd_header_sink(uint8_t type, uint8_t revision, uint8_t message_id, uint8_t object_count) {
    PdHeader h = {type, false, revision, false, message_id, object_count, false};
    return pd_header_encode(&h);
}

bool pd_needs_good_crc(const PdHeader* h) {
    if(!h->data_role_dfp || !h->power_role_source)
        return false;
    // Every message a partner sends asks for GoodCRC, extended ones too;
    // only GoodCRC itself and reserved types do not.
    if(h->extended)
        return true;
    // Control and data messages share type numbers, and only the object count tells them apart.
    // Type 1 without objects is GoodCRC, so this range starts at 2; with objects, type 1 is
    // Source_Capabilities and is answered.
    if(h->object_count == 0)
        return h->type >= 2 && h->type <= 24;
    return (h->type >= 1 && h->type <= 12) || h->type == 15;
}

uint8_t pd_parse_source_capabilities(const uint32_t* objects, size_t count, PowerPdCap* caps) {
    uint8_t kept = 0;
    for(size_t i = 0; i < count && kept < POWER_PD_CAP_MAX; i++) {
        uint32_t pdo = objects[i];
        PowerPdCap cap = {};
        // The position counts skipped objects too: if the second of three is skipped, the third
        // lands in caps[1] but keeps pdo_id 3, the number the source knows it by.
        cap.pdo_id = static_cast<uint8_t>(i + 1);
        if((pdo >> 30) == 0) {
            cap.voltage_min = ((pdo >> 10) & 0x3FF) * 50;
            cap.voltage_max = cap.voltage_min;
            // For 0x0002D12C the fields are 180 and 300, so 9000 mV and 3000 mA. A larger offer,
            // such as 5000 mA, is listed as 3000.
            cap.current_max = std::min<uint32_t>((pdo & 0x3FF) * 10, 3000);
            cap.is_fixed = true;
        } else if((pdo >> 28) == 0xC) {
            cap.voltage_min = ((pdo >> 8) & 0xFF) * 100;
            cap.voltage_max = ((pdo >> 17) & 0xFF) * 100;
            cap.current_max = std::min<uint32_t>((pdo & 0x7F) * 50, 3000);
            cap.is_fixed = false;
        } else {
            continue;
        }
        caps[kept++] = cap;
    }
    return kept;
}

uint32_t pd_request_fixed(uint8_t position, uint32_t current_ma) {
    // Rounds down to 10 mA steps, so 1509 mA asks for 1500, and saturates so a large value can't
    // spill into neighbouring fields.
    uint32_t c = std::min<uint32_t>(current_ma / 10, 0x3FF);
    return (static_cast<uint32_t>(position & 0xF) << 28) | (1U << 25) | (1U << 24) | (c << 10) | c;
}

uint32_t pd_request_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma) {
    // Steps here are 20 mV and 50 mA, again rounded down: 9010 mV becomes 450, which is 9000 mV.
    uint32_t v = std::min<uint32_t>(voltage_mv / 20, 0xFFF);
    uint32_t c = std::min<uint32_t>(current_ma / 50, 0x7F);
    return (static_cast<uint32_t>(position & 0xF) << 28) | (1U << 25) | (1U << 24) | (v << 9) | c;
}

// The result is an index into caps, not the source's position; that is in the entry's pdo_id. A
// current_ma of 0 passes every current test, so voltage alone decides.
int pd_choose_capability(const PowerPdCap* caps, uint8_t count, uint32_t voltage_mv,
                         uint32_t current_ma) {
    int found = -1;
    for(int i = 0; i < count; i++) {
        if(caps[i].is_fixed && caps[i].voltage_max == voltage_mv &&
           caps[i].current_max >= current_ma)
            found = i;
    }
    if(found >= 0)
        return found;
    for(int i = 0; i < count; i++) {
        if(!caps[i].is_fixed && caps[i].voltage_min <= voltage_mv &&
           voltage_mv <= caps[i].voltage_max && caps[i].current_max >= current_ma)
            found = i;
    }
    return found;
}

} // extern "C"
