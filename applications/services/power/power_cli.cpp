// The command line's "power".
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "core/kernel.h"
#include "core/record.h"
#include "core/scoped.h"
#include "power.h"
#include "property/property.h"

namespace {

// Reads the first word of the line as a subcommand, opens the power record and passes the rest to
// the matching handler. Handlers talk to the service only through the public calls, so each waits
// for the service thread as any other client would. Reports are taken as one snapshot and printed
// as key and value lines through Report. Numbers are checked by read_number before they reach the
// service, and bad words end in a usage line.
constexpr uint32_t kOffRetryMs = 1000;
// Must not exceed the limit in power_set_charge_current, which halts above it; here a larger
// number only prints the usage.
constexpr int kChargeCurrentMax = 1500;
constexpr int kPdVoltageMax = 20000;

struct PowerRecord : mivo::OpenRecord<Power> {
    PowerRecord() : OpenRecord(records::power) {}
};

using mivo::String;

// Key/value report lines.
class Report {
  public:
    // The context points into this object's own strings, so the pointer from get() is valid only
    // while the Report lives, and a copied Report would still point at the first one's strings.
    Report() {
        context_.key = key_.get();
        context_.value = value_.get();
        context_.out = out;
        context_.sep = '.';
        context_.last = false;
        context_.context = nullptr;
    }
    PropertyValueContext* get() {
        return &context_;
    }

  private:
    // Static because the context holds a plain function pointer. Keys are padded to 30 characters
    // so that the values line up.
    static void out(const char* key, const char* value, bool last, void* context) {
        (void)last;
        (void)context;
        printf("%-30s: %s\r\n", key, value);
    }
    String key_;
    String value_;
    PropertyValueContext context_{};
};

void print_usage() {
    printf("Usage:\r\n");
    printf("power <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tinfo\t - power information\r\n");
    printf("\toff\t - shutdown power\r\n");
    printf("\treboot\t - reboot\r\n");
    printf("\tboot\t - reboot to DFU bootloader\r\n");
    printf("\tch\t - charge on/off\r\n");
    printf("\tch_current\t - charge current limit\r\n");
    printf("\tpd_info\t - USB PD info\r\n");
    printf("\tpd_set\t - Request USB PD profile\r\n");
}

// An integer argument within [min, max]; otherwise the usage line with
// the word that was given.
bool read_number(MivoString* args, const char* cmd, const char* usage, int min, int max,
                 int* value) {
    // Copied before the argument is read, since reading trims args and the usage line still needs
    // the word.
    std::string word = mivo_string_get_cstr(args);
    // Keeps the text up to the first space: "1600 x" is shown as "1600".
    if(word.find(' ') != std::string::npos)
        word.resize(word.find(' '));
    // The range is tested only after a successful read. A number out of range has already been
    // taken from args and stored in value, so callers must go by the result.
    if(!args_read_int_and_trim(args, value) || *value < min || *value > max) {
        cli_print_usage(cmd, usage, word.c_str());
        return false;
    }
    return true;
}

void command_info(Power* power) {
    PowerInfo info;
    // One call fills the whole structure, so all the lines below describe the same moment.
    power_get_info(power, &info);
    Report report;
    PropertyValueContext* r = report.get();
    const char* state =
        info.is_charging ? (info.is_full_charged ? "charged" : "charging") : "discharging";
    property_value_out(r, "%s", 1, "state", state);
    // The number after the format counts the key parts that follow it, here "BAT" and "level"; the
    // values come after them. The count must match, as the compiler cannot check it. The casts
    // give each variable argument the type its format expects.
    property_value_out(r, "%u%%", 2, "BAT", "level", static_cast<unsigned>(info.charge));
    // The cast drops the fraction: 3707.9 is printed as 3707.
    property_value_out(r, "%u mV", 2, "BAT", "voltage",
                       static_cast<unsigned>(info.voltage_battery));
    property_value_out(r, "%d mA", 2, "BAT", "current", static_cast<int>(info.current_battery));
    property_value_out(r, "%.1f%%", 2, "BAT", "NTC", static_cast<double>(info.temperature_battery));
    property_value_out(r, "%u mV", 2, "USB", "voltage", static_cast<unsigned>(info.voltage_usb));
    property_value_out(r, "%u mA", 2, "USB", "current", static_cast<unsigned>(info.current_usb));
    property_value_out(r, "%u mA", 2, "USB", "current_limit",
                       static_cast<unsigned>(info.charge_ilim_usb));
    property_value_out(r, "%u", 2, "charger", "enabled",
                       static_cast<unsigned>(info.charge_enabled));
    property_value_out(r, "%u mA", 2, "charger", "current_limit",
                       static_cast<unsigned>(info.charge_ilim_battery));
    property_value_out(r, "%.1fC", 2, "charger", "temperature",
                       static_cast<double>(info.temperature_charger));
    const uint8_t* s = info.debug.charger_status;
    property_value_out(r, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", s[0], s[1],
                       s[2], s[3], s[4]);
    const uint8_t* f = info.debug.charger_fault;
    property_value_out(r, "%02X, %02X", 2, "charger", "fault_raw", f[0], f[1]);
    // Names for the bits of the two fault bytes. Bits 3, 1 and 0 of the second byte have no name
    // and show up only in the raw line above.
    static constexpr struct {
        uint8_t reg;
        uint8_t bit;
        const char* name;
    } faults[] = {
        {0, 7, "IBAT_REG"},   {0, 6, "VBUS_OVP"}, {0, 5, "VBAT_OVP"}, {0, 4, "IBUS_OCP"},
        {0, 3, "IBAT_OCP"},   {0, 2, "CONV_OCP"}, {0, 1, "VAC2_OVP"}, {0, 0, "VAC1_OVP"},
        {1, 7, "VSYS_SHORT"}, {1, 6, "VSYS_OVP"}, {1, 5, "OTG_OVP"},  {1, 4, "OTG_UVP"},
        {1, 2, "THERM_SHUT"},
    };
    for(const auto& fault : faults) {
        // Every named fault gets a line, set or not. A second byte of 0x84 prints 1 for VSYS_SHORT
        // (bit 7) and THERM_SHUT (bit 2), and 0 for its others.
        unsigned set = (f[fault.reg] >> fault.bit) & 1U;
        property_value_out(r, "%u", 3, "charger", "fault", fault.name, set);
    }
}

void command_pd_info(Power* power) {
    PowerPdInfo info;
    power_get_pd_info(power, &info);
    Report report;
    PropertyValueContext* r = report.get();
    property_value_out(r, "%u", 2, "PD", "cc_line", static_cast<unsigned>(info.cc_line));
    property_value_out(r, "%u mA", 2, "PD", "passive_current_limit",
                       static_cast<unsigned>(info.passive_mode_current));
    property_value_out(r, "%u mV", 2, "PD", "voltage", static_cast<unsigned>(info.voltage_set));
    property_value_out(r, "%u mA", 2, "PD", "current", static_cast<unsigned>(info.current_max));
    property_value_out(r, "%u", 2, "PD", "mode_id", static_cast<unsigned>(info.cap_id));
    property_value_out(r, "%u", 2, "PD", "capabilities_number",
                       static_cast<unsigned>(info.cap_number));
    // Bounded by the array size too, so a larger cap_number cannot read past cap.
    for(uint8_t i = 0; i < info.cap_number && i < POWER_PD_CAP_MAX; i++) {
        const PowerPdCap& cap = info.cap[i];
        char part[16];
        // Named by the position in the source's list, not by the loop index, so that it can be
        // matched with mode_id. The longest name, "cap_255", fits the buffer.
        std::snprintf(part, sizeof(part), "cap_%u", static_cast<unsigned>(cap.pdo_id));
        // A fixed capability has a single voltage, printed from voltage_max; the others print
        // their range.
        if(cap.is_fixed) {
            property_value_out(r, "FIX %u mV %u mA", 2, "PD", part,
                               static_cast<unsigned>(cap.voltage_max),
                               static_cast<unsigned>(cap.current_max));
        } else {
            property_value_out(
                r, "PPS %u-%u mV %u mA", 2, "PD", part, static_cast<unsigned>(cap.voltage_min),
                static_cast<unsigned>(cap.voltage_max), static_cast<unsigned>(cap.current_max));
        }
    }
}

void command_off(PipeSide* pipe, Power* power) {
    printf("Disconnect USB for shutdown\r\n");
    // Gives the line above 100 ms to go out before the first request can cut the power.
    mivo_delay_ms(100);
    // Refused while USB power is present; Ctrl+C gives up waiting.
    while(!power_off(power)) {
        // The second between two attempts is split into ten steps, so Ctrl+C or a closed pipe is
        // noticed within about 100 ms.
        for(uint32_t waited = 0; waited < kOffRetryMs; waited += 100) {
            if(cli_is_pipe_broken_or_is_etx_next_char(pipe))
                return;
            mivo_delay_ms(100);
        }
    }
}

void command_reboot(Power* power, MivoString* args) {
    String word;
    // Used when no word is given, the same as "sw".
    PowerRebootMode mode = PowerRebootNormal;
    if(args_read_string_and_trim(args, word.get())) {
        const char* w = word.c_str();
        if(std::strcmp(w, "sw") == 0) {
            mode = PowerRebootNormal;
        } else if(std::strcmp(w, "hw") == 0) {
            mode = PowerRebootHardware;
        } else if(std::strcmp(w, "u5") == 0) {
            mode = PowerRebootNormalU5;
        } else if(std::strcmp(w, "917") == 0) {
            mode = PowerRebootNormal917;
        } else {
            cli_print_usage("power reboot", "<sw|hw|u5|917>", w);
            return;
        }
    }
    // For "917" this returns and the command line goes on; the other modes reset the main MCU.
    power_reboot(power, mode);
}

void command_boot(Power* power, MivoString* args) {
    String word;
    // The result is not needed: with no word given, neither comparison below matches and the usage
    // is printed. Unlike reboot, there is no default.
    args_read_string_and_trim(args, word.get());
    const char* w = word.c_str();
    if(std::strcmp(w, "u5") == 0) {
        power_reboot(power, PowerRebootDfuU5);
    } else if(std::strcmp(w, "917") == 0) {
        power_reboot(power, PowerRebootDfu917);
    } else {
        cli_print_usage("power boot", "<u5|917>", w);
    }
}

} // namespace

extern "C" void power_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    String cmd;
    // An empty command line prints the usage without opening the record.
    if(!args_read_string_and_trim(args, cmd.get())) {
        print_usage();
        return;
    }
    // As a std::string, so that == below compares the text and not two pointers.
    const std::string c = cmd.c_str();
    PowerRecord power;
    int value = 0;
    if(c == "info") {
        command_info(power.get());
    } else if(c == "off") {
        command_off(pipe, power.get());
    } else if(c == "reboot") {
        command_reboot(power.get(), args);
    } else if(c == "boot") {
        command_boot(power.get(), args);
    } else if(c == "ch") {
        // The range leaves only 0 and 1, so every value other than 1 that gets through means off.
        if(read_number(args, "power ch", "<1|0>", 0, 1, &value))
            power_charge_enable(power.get(), value == 1);
    } else if(c == "ch_current") {
        if(read_number(args, "power ch_current", "<ma>", 1, kChargeCurrentMax, &value))
            power_set_charge_current(power.get(), value);
    } else if(c == "pd_info") {
        command_pd_info(power.get());
    } else if(c == "pd_set") {
        // Zero and negative voltages are refused here, before any request is sent.
        if(read_number(args, "power pd_set", "<mv>", 1, kPdVoltageMax, &value))
            power_set_pd_mode(power.get(), value);
    } else if(c == "pd_list") {
        // Recognised, does nothing.
    } else {
        print_usage();
    }
}
