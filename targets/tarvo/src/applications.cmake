# The loader's four application tables, by application id, the start-up
# hooks and the command table, each in table order. Each module declares
# its rows in its own orlume_module() call (APP, HOOKS, COMMAND); a name
# whose module is not part of the build is left out.
set(NORVANE_APP_ORDER vorn custom clock canvas)
set(NORVANE_SYSTEM_APP_ORDER message soft_off apps_menu settings_menu power_on)
set(NORVANE_SETTINGS_APP_ORDER ble_settings brightness_settings sound_settings
  debug_app_list fw_update matter_settings)
set(NORVANE_DEBUG_APP_ORDER about power_test animation_player lottie_player
  https_test sound input_test gui_test light_sensor_test front_display_test
  back_display_test storage_benchmark ble_per_test wifi_per_test
  wifi_adaptive_test mqtt_test dummy)

# Nothing is started right after boot: the desktop starts the first
# application.
set(NORVANE_AUTORUN_APP_NAME "")

# Start-up hooks, by function.
set(NORVANE_HOOK_ORDER cli_on_system_start tls_crypto_client_init
  network_on_system_start cli_socket_on_system_start device_name_startup)

# Commands, by name.
set(NORVANE_CLI_COMMAND_ORDER loader free fetch matter log top input
  free_blocks update crypto_backup storage power wifi tar uptime echo)
