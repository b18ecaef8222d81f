/*
 * Logs the firmware's build record and the boot mode, then gives each row of the NORVANE_SERVICES
 * table a thread of its own, started in table order.
 */
#include "norvane.h"

#include "applications.h"
#include "core/check.h"
#include "core/log.h"
#include "core/thread.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_version.h"

namespace {
constexpr const char* tag = "Norvane";
constexpr const char* services_tag = "SvcStartup";
} // namespace

void norvane_print_version(const char* type, const Version* version) {
    // A null record is only reported; the getters below run on a real one.
    if(version == nullptr) {
        MIVO_LOG_I(tag, "No build info for %s", type);
        return;
    }
    MIVO_LOG_I(tag,
               "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s "
               "(%s)%s\r\n\tGit Branch:\t\t%s",
               type, version_get_version(version), version_get_builddate(version),
               version_get_githash(version), version_get_gitbranchnum(version),
               version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}

void norvane_init_services(void) {
    MIVO_LOG_I(services_tag, "Starting %d services", static_cast<int>(NORVANE_SERVICES_COUNT));
    for(size_t i = 0; i < NORVANE_SERVICES_COUNT; i++) {
        const NorvaneInternalApplication& row = NORVANE_SERVICES[i];
        MIVO_LOG_D(services_tag, "Starting service %s", row.name);
        MivoThread* thread = mivo_thread_alloc_service(
            row.name, static_cast<uint32_t>(row.stack_size), row.app, nullptr);
        // Set before the start, so the service's code never runs without its appid.
        mivo_thread_set_appid(thread, row.appid);
        mivo_thread_start(thread);
    }
}

void norvane_init(void) {
    norvane_print_version("Firmware", mivo_hal_version_get_firmware_version());
    MIVO_LOG_I(tag, "Boot mode %d", static_cast<int>(mivo_hal_nvm_get_boot_mode()));
    norvane_init_services();
    // Means that the loop has started the threads; nothing here waits for a service to finish its
    // own setup.
    MIVO_LOG_I(tag, "Startup complete");
}
