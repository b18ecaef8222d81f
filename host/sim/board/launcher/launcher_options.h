/** @file launcher_options.h The launcher's command-line options. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LauncherOptions {
    std::string firmware;
    std::string board_dir = "board";
    std::string control;
    bool fresh = false;
    bool restart_on_halt = false;
    int max_boots = 0;
    uint32_t uid[3] = {};
    std::string coprocessor; // another program in place of the co-processor script
    bool no_coprocessor = false;
    std::string mqtt_host;   // the cloud broker's host in place of the build's (tests)
    std::string update_host; // the update server's host[:port] in place of the build's (tests)
    std::string cli_addr;    // where the firmware's TCP command line listens (empty: its default)
    std::string cli_port;
    std::string factory_assets; // copied onto the external volume of a new eMMC (empty: none)
    std::string
        http_port; // host port on 127.0.0.1 for the device's HTTP port 80 (empty: 8080 or free)
    char network_mode = 0; // 'c': the loopback mapping even where namespaces are possible
    std::vector<std::string> firmware_args;
};

/** Fills `options` from the arguments; false on a wrong one. */
bool launcher_options_parse(int argc, char** argv, LauncherOptions& options);
void launcher_options_usage(void);
/** `<board-dir>/shell.sock`, where the firmware serves its command line. */
std::string launcher_options_shell_socket(const LauncherOptions& options);
