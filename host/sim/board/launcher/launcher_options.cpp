/*
 * Turns the launcher's command line into a LauncherOptions and derives the paths that depend on
 * it. Parsing writes defaults first, lets the arguments override them in order, then checks
 * combinations and fills in the control socket path. A false result can leave the options partly
 * filled, so they are usable only after true. The shell socket path is computed from the board
 * directory on request, so it has to be asked for after parsing.
 */
#include "launcher_options.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "mcu_board.h"

namespace fs = std::filesystem;

namespace {

std::string default_firmware(const char* argv0) {
    // build/host/sim/board/orlume_board -> build/targets/tarvo/src/orlume_firmware
    std::error_code error;
    // The link resolves to the running binary whatever the working directory or PATH; argv[0] is
    // only the fallback.
    fs::path self = fs::canonical("/proc/self/exe", error);
    if(error)
        self = fs::path(argv0);
    // Three steps up from build/host/sim/board reach build. The dots are folded textually, so the
    // result need not exist yet.
    return (self.parent_path() / ".." / ".." / ".." / "targets" / "tarvo" / "src" /
            "orlume_firmware")
        .lexically_normal()
        .string();
}

} // namespace

void launcher_options_usage(void) {
    std::fputs(
        "usage: orlume_board [--firmware PATH] [--board-dir DIR] [--control PATH] [--fresh]\n"
        "                    [--restart-on-halt] [--max-boots N] [--uid W0,W1,W2]\n"
        "                    [--coprocessor PROGRAM | --no-coprocessor] [--cli-addr IPV4] "
        "[--cli-port N]\n"
        "                    [--factory-assets DIR | --no-factory-assets]\n"
        "                    [--http-port N] [--loopback-network] [--mqtt-host HOST]\n"
        "                    [--update-host HOST[:PORT]]\n"
        "                    [-- firmware arguments]\n",
        stderr);
}

std::string launcher_options_shell_socket(const LauncherOptions& options) {
    return (fs::path(options.board_dir) / "shell.sock").string();
}

bool launcher_options_parse(int argc, char** argv, LauncherOptions& options) {
    options.firmware = default_firmware(argv[0]);
#ifdef ORLUME_FACTORY_ASSETS
    options.factory_assets = ORLUME_FACTORY_ASSETS;
#endif
    // Copied before the loop so that --uid replaces all three words or none.
    for(int k = 0; k < 3; k++)
        options.uid[k] = mcu_board_default_uid[k];
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the next argument whatever it looks like, even one starting with dashes, and
        // advances i so the loop does not read it again as an option.
        auto value = [&](std::string& out) {
            if(i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if(arg == "--firmware") {
            if(!value(options.firmware))
                return false;
        } else if(arg == "--board-dir") {
            if(!value(options.board_dir))
                return false;
        } else if(arg == "--control") {
            if(!value(options.control))
                return false;
        } else if(arg == "--coprocessor") {
            if(!value(options.coprocessor) || options.coprocessor.empty())
                return false;
        } else if(arg == "--no-coprocessor") {
            options.no_coprocessor = true;
        } else if(arg == "--fresh") {
            options.fresh = true;
        } else if(arg == "--restart-on-halt") {
            options.restart_on_halt = true;
        } else if(arg == "--max-boots") {
            if(!value(text))
                return false;
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            // Empty text needs no test of its own here: strtol yields 0 for it, which is below 1.
            if(*end != '\0' || n < 1 || n > INT_MAX)
                return false;
            options.max_boots = static_cast<int>(n);
        } else if(arg == "--uid") {
            if(!value(text))
                return false;
            unsigned long w[3];
            char tail = 0;
            // The trailing %c catches leftovers: "1,2,3" converts three items and passes, "1,2,3x"
            // converts four and "1,2" two, so both fail.
            if(std::sscanf(text.c_str(), "%lx,%lx,%lx%c", &w[0], &w[1], &w[2], &tail) != 3)
                return false;
            for(int k = 0; k < 3; k++)
                options.uid[k] = static_cast<uint32_t>(w[k]);
        } else if(arg == "--mqtt-host") {
            if(!value(options.mqtt_host) || options.mqtt_host.empty())
                return false;
        } else if(arg == "--update-host") {
            if(!value(options.update_host) || options.update_host.empty())
                return false;
        } else if(arg == "--cli-addr") {
            // Only the check matters; the text is what is kept. inet_pton takes dotted IPv4 alone,
            // so a host name is refused.
            in_addr parsed{};
            if(!value(options.cli_addr) ||
               ::inet_pton(AF_INET, options.cli_addr.c_str(), &parsed) != 1)
                return false;
        } else if(arg == "--cli-port") {
            if(!value(options.cli_port))
                return false;
            char* end = nullptr;
            const long n = std::strtol(options.cli_port.c_str(), &end, 10);
            // Empty text would otherwise pass as port 0, which is itself accepted.
            if(options.cli_port.empty() || *end != '\0' || n < 0 || n > 65535)
                return false;
        } else if(arg == "--factory-assets") {
            if(!value(options.factory_assets) || options.factory_assets.empty())
                return false;
        } else if(arg == "--no-factory-assets") {
            // Also drops the built-in default; whichever of the two asset options comes last wins.
            options.factory_assets.clear();
        } else if(arg == "--http-port") {
            if(!value(options.http_port))
                return false;
            char* end = nullptr;
            const long n = std::strtol(options.http_port.c_str(), &end, 10);
            if(options.http_port.empty() || *end != '\0' || n < 0 || n > 65535)
                return false;
        } else if(arg == "--loopback-network") {
            options.network_mode = 'c';
        } else if(arg == "--") {
            // Everything after the separator goes to the firmware uninterpreted, and i ends at
            // argc, which also ends the outer loop.
            for(i++; i < argc; i++)
                options.firmware_args.push_back(argv[i]);
        } else {
            return false;
        }
    }
    // Tested after the loop so the conflict is found in either order.
    if(options.no_coprocessor && !options.coprocessor.empty())
        return false;
    // Has to wait for the final board directory: "--board-dir x" alone gives x/control.sock.
    if(options.control.empty())
        options.control = (fs::path(options.board_dir) / "control.sock").string();
    return true;
}
