/*
 * Implements the shell command "update" along two paths. The install words open a session with the
 * updater service and run download, unpack and prepare as far as the bundle's form requires,
 * waiting for each step and stopping at the first failure, before the apply step resets the
 * device. The 917 words drive the co-processor flasher directly in the calling thread, outside any
 * updater session, with up to three attempts.
 */
#include "updater_i.h"

#include <stdio.h>
#include <string.h>

#include "cli/cli_args.h"
#include "mivo_hal_nvm.h"
#include "sl_updater.h"

namespace {

constexpr int attempts = 3;
constexpr uint8_t app_install_timeout_s = 15;
constexpr uint8_t stack_install_timeout_s = 30;

void print_usage() {
    printf("Usage:\r\n");
    printf("update <917|917_ta%s|install|install_tar|install_web> path\r\n",
           mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug) ? "|917_probe" : "");
}

void progress(SlUpdaterProgressPhase phase, uint8_t percent, void*) {
    if(phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
        // The carriage return without a line feed lets the next percentage overwrite this one. As
        // no line ends here, the flush below is what brings the text out.
        printf("Uploading: %d%%\r", percent);
    } else if(percent == 0) {
        // Printed at percent 0 only, so later reports of this phase leave the line alone; the
        // leading line feed keeps the last percentage on screen.
        printf("\nUpload complete. Awaiting installation...\r");
    }
    fflush(stdout);
}

void flash(const char* path, bool is_stack_image) {
    SlUpdater* flasher = sl_updater_alloc();
    sl_updater_set_progress_callback(flasher, progress, nullptr);
    for(int attempt = 0; attempt < attempts; attempt++) {
        printf("Update in progress\r\n");
        fflush(stdout);
        // The attempt number doubles as the throttle, so each retry moves one baud rate row down:
        // the first attempt runs at 921600, the third uses row 2.
        if(sl_updater_run(flasher, path, is_stack_image,
                          is_stack_image ? stack_install_timeout_s : app_install_timeout_s,
                          static_cast<uint8_t>(attempt))) {
            printf("Update succeeded\r\n");
            break;
        }
        if(attempt + 1 < attempts) {
            printf("Update failed, retrying (%d/%d)\r\n", attempt + 1, attempts);
        } else {
            printf("Update failed\r\n");
        }
    }
    sl_updater_free(flasher);
}

void probe() {
    SlUpdater* flasher = sl_updater_alloc();
    MivoString* version = mivo_string_alloc();
    for(int attempt = 0; attempt < attempts; attempt++) {
        printf("Probing...\r\n");
        fflush(stdout);
        if(sl_update_probe(flasher, static_cast<uint8_t>(attempt), version)) {
            printf("Success\r\n%s\r\n", mivo_string_get_cstr(version));
            break;
        }
        if(attempt + 1 < attempts) {
            printf("Probing failed, retrying (%d/%d)\r\n", attempt + 1, attempts);
        } else {
            printf("Probe failed\r\n");
        }
    }
    mivo_string_free(version);
    sl_updater_free(flasher);
}

enum class Install { Manifest, Tar, Web };

void install(Install kind, const char* path) {
    // Checked before the session opens, so a refused URL takes no lock and queues nothing.
    if(kind == Install::Web && !updater_url_is_verified(path)) {
        printf("Refused: an update bundle is downloaded over https:// only\r\n");
        return;
    }
    printf("Installing update bundle from: %s\r\n", path);
    Updater* updater = mivo::record_open(records::updater);
    const UpdaterStatus allowed = updater_session_start(updater);
    if(allowed != UpdaterStatusOk) {
        printf("Update not allowed: %s\r\n", updater_get_status_string(allowed));
        mivo_record_close(RECORD_UPDATER);
        return;
    }
    UpdaterStatus status = UpdaterStatusOk;
    // Tar and Web unpack into the default staging folder, so their manifest is expected at the
    // default path, /ext/update/staging/update.json.
    const char* manifest = kind == Install::Manifest ? path : UPDATER_DEFAULT_MANIFEST_PATH;
    if(kind == Install::Web) {
        status = updater_download(updater, path, nullptr, true);
        if(status != UpdaterStatusOk)
            printf("Download failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk && kind != Install::Manifest) {
        // For Web, both the download above and this call pass null for the bundle, which makes
        // them agree on /ext/update/bundle.tar.
        status =
            updater_unpack(updater, kind == Install::Tar ? path : nullptr, nullptr, nullptr, true);
        if(status != UpdaterStatusOk)
            printf("Update unpack TAR failed: %s\r\n", updater_get_status_string(status));
    }
    if(status == UpdaterStatusOk) {
        status = updater_installation_prepare(updater, manifest, true);
        if(status != UpdaterStatusOk)
            printf("Update preparation failed: %s\r\n", updater_get_status_string(status));
    }
    if(status != UpdaterStatusOk) {
        // Without the stop the lock would stay taken, and later sessions would be answered with
        // Busy.
        updater_session_stop(updater);
        mivo_record_close(RECORD_UPDATER);
        return;
    }
    printf("Update preparation successful, rebooting...\r\n");
    fflush(stdout);
    // No session stop or record close follows, since the reset ends both.
    updater_installation_apply(updater, true);
}

} // namespace

extern "C" void updater_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    MivoString* word = mivo_string_alloc();
    MivoString* path = mivo_string_alloc();
    do {
        if(!args_read_string_and_trim(args, word)) {
            print_usage();
            break;
        }
        // Tested before the path is read, because the probe takes none. With the debug flag clear,
        // the word ends at the usage text like any unknown one.
        if(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug) &&
           mivo_string_equal_str(word, "917_probe")) {
            probe();
            break;
        }
        if(!args_read_string_and_trim(args, path)) {
            print_usage();
            break;
        }
        const char* p = mivo_string_get_cstr(path);
        if(mivo_string_equal_str(word, "install")) {
            install(Install::Manifest, p);
        } else if(mivo_string_equal_str(word, "install_tar")) {
            install(Install::Tar, p);
        } else if(mivo_string_equal_str(word, "install_web")) {
            install(Install::Web, p);
        } else if(mivo_string_equal_str(word, "917")) {
            flash(p, false);
        } else if(mivo_string_equal_str(word, "917_ta")) {
            flash(p, true);
        } else {
            print_usage();
        }
    } while(false);
    mivo_string_free(path);
    mivo_string_free(word);
}
