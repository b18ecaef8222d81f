/**
 * @file cli_device_commands.cpp
 * Device commands of this board: system controls, the light sensor and the
 * real-time clock.
 */
#include "cli_commands/cli_commands.h"

#include "core/record.h"
#include "datetime/datetime.h"
#include "mivo_hal_i2c.h"
#include "drivers/mivo_hal_light_sensor.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_rtc.h"
#include "storage/storage.h"

#include <cstdio>
#include <memory>

namespace {

// Frees the string when its StringPtr goes out of scope or is reset, which covers the early
// returns in this file.
struct MivoStringDeleter {
    void operator()(MivoString* string) const {
        mivo_string_free(string);
    }
};
using StringPtr = std::unique_ptr<MivoString, MivoStringDeleter>;

StringPtr string_alloc() {
    return StringPtr(mivo_string_alloc());
}

// Reads "0" or "1"; `text` keeps the word for the usage message.
bool read_switch(MivoString* args, bool* on, StringPtr& text) {
    // Filled before anything can fail, so callers may print text after a false return. It also has
    // to precede the integer read, which takes the word off args.
    text.reset(mivo_string_alloc_set(args));
    int value = 0;
    if(!args_read_int_and_trim(args, &value))
        return false;
    if(value != 0 && value != 1)
        return false;
    *on = value == 1;
    return true;
}

void sysctl_usage() {
    puts("Usage:\r");
    puts("sysctl <cmd>\r");
    puts("Cmd list:\r");
    puts("\tdebug - enables or disables debug mode\r");
    // The same flag guards the command itself in cli_command_sysctl, so outside debug mode it is
    // neither listed nor accepted.
    if(mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug)) {
        puts("\tstorage_bkp_unlock - locks or unlocks backup storage\r");
    }
}

// Pads with zeros to fixed widths, for example "2024-03-05 07:08:09 2", where the last number is
// the weekday.
void print_datetime(const char* prefix, const DateTime& datetime) {
    printf("%s%.4d-%.2d-%.2d %.2d:%.2d:%.2d %d", prefix, datetime.year, datetime.month,
           datetime.day, datetime.hour, datetime.minute, datetime.second, datetime.weekday);
}

// The clock's own check takes any day up to 31; a date must also exist in
// its month, and nothing may be cut down to fit a field.
bool datetime_from_fields(const unsigned short fields[7], DateTime* datetime) {
    const unsigned short year = fields[0], month = fields[1], day = fields[2];
    // The ranges are tested on the wide values because the casts below keep eight bits: an hour of
    // 256 would become 0 and look valid.
    if(month < 1 || month > 12 || day > 31 || fields[3] > 23 || fields[4] > 59 || fields[5] > 59 ||
       fields[6] > 7) {
        return false;
    }
    datetime->year = year;
    datetime->month = static_cast<uint8_t>(month);
    datetime->day = static_cast<uint8_t>(day);
    datetime->hour = static_cast<uint8_t>(fields[3]);
    datetime->minute = static_cast<uint8_t>(fields[4]);
    datetime->second = static_cast<uint8_t>(fields[5]);
    datetime->weekday = static_cast<uint8_t>(fields[6]);
    if(!datetime_validate_datetime(datetime))
        return false;
    // The month is already known to be 1 to 12 here. 2023-02-29 fails against 28 days, while
    // 2024-02-29 passes because the leap year gives 29.
    return day <= datetime_get_days_per_month(datetime_is_leap_year(year), month);
}

} // namespace

extern "C" {

void cli_command_sysctl(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    StringPtr cmd = string_alloc();
    if(!args_read_string_and_trim(args, cmd.get())) {
        sysctl_usage();
        return;
    }

    // Empty until read_switch allocates it as its first step, so the usage branches below can read
    // it even when the argument was refused.
    StringPtr value;
    bool on = false;
    if(mivo_string_equal_str(cmd.get(), "debug")) {
        if(read_switch(args, &on, value)) {
            if(on) {
                mivo_hal_nvm_set_flag(MivoHalNvmFlagDebug);
                printf("Debug enabled.");
            } else {
                mivo_hal_nvm_reset_flag(MivoHalNvmFlagDebug);
                printf("Debug disabled.");
            }
        } else {
            cli_print_usage("sysctl debug", "<1|0>", mivo_string_get_cstr(value.get()));
        }
        // Comes after the flag has been written, so that the update works from the new value.
        // After a refused argument the flag is unchanged.
        cli_commands_update_debug_mode();
    } else if(mivo_string_equal_str(cmd.get(), "storage_bkp_unlock") &&
              mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug)) {
        if(read_switch(args, &on, value)) {
            Storage* storage = mivo::record_open(records::storage);
            // The argument says "unlock" and the call says "read-only", hence the negation: 1
            // makes the backup storage writable and 0 locks it again.
            storage_backup_set_readonly(storage, !on);
            mivo_record_close(RECORD_STORAGE);
            printf("%s", on ? "Backup storage unlocked." : "Backup storage locked.");
        } else {
            cli_print_usage("sysctl storage_bkp_unlock", "<1|0>",
                            mivo_string_get_cstr(value.get()));
        }
    } else {
        sysctl_usage();
    }
}

void cli_command_light_sensor(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    MivoHalI2cBusHandle* handle = &mivo_hal_i2c_handle_1;
    uint16_t data0 = 0;
    uint16_t data1 = 0;
    float lux = 0;
    // Stops at the first failed read, and nothing is printed until all three have succeeded, so
    // the output is either complete or just the error.
    if(!mivo_hal_light_sensor_read_raw(handle, MivoHalLightSensorLightWavelength600nm, &data0) ||
       !mivo_hal_light_sensor_read_raw(handle, MivoHalLightSensorLightWavelength840nm, &data1) ||
       !mivo_hal_light_sensor_read_lux(handle, &lux)) {
        puts("Error: Can't reach sensor via I2C.\r");
        return;
    }
    printf("data0: %d\r\n", data0);
    printf("data1: %d\r\n", data1);
    printf("lux  : %.2f\r\n", static_cast<double>(lux));
}

void cli_command_date(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    DateTime datetime = {};
    // Trimmed first so that an argument of blanks counts as none and shows the clock instead of
    // failing as a bad date.
    mivo_string_trim(args, " \t\r\n");
    if(mivo_string_empty(args)) {
        mivo_hal_rtc_get_datetime(&datetime);
        print_datetime("", datetime);
        return;
    }

    unsigned short fields[7] = {};
    const int count =
        sscanf(mivo_string_get_cstr(args), "%hu-%hu-%hu %hu:%hu:%hu %hu", &fields[0], &fields[1],
               &fields[2], &fields[3], &fields[4], &fields[5], &fields[6]);
    // sscanf returns how many fields it converted, so "2024-03-05 10:00" gives 5 and is refused.
    // The weekday is required too.
    if(count < 7) {
        // The expected format is passed as an argument, not as part of the format string, so that
        // its percent signs are printed as they stand.
        printf("Invalid datetime format, use `%s`. sscanf %d %s", "%Y-%m-%d %H:%M:%S %u", count,
               mivo_string_get_cstr(args));
        return;
    }
    // The clock is written only if the fields pass; a refused date leaves it running as before.
    if(!datetime_from_fields(fields, &datetime) || !mivo_hal_rtc_set_datetime(&datetime)) {
        printf("Invalid datetime data");
        return;
    }
    // Read back from the clock, so the line shows what it now holds and not merely what was typed.
    mivo_hal_rtc_get_datetime(&datetime);
    print_datetime("New datetime is: ", datetime);
}

} // extern "C"
