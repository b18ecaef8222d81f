// Route modules of the API over the radio, update and cloud services.
#pragma once

#include "web_server_i.h"

#include "wifi/wifi.h"

#include <string>

void* http_api_wifi_alloc(void);
void http_api_wifi_free(void* context);
bool http_api_wifi_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                            void* context);
/** Parses a connect body; false with the reply's error text. */
bool api_wifi_connect_parse_config(const char* body, size_t length, WifiCredentials* credentials,
                                   WifiIpConfig* config, std::string* error);
void api_wifi_format_bssid(const uint8_t* bssid, char* out, size_t size);
void api_wifi_print_ip_address(std::string* out, const WifiIpConfig* config);

void* http_api_ble_alloc(void);
void http_api_ble_free(void* context);
bool http_api_ble_callback(struct mg_str rest, struct mg_connection* c, struct mg_http_message* hm,
                           void* context);
/** The connection is the BLE repeater's, carrying a peer's request. */
bool http_api_is_ble_bridged(struct mg_connection* c);
/** The BLE peer is paired, as last reported. */
bool http_api_ble_peer_paired(void);

bool http_api_update_hdr_callback(struct mg_str rest, struct mg_connection* c,
                                  struct mg_http_message* hm, void* context);

bool http_api_account_callback(struct mg_str rest, struct mg_connection* c,
                               struct mg_http_message* hm, void* context);
bool http_api_account_link_callback(struct mg_str rest, struct mg_connection* c,
                                    struct mg_http_message* hm, void* context);

void* http_websocket_alloc(void);
void http_websocket_free(void* context);
bool http_websocket_callback(struct mg_str rest, struct mg_connection* c,
                             struct mg_http_message* hm, void* context);
