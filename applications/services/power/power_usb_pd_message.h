/**
 * @file power_usb_pd_message.h
 * USB PD message headers, power data objects and request objects.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "power.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    PdControlGoodCrc = 1,
    PdControlGotoMin = 2,
    PdControlAccept = 3,
    PdControlReject = 4,
    PdControlPing = 5,
    PdControlPsRdy = 6,
    PdControlGetSourceCap = 7,
    PdControlGetSinkCap = 8,
    PdControlWait = 12,
    PdControlSoftReset = 13,
    PdControlNotSupported = 16,
} PdControlType;

typedef enum : uint8_t {
    PdDataSourceCapabilities = 1,
    PdDataRequest = 2,
    PdDataSinkCapabilities = 4,
    PdDataVendorDefined = 15,
} PdDataType;

#define PD_REVISION_2_0 1
#define PD_REVISION_3_0 2

typedef struct {
    uint8_t type;
    bool data_role_dfp;
    uint8_t revision;
    bool power_role_source;
    uint8_t message_id;
    uint8_t object_count;
    bool extended;
} PdHeader;

PdHeader pd_header_decode(uint16_t header);
uint16_t pd_header_encode(const PdHeader* header);
/** Sent as a sink acting as UFP. */
uint16_t pd_header_sink(uint8_t type, uint8_t revision, uint8_t message_id, uint8_t object_count);

/** Whether the interrupt answers this SOP message with GoodCRC. */
bool pd_needs_good_crc(const PdHeader* header);

/** Fixed and standard-range PPS objects in the source's order, at most
 *  POWER_PD_CAP_MAX; others take no slot. Returns the count kept. */
uint8_t pd_parse_source_capabilities(const uint32_t* objects, size_t count, PowerPdCap* caps);

uint32_t pd_request_fixed(uint8_t position, uint32_t current_ma);
uint32_t pd_request_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma);

/** Index into caps of the capability a request picks: the last fixed one
 *  with the voltage and enough current, else the last PPS one holding the
 *  voltage with enough current; -1 for none. */
int pd_choose_capability(const PowerPdCap* caps, uint8_t count, uint32_t voltage_mv,
                         uint32_t current_ma);

#define PD_SINK_PDO_5V 0x0401912CU
#define PD_SINK_PDO_9V 0x0002D12CU

#ifdef __cplusplus
}
#endif
