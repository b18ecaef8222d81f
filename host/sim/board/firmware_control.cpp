// Test points of the simulated board inside the firmware process: control
// commands ("fw ...") that reach the firmware's own interfaces, so a person
// or a system test can read its state and trigger its reset and halt paths.
// Linked into the host firmware only.
#include <cstdio>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "host_mongoose.h"
#include "mcu_board.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_power.h"
#include "mivo_hal_rtc.h"
#include "mivo_hal_version.h"

// The board's command-line socket, when the firmware links it.
extern "C" __attribute__((weak)) bool board_firmware_shell_is_ready(void);

namespace {

bool parse_flag(const char* name, MivoHalNvmFlag& flag) {
    if(std::strcmp(name, "debug") == 0) {
        flag = MivoHalNvmFlagDebug;
    } else if(std::strcmp(name, "detailed_filename") == 0) {
        flag = MivoHalNvmFlagDetailedFilename;
    } else if(std::strcmp(name, "storage_format_internal") == 0) {
        flag = MivoHalNvmFlagStorageFormatInternal;
    } else {
        return false;
    }
    return true;
}

bool fw_command(const char* args, char* reply, size_t size, void*) {
    char word[32] = {};
    char a[32] = {};
    char b[32] = {};
    const int n = std::sscanf(args, "%31s %31s %31s", word, a, b);
    if(n < 1) {
        std::snprintf(reply, size,
                      "usage: fw loglevel|uid|nvm|cli|http|flag <name> on|off|bootmode <n>|rtc "
                      "[set Y-M-D h:m:s w]|reset|crash");
        return false;
    }
    if(std::strcmp(word, "loglevel") == 0) {
        std::snprintf(reply, size, "%d", static_cast<int>(mivo_log_get_level()));
        return true;
    }
    if(std::strcmp(word, "uid") == 0) {
        MivoString* text = mivo_string_alloc();
        mivo_hal_version_get_uid_str(text);
        std::snprintf(reply, size, "%s", mivo_string_get_cstr(text));
        mivo_string_free(text);
        return true;
    }
    if(std::strcmp(word, "nvm") == 0) {
        std::snprintf(reply, size,
                      "debug=%d detailed_filename=%d storage_format_internal=%d boot_mode=%d",
                      mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug),
                      mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDetailedFilename),
                      mivo_hal_nvm_is_flag_set(MivoHalNvmFlagStorageFormatInternal),
                      static_cast<int>(mivo_hal_nvm_get_boot_mode()));
        return true;
    }
    if(std::strcmp(word, "flag") == 0 && n == 3) {
        MivoHalNvmFlag flag;
        if(!parse_flag(a, flag)) {
            std::snprintf(reply, size, "unknown flag '%s'", a);
            return false;
        }
        if(std::strcmp(b, "on") == 0) {
            mivo_hal_nvm_set_flag(flag);
        } else if(std::strcmp(b, "off") == 0) {
            mivo_hal_nvm_reset_flag(flag);
        } else {
            std::snprintf(reply, size, "expected on or off");
            return false;
        }
        return true;
    }
    if(std::strcmp(word, "bootmode") == 0 && n == 2) {
        if(std::strcmp(a, "0") != 0 && std::strcmp(a, "1") != 0) {
            std::snprintf(reply, size, "boot mode is 0 or 1");
            return false;
        }
        mivo_hal_nvm_set_boot_mode(a[0] == '1' ? MivoHalNvmBootModeUpdate
                                               : MivoHalNvmBootModeNormal);
        return true;
    }
    if(std::strcmp(word, "rtc") == 0) {
        if(n == 1) {
            DateTime now;
            mivo_hal_rtc_get_datetime(&now);
            std::snprintf(reply, size, "%04u-%02u-%02u %02u:%02u:%02u %u", now.year, now.month,
                          now.day, now.hour, now.minute, now.second, now.weekday);
            return true;
        }
        unsigned y, mo, d, h, mi, s, w;
        const char* rest = std::strstr(args, "set");
        if(std::strcmp(a, "set") != 0 || rest == nullptr ||
           std::sscanf(rest + 3, "%u-%u-%u %u:%u:%u %u", &y, &mo, &d, &h, &mi, &s, &w) != 7 ||
           y > 65535 || mo > 255 || d > 255 || h > 255 || mi > 255 || s > 255 || w > 255) {
            std::snprintf(reply, size, "usage: fw rtc set YYYY-MM-DD hh:mm:ss weekday");
            return false;
        }
        const DateTime value = {static_cast<uint8_t>(h),  static_cast<uint8_t>(mi),
                                static_cast<uint8_t>(s),  static_cast<uint8_t>(d),
                                static_cast<uint8_t>(mo), static_cast<uint16_t>(y),
                                static_cast<uint8_t>(w)};
        if(!mivo_hal_rtc_set_datetime(&value)) {
            std::snprintf(reply, size, "the clock refused that date");
            return false;
        }
        return true;
    }
    if(std::strcmp(word, "cli") == 0) {
        if(board_firmware_shell_is_ready == nullptr) {
            std::snprintf(reply, size, "no shell in this firmware");
            return false;
        }
        if(!board_firmware_shell_is_ready()) {
            std::snprintf(reply, size, "no cli");
            return false;
        }
        std::snprintf(reply, size, "cli ready");
        return true;
    }
    if(std::strcmp(word, "http") == 0) {
        // The web server's connections: the only listener of the web library.
        std::snprintf(reply, size, "connections=%zu", host_mongoose_accepted_connections());
        return true;
    }
    if(std::strcmp(word, "reset") == 0) {
        mivo_hal_power_reset();
    }
    if(std::strcmp(word, "crash") == 0) {
        mivo_crash("Crash requested through the control interface");
    }
    std::snprintf(reply, size, "unknown fw command '%s'", word);
    return false;
}

__attribute__((constructor)) void register_firmware_control() {
    mcu_board_register_command("fw", fw_command, nullptr);
}

} // namespace
