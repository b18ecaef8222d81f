/**
 * @file cli_factory_reset_command.cpp
 * The debug command factory_reset: inside an update session, wipes the
 * external volume and installs the recovery bundle of the backup volume.
 */
#include "cli_commands/cli_commands.h"
#include "cli_commands_i.h"

#include "ble/ble.h"
#include "core/kernel.h"
#include "core/record.h"
#include "storage/storage.h"
#include "updater/updater.h"

#include <cstdio>

namespace {

// Lies on /bkp, while the reset formats /ext, so the bundle is still there when the installation
// is prepared.
constexpr const char* kRecoveryManifest = "/bkp/recovery/update.json";

// A closed connection or Ctrl+C ends the command without wiping anything.
bool factory_reset_confirm(PipeSide* pipe) {
    const CliCommandsAnswer answer = cli_commands_wait_answer(pipe);
    if(answer == CliCommandsAnswerNo)
        printf("\r\nCancelled");
    // Yes is the single answer that lets the reset go on. An interrupt or a closed connection
    // returns false without the "Cancelled" text.
    return answer == CliCommandsAnswerYes;
}

// Runs the steps in a fixed order: format, forget the pairing, prepare the bundle, apply it. A
// failed format or forget is reported and the next step still runs; a failed prepare ends the
// reset before anything is applied. The caller must hold an open updater session.
void factory_reset_run(Updater* updater) {
    printf("Performing factory reset...\r\n");
    printf("Formatting EMMC...\r\n");
    // Stdout is buffered, so the message is flushed ahead of the format instead of appearing after
    // it.
    fflush(stdout);
    {
        Storage* storage = mivo::record_open(records::storage);
        const FS_Error error = storage_sd_format(storage, "/ext");
        mivo_record_close(RECORD_STORAGE);
        if(error == FSE_OK) {
            printf("EMMC was successfully formatted\r\n");
        } else {
            printf("EMMC formatting error: %s\r\n", storage_error_get_desc(error));
        }
    }
    printf("Resetting BLE pairing...\r\n");
    {
        Ble* ble = mivo::record_open(records::ble);
        // A refused or unanswered forget is said as such, not as done.
        if(ble_forget(ble)) {
            printf("BLE pairing was successfully reset\r\n");
        } else {
            printf("BLE pairing reset failed\r\n");
        }
        mivo_record_close(RECORD_BLE);
    }
    printf("Resetting firmware to factory default...\r\n");
    fflush(stdout);
    const UpdaterStatus status = updater_installation_prepare(updater, kRecoveryManifest, true);
    if(status != UpdaterStatusOk) {
        printf("Factory reset prepare install failed: %s\r\n", updater_get_status_string(status));
        return;
    }
    printf("Preparation for the installation is complete, device will reboot...\r\n");
    // Last chance for the text to get out, since applying the installation reboots the device.
    fflush(stdout);
    updater_installation_apply(updater, false);
}

} // namespace

extern "C" void cli_command_factory_reset(PipeSide* pipe, MivoString* args, void* context) {
    (void)args;
    (void)context;
    Updater* updater = mivo::record_open(records::updater);
    // The session is claimed before the question is asked, so a refusal by the updater is reported
    // at once and the user is not asked in vain.
    const UpdaterStatus allowed = updater_session_start(updater);
    if(allowed != UpdaterStatusOk) {
        printf("Factory reset is not allowed: %s\r\n", updater_get_status_string(allowed));
        mivo_record_close(RECORD_UPDATER);
        return;
    }
    printf("Warning! This will wipe all the data from the device! Are you sure? y/n\r\n");
    if(factory_reset_confirm(pipe))
        factory_reset_run(updater);
    // Reached after a refused question and after a failed preparation alike, so a reset that did
    // not go through gives the session back before the record is closed.
    updater_session_stop(updater);
    mivo_record_close(RECORD_UPDATER);
}
