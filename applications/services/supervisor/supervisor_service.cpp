/**
 * @file supervisor_service.cpp
 * Entry of "Supervisor": the hooks to the power, storage and GUI services
 * and the NVM record, the subscriptions, then the loop.
 */
#include "supervisor_i.h"

#include "core/check.h"
#include "core/record.h"
#include "gui/gui.h"
#include "intercom/intercom.h"
#include "mivo_hal_nvm.h"
#include "power/power.h"
#include "storage/storage.h"

namespace {

struct SupervisorServices {
    Power* power;
    Gui* gui;
    Storage* storage;
    Intercom* intercom;
};

SupervisorServices* services_of(void* context) {
    return static_cast<SupervisorServices*>(context);
}

const SupervisorHooks service_hooks = {
    .context = nullptr,
    .is_battery_ready = [](void* c) { return power_is_battery_ready(services_of(c)->power); },
    .sd_status = [](void* c,
                    const char* path) { return storage_sd_status(services_of(c)->storage, path); },
    .sd_format = [](void* c,
                    const char* path) { return storage_sd_format(services_of(c)->storage, path); },
    .sd_make_filesystem =
        [](void* c, const char* path) {
            return storage_sd_make_filesystem(services_of(c)->storage, path);
        },
    .error_desc = [](void*, FS_Error error) { return storage_error_get_desc(error); },
    .power_off = [](void* c) { return power_off(services_of(c)->power); },
    .reboot = [](void* c) { power_reboot(services_of(c)->power, PowerRebootNormal); },
    .nvm_reset = [](void*) { mivo_hal_nvm_reset(); },
    .gui_lock = [](void* c) { gui_lock(services_of(c)->gui); },
    .gui_unlock = [](void* c) { gui_unlock(services_of(c)->gui); },
};

constexpr uint32_t intercom_wait_ms = 100;
Supervisor* supervisor_link = nullptr;
MivoEventLoopTimer* intercom_wait = nullptr;

// (loop thread) Subscribes to the link's hub once its record exists.
void intercom_wait_callback(void* context) {
    SupervisorServices* services = services_of(context);
    if(services->intercom != nullptr || !mivo_record_exists(RECORD_INTERCOM))
        return;
    services->intercom = mivo::record_open(records::intercom);
    mivo_pubsub_subscribe(intercom_get_pubsub(services->intercom), supervisor_intercom_callback,
                          supervisor_link);
    if(mivo_event_loop_timer_is_running(intercom_wait))
        mivo_event_loop_timer_stop(intercom_wait);
}

} // namespace

extern "C" int32_t supervisor_start(void* context) {
    (void)context;
    static SupervisorServices services;
    SupervisorHooks hooks = service_hooks;
    hooks.context = &services;

    // Subscribed to the power hub before waiting for the other services:
    // a battery event published meanwhile waits in the queue instead of
    // being lost. The loop, and so every use of the GUI, starts below.
    Supervisor* supervisor = supervisor_alloc(&hooks, nullptr, nullptr);
    services.power = mivo::record_open(records::power);
    mivo_pubsub_subscribe(power_get_pubsub(services.power), supervisor_power_callback, supervisor);

    services.gui = mivo::record_open(records::gui);
    GuiLayer* layer = gui_get_layer(services.gui, GuiLayerIdSystem);
    gui_lock(services.gui);
    supervisor->gui.roots[0] =
        reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    supervisor->gui.roots[1] =
        reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    gui_unlock(services.gui);

    services.storage = mivo::record_open(records::storage);
    gui_layer_add_input_callback(layer, supervisor_input, supervisor);

    // The link record appears only once the co-processor answered, which
    // may take long or never happen: waiting for it here would leave the
    // queue undrained (and the power thread blocked on it once full).
    supervisor_link = supervisor;
    intercom_wait = mivo_event_loop_timer_alloc(supervisor->event_loop, intercom_wait_callback,
                                                MivoEventLoopTimerTypePeriodic, &services);
    intercom_wait_callback(&services);
    if(services.intercom == nullptr)
        mivo_event_loop_timer_start(intercom_wait, intercom_wait_ms);

    supervisor_check_start(supervisor);
    mivo_event_loop_run(supervisor->event_loop);
    // Nothing stops this loop; the thread wrapper halts if it ever returns.
    return 0;
}
