// Test points of the simulated board inside the firmware process: control
// commands ("fw ...") that reach the firmware's own interfaces, so a person
// or a system test can read its state and trigger its reset and halt paths.
// Linked into the host firmware only.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "host_kernel.h"
#include "task.h"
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

// A hold of the firmware's clock armed for log lines: the clock stops
// `after` ticks after a line that contains the last of `texts`, each
// found in a line after the one before, counted on the firmware's own
// clock from the moment the line is logged.
struct ClockTrigger {
    std::mutex lock;
    std::vector<std::string> texts; // still to come; empty: nothing armed
    TickType_t after = 0;
    std::string line; // the line being logged, its colour codes left out
    bool in_escape = false;
    bool skip_line = false; // the rest of this line matched already
};

ClockTrigger& clock_trigger() {
    static auto* trigger = new ClockTrigger;
    return *trigger;
}

// Under the trigger's lock: the line so far holds the next text.
void clock_trigger_check(ClockTrigger& t) {
    if(t.skip_line || t.texts.empty() || t.line.find(t.texts.front()) == std::string::npos)
        return;
    t.texts.erase(t.texts.begin());
    // The next text is looked for from the next line on.
    t.skip_line = true;
    if(t.texts.empty())
        host_kernel_clock_hold(t.after);
}

// Runs in the thread that logs, so the stop is counted from the line
// itself however late a reader of the debug port sees it.
void clock_trigger_log(const uint8_t* data, size_t size, void*) {
    ClockTrigger& t = clock_trigger();
    std::lock_guard<std::mutex> l(t.lock);
    if(t.texts.empty())
        return;
    for(size_t i = 0; i < size; i++) {
        const char c = static_cast<char>(data[i]);
        if(t.in_escape) {
            t.in_escape = std::isalpha(static_cast<unsigned char>(c)) == 0;
        } else if(c == '\033') {
            t.in_escape = true;
        } else if(c == '\r' || c == '\n') {
            clock_trigger_check(t);
            t.line.clear();
            t.skip_line = false;
        } else if(t.line.size() < 1024) {
            t.line.push_back(c);
        }
    }
    clock_trigger_check(t);
}

constexpr MivoLogHandler kClockTriggerHandler = {clock_trigger_log, nullptr};

const char* clock_state() {
    if(host_kernel_clock_is_held())
        return "held";
    ClockTrigger& t = clock_trigger();
    std::lock_guard<std::mutex> l(t.lock);
    return t.texts.empty() ? "running" : "armed";
}

// fw clock [hold [<ms> [<text>[|<text>...]]] | release]
bool clock_command(const char* rest, char* reply, size_t size) {
    while(*rest == ' ')
        rest++;
    if(*rest == '\0') {
        std::snprintf(reply, size, "%s tick=%" PRIu32, clock_state(),
                      static_cast<uint32_t>(xTaskGetTickCount()));
        return true;
    }
    if(std::strcmp(rest, "release") == 0) {
        // A stop armed for later lines stays armed: it may be the next
        // screen's, armed while this one stood.
        host_kernel_clock_release();
        return true;
    }
    if(std::strncmp(rest, "hold", 4) == 0 && (rest[4] == '\0' || rest[4] == ' ')) {
        const char* p = rest + 4;
        while(*p == ' ')
            p++;
        unsigned long after = 0;
        if(*p != '\0') {
            char* end = nullptr;
            after = std::strtoul(p, &end, 10);
            if(end == p || (*end != '\0' && *end != ' ') || after > 3600000UL) {
                std::snprintf(reply, size, "usage: fw clock hold [ms [text]]");
                return false;
            }
            p = end;
            while(*p == ' ')
                p++;
        }
        const auto ticks = static_cast<TickType_t>(pdMS_TO_TICKS(after));
        if(*p == '\0') {
            host_kernel_clock_hold(ticks);
            return true;
        }
        mivo_log_add_handler(kClockTriggerHandler);
        ClockTrigger& t = clock_trigger();
        std::lock_guard<std::mutex> l(t.lock);
        // "A|B": B in a line after the one with A.
        t.texts.clear();
        for(std::string rest_text = p;;) {
            const size_t bar = rest_text.find('|');
            t.texts.push_back(rest_text.substr(0, bar));
            if(bar == std::string::npos)
                break;
            rest_text.erase(0, bar + 1);
        }
        t.after = ticks;
        t.line.clear();
        t.in_escape = false;
        t.skip_line = false;
        return true;
    }
    std::snprintf(reply, size, "usage: fw clock [hold [ms [text]]|release]");
    return false;
}

bool fw_command(const char* args, char* reply, size_t size, void*) {
    char word[32] = {};
    char a[32] = {};
    char b[32] = {};
    const int n = std::sscanf(args, "%31s %31s %31s", word, a, b);
    if(n < 1) {
        std::snprintf(reply, size,
                      "usage: fw loglevel|uid|nvm|cli|http|flag <name> on|off|bootmode <n>|rtc "
                      "[set Y-M-D h:m:s w]|clock [hold [ms [text]]|release]|reset|crash");
        return false;
    }
    if(std::strcmp(word, "clock") == 0)
        return clock_command(std::strstr(args, "clock") + 5, reply, size);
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
