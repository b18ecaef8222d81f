// orlume_board: the simulated board. It keeps the board folder, runs the
// firmware process on it, starts the firmware again after every reset,
// shows the debug serial port on standard output and offers the control
// interface (a local socket with a line protocol).
//
//   orlume_board [--firmware PATH] [--board-dir DIR] [--control PATH]
//                [--fresh] [--restart-on-halt] [--max-boots N]
//                [--uid W0,W1,W2] [--coprocessor PROGRAM | --no-coprocessor]
//                [--cli-addr IPV4] [--cli-port N]
//                [-- firmware arguments...]
//
// The radio co-processor is a program of its own beside the firmware: it
// starts before the first firmware run, outlives firmware resets and ends
// with the launcher.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "launcher_board.h"
#include "launcher_console.h"
#include "launcher_control.h"
#include "launcher_coprocessor.h"
#include "launcher_firmware.h"
#include "launcher_network.h"
#include "launcher_options.h"
#include "launcher_terminal.h"
#include "mcu_board.h"

namespace {

constexpr int halt_exit_code = 70; // the firmware's crash path

bool is_reset_code(int code) {
    return code >= McuResetReasonSoftware && code <= McuResetReasonPin;
}

// Runs the firmware again after every reset until something ends the board;
// the launcher's exit code.
int run_board(const LauncherOptions& options, LauncherConsole* console, LauncherFirmware* firmware,
              LauncherCoprocessor* coprocessor) {
    int reason = McuResetReasonPowerOff;
    for(;;) {
        if(launcher_firmware_terminating_signal() != 0) {
            launcher_console_say(console, "stopped");
            return 128 + launcher_firmware_terminating_signal();
        }
        if(options.max_boots > 0 && launcher_firmware_boots(firmware) >= options.max_boots) {
            launcher_console_say(console, "boot limit reached, stopping");
            return 3;
        }
        const LauncherStop pending = launcher_firmware_before_start(firmware, reason);
        if(pending == LauncherStop::Quit) {
            launcher_console_say(console, "stopped");
            return 0;
        }
        if(pending == LauncherStop::PowerOff) {
            launcher_console_say(console, "power off");
            return 0;
        }
        const LauncherRunResult result =
            launcher_firmware_run(firmware, reason, launcher_coprocessor_socket(coprocessor));
        const LauncherStop stop = launcher_firmware_after_run(firmware);
        const int signal = launcher_firmware_terminating_signal();
        if(signal != 0 || stop == LauncherStop::Quit) {
            launcher_console_say(console, "stopped");
            return signal != 0 ? 128 + signal : 0;
        }
        if(stop == LauncherStop::PowerOff) {
            launcher_console_say(console, "power off");
            return 0;
        }
        if(stop == LauncherStop::Reset) {
            reason = McuResetReasonPin;
            launcher_console_say(console, "reset pin, starting again");
            continue;
        }
        if(result.exited && result.code == McuResetReasonPowerOff) {
            launcher_console_say(console, "power off");
            return 0;
        }
        if(result.exited && is_reset_code(result.code)) {
            reason = result.code;
            launcher_console_say(console, "reset (" +
                                              std::string(mcu_reset_reason_name(result.code)) +
                                              "), starting again");
            continue;
        }
        if(result.exited && result.code == halt_exit_code) {
            if(options.restart_on_halt) {
                reason = McuResetReasonPin;
                launcher_console_say(console, "firmware halted; restarting as asked");
                continue;
            }
            launcher_console_say(console,
                                 "firmware halted; the device stays stopped until it is reset");
            return halt_exit_code;
        }
        if(result.exited) {
            launcher_console_say(console,
                                 "firmware ended with exit code " + std::to_string(result.code));
        } else {
            launcher_console_say(console,
                                 "firmware died from signal " + std::to_string(result.signal));
        }
        if(options.restart_on_halt) {
            reason = McuResetReasonPin;
            continue;
        }
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The board ends with whoever started it: a test killed midway, or a
    // terminal closed under `make run`, leaves no board running. The
    // handler below stops it in order; before it, the signal just ends us.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if(::getppid() != parent)
        return 2;
    LauncherOptions options;
    if(!launcher_options_parse(argc, argv, options)) {
        launcher_options_usage();
        return 2;
    }
    // Once the control socket is served, its threads use these parts until
    // the process ends; before that nothing else has them.
    LauncherConsole* console = launcher_console_alloc();
    if(::access(options.firmware.c_str(), X_OK) != 0) {
        launcher_console_say(console, "no firmware at " + options.firmware);
        launcher_console_free(console);
        return 2;
    }
    if(!launcher_board_lock(options, console) || !launcher_board_prepare(options, console)) {
        launcher_console_free(console);
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = launcher_firmware_on_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LauncherFirmware* firmware = launcher_firmware_alloc(options, console);
    LauncherCoprocessor* coprocessor = launcher_coprocessor_alloc(console);
    LauncherControl* control = launcher_control_alloc(options, console, firmware, coprocessor);
    if(!launcher_control_open(control)) {
        launcher_control_free(control);
        launcher_coprocessor_free(coprocessor);
        launcher_firmware_free(firmware);
        launcher_console_free(console);
        return 2;
    }
    if(!launcher_firmware_open_cli(firmware) || !launcher_firmware_open_http(firmware)) {
        launcher_control_close(control);
        return 2;
    }
    LauncherNetwork* network = launcher_network_start(options, console);
    if(launcher_network_device_fd(network) >= 0) {
        launcher_firmware_set_netns(firmware, launcher_network_device_fd(network));
        launcher_coprocessor_set_network(coprocessor, launcher_network_access_point_fd(network),
                                         launcher_network_air_interface());
    }
    // A quit or a signal while it waits ends the wait; the board's loop
    // below then stops at once.
    const auto ending = [firmware] { return launcher_firmware_ending(firmware); };
    if(!options.no_coprocessor && !launcher_coprocessor_start(coprocessor, options, ending) &&
       !ending()) {
        launcher_coprocessor_stop(coprocessor);
        launcher_network_stop(network);
        launcher_control_close(control);
        return 2;
    }

    // Ctrl+C from our terminal stops the board like "quit".
    launcher_terminal_take(
        [](void* context) {
            launcher_firmware_stop(static_cast<LauncherFirmware*>(context), LauncherStop::Quit);
        },
        firmware);
    const int exit_code = run_board(options, console, firmware, coprocessor);
    launcher_coprocessor_stop(coprocessor);
    launcher_network_stop(network);
    launcher_control_close(control);
    ::unlink(launcher_options_shell_socket(options).c_str());
    launcher_terminal_restore();
    std::fflush(stdout);
    return exit_code;
}
