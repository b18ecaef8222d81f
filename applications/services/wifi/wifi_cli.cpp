// The command line's "wifi": scan, connect, disconnect and status.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "cli/cli.h"
#include "core/record.h"
#include "core/scoped.h"
#include "wifi.h"

namespace {

// Carries out the "wifi" command: wifi_cli_command reads the first word, opens the record through
// WifiRecord and passes the service to the function for that word. Connect parses its remaining
// arguments into credentials and an address configuration before it calls the service, so a
// malformed line prints the usage and changes nothing. Results go out through printf.
struct WifiRecord : mivo::OpenRecord<Wifi> {
    WifiRecord() : OpenRecord(records::wifi) {}
};

using mivo::String;

// The index is the WifiSecurityMode value, 0 to 6, so the order must follow the enum. Value 7,
// unsupported, has no name here, which is why the loops and checks below stop at 7.
const char* const kSecurityNames[] = {"open",           "wpa",  "wpa2",           "wep",
                                      "wpa_wpa2_mixed", "wpa3", "wpa3_transition"};

void print_usage() {
    printf("Usage:\r\n");
    printf("wifi <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tscan\t - networks in range\r\n");
    printf("\tconnect <ssid> <security> [passphrase] [static <address> <mask> <gateway>]\r\n");
    printf("\tdisconnect\t - leave the network\r\n");
    printf("\tstatus\t - state and address\r\n");
}

bool parse_address(const char* text, uint8_t out[4]) {
    unsigned parts[4];
    char tail = 0;
    if(std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    for(int i = 0; i < 4; ++i) {
        if(parts[i] > 255)
            return false;
        out[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

void command_scan(Wifi* wifi) {
    WifiScanResult results[WIFI_SCAN_MAX];
    uint8_t count = 0;
    const WifiStatus status = wifi_scan(wifi, results, &count, WIFI_SCAN_MAX);
    if(status != WifiStatusOk) {
        printf("Status: %s\r\n", wifi_status_name(status));
        return;
    }
    for(uint8_t i = 0; i < count; ++i) {
        // One byte longer than the field and zeroed, so an SSID that fills all 34 bytes still ends
        // in a terminator.
        char ssid[WIFI_SSID_SIZE + 1] = {};
        std::memcpy(ssid, results[i].ssid, WIFI_SSID_SIZE);
        const uint8_t mode = results[i].security_mode;
        // The result holds the signal as a positive magnitude, so 67 prints as -67. Modes of 7 and
        // above must not index the name table.
        printf("%s\t%s\t-%u\r\n", ssid, mode < 7 ? kSecurityNames[mode] : "unsupported",
               results[i].rssi);
    }
    printf("Networks: %u\r\n", count);
}

void command_connect(Wifi* wifi, MivoString* args) {
    String ssid, security, word;
    // The SSID may be quoted, which lets it contain spaces; the security word may not.
    if(!args_read_probably_quoted_string_and_trim(args, ssid.get()) ||
       !args_read_string_and_trim(args, security.get())) {
        print_usage();
        return;
    }
    WifiCredentials credentials{};
    WifiIpConfig ip_config{};
    ip_config.mgmt = WifiIpManagementDynamic;
    size_t mode = 0;
    // Case is ignored, so "WPA2" stops at 2. Reaching 7 means no name matched.
    while(mode < 7 && strcasecmp(security.c_str(), kSecurityNames[mode]) != 0)
        ++mode;
    // An SSID of 34 bytes or more is refused rather than cut, since a shortened name would mean
    // another network.
    if(mode == 7 || std::strlen(ssid.c_str()) >= WIFI_SSID_SIZE) {
        print_usage();
        return;
    }
    std::strncpy(credentials.ssid, ssid.c_str(), WIFI_SSID_SIZE - 1);
    credentials.security_mode = static_cast<WifiSecurityMode>(mode);
    // The remaining words may come in either order: "static" consumes the next three as address,
    // mask and gateway, and another word becomes the passphrase. A later passphrase overwrites an
    // earlier one.
    while(args_read_probably_quoted_string_and_trim(args, word.get())) {
        if(std::strcmp(word.c_str(), "static") == 0) {
            String a, m, g;
            if(!args_read_string_and_trim(args, a.get()) ||
               !args_read_string_and_trim(args, m.get()) ||
               !args_read_string_and_trim(args, g.get()) ||
               !parse_address(a.c_str(), ip_config.ip4.address) ||
               !parse_address(m.c_str(), ip_config.ip4.mask) ||
               !parse_address(g.c_str(), ip_config.ip4.gateway)) {
                print_usage();
                return;
            }
            ip_config.mgmt = WifiIpManagementStatic;
        } else if(std::strlen(word.c_str()) < WIFI_PASSPHRASE_SIZE) {
            std::strncpy(credentials.passphrase, word.c_str(), WIFI_PASSPHRASE_SIZE - 1);
        } else {
            print_usage();
            return;
        }
    }
    printf("Status: %s\r\n", wifi_status_name(wifi_connect(wifi, &credentials, &ip_config)));
}

void command_status(Wifi* wifi) {
    WifiInfo info;
    wifi_get_info(wifi, &info);
    const uint8_t* a = info.ip_config.ip4.address;
    printf("State: %s\r\n", wifi_state_name(info.state));
    // The precision stops the print at 33 characters, inside the 34-byte field even if it has no
    // terminator.
    printf("SSID: %.33s\r\n", info.ssid);
    printf("Address: %u.%u.%u.%u (%s)\r\n", a[0], a[1], a[2], a[3],
           info.ip_config.mgmt == WifiIpManagementDynamic ? "dhcp" : "static");
    printf("RSSI: %ld\r\n", static_cast<long>(info.rssi));
    printf("Channel: %u\r\n", info.channel);
}

} // namespace

extern "C" void wifi_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    String cmd;
    // Checked before the record is opened, so a bare "wifi" just prints the usage.
    if(!args_read_string_and_trim(args, cmd.get())) {
        print_usage();
        return;
    }
    const std::string c = cmd.c_str();
    WifiRecord wifi;
    if(c == "scan")
        command_scan(wifi.get());
    else if(c == "connect")
        command_connect(wifi.get(), args);
    else if(c == "disconnect")
        printf("Status: %s\r\n", wifi_status_name(wifi_disconnect(wifi.get())));
    else if(c == "status")
        command_status(wifi.get());
    else
        print_usage();
}
