/**
 * @file matter.cpp
 * The Matter service's public calls: each is one request handled on the
 * Matter thread.
 */
#include "matter_i.h"

#include "core/api_call.h"
#include "core/check.h"

extern "C" {

// Turns each call into a request on the caller's stack and passes its address to the Matter
// thread, then blocks until that thread opens the request's lock. The stack object thus outlives
// its handling, and answers are read back from the same union. A call from the Matter thread
// itself, such as from a subscriber of the hub, would wait for itself. matter_get_pubsub needs no
// request and reads the pointer directly.
void matter_synchronous_request(MatterSrv* matter, MatterApiRequest* request) {
    mivo_check(matter != nullptr);
    mivo_check(request != nullptr);
    MatterApiRequest* pointer = request;
    mivo::api_call(matter->request_queue, pointer, request->lock);
}

bool matter_get_switch_state(MatterSrv* matter) {
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeGetSwitchState;
    matter_synchronous_request(matter, &request);
    return request.switch_state;
}

void matter_set_switch_state(MatterSrv* matter, bool state) {
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeSetSwitchState;
    request.switch_state = state;
    matter_synchronous_request(matter, &request);
}

void matter_set_switch_startup_mode(MatterSrv* matter, MatterSwitchStartupMode mode) {
    // Checked in the caller's thread, so a bad mode halts where it was passed.
    mivo_check(mode < MatterSwitchStartupModeMAX);
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeSetSwitchStartupMode;
    request.startup_mode = mode;
    matter_synchronous_request(matter, &request);
}

void matter_factory_reset(MatterSrv* matter) {
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeReset;
    matter_synchronous_request(matter, &request);
}

size_t matter_enable_commissioning(MatterSrv* matter, MivoString* qr_code,
                                   MivoString* manual_code) {
    mivo_check(qr_code != nullptr);
    mivo_check(manual_code != nullptr);
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeCommission;
    request.commission.qr_code = qr_code;
    request.commission.manual_code = manual_code;
    matter_synchronous_request(matter, &request);
    // Zero when the pairing codes did not arrive in time.
    return request.commission.window_duration;
}

bool matter_is_commissioned(MatterSrv* matter) {
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeGetFabricCount;
    matter_synchronous_request(matter, &request);
    // Tests the cached count, which stays 0 until the co-processor reports a fabric.
    return request.fabric_count != 0;
}

MivoPubSub* matter_get_pubsub(MatterSrv* matter) {
    mivo_check(matter != nullptr);
    return matter->pubsub;
}

} // extern "C"
