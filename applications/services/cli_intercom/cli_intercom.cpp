/**
 * @file cli_intercom.cpp
 * The tunnel's public calls: each is a request to "CliIntercomSrv" that
 * waits for its answer.
 */
#include "cli_intercom_i.h"

#include "core/api_call.h"
#include "core/check.h"
#include "core/event_flag.h"
#include "core/message_queue.h"

namespace {

/** Posts a request and waits until the tunnel has handled it. */
void cli_intercom_request(CliIntercom* cli_intercom, CliIntercomInternalEvent* event) {
    // Every caller waits for its answer, so the queue drains: wait for room.
    mivo::api_call(cli_intercom->msg_queue, *event, event->api_lock);
}

} // namespace

extern "C" {

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe) {
    mivo_check(cli_intercom != nullptr);
    mivo_check(pipe != nullptr);
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiSpawn;
    event.pipe = pipe;
    event.status = &status;
    cli_intercom_request(cli_intercom, &event);
    return status;
}

void cli_intercom_join(CliIntercom* cli_intercom) {
    mivo_check(cli_intercom != nullptr);
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiJoin;
    cli_intercom_request(cli_intercom, &event);
}

} // extern "C"
