# The loader's application tables, the start-up hooks and the command
# table, in table order. A row is part of the build once its target exists
# and lists the row's function among its entries:
#   set_property(TARGET <target> APPEND PROPERTY NORVANE_APP_ENTRIES <entry>)
#   set_property(TARGET <target> APPEND PROPERTY NORVANE_HOOK_ENTRIES <hook>)
#   set_property(TARGET <target> APPEND PROPERTY NORVANE_CLI_COMMAND_ENTRIES <handler>)

# Applications: display name, application id, stack bytes, entry, target.
set(NORVANE_APP_ROWS
  "Vorn|vorn|4096|vorn_app|vorn"
  "Custom|custom|4096|custom_app|custom"
  "Clock|clock|2048|clock_app|clock"
  "Canvas|canvas|2048|canvas_app|canvas")
set(NORVANE_SYSTEM_APP_ROWS
  "Message|message|2048|message_app|message"
  "Software Power Off|soft_off|2048|soft_off_app|soft_off"
  "AppsMenu|apps_menu|2048|apps_menu_app|apps_menu"
  "Settings menu|settings_menu|4096|settings_app|settings_menu"
  "Power On|power_on|2048|power_on_app|power_on")
set(NORVANE_SETTINGS_APP_ROWS
  "Ble settings|ble_settings|4096|ble_settings_entry|ble_settings"
  "Brightness settings|brightness_settings|4096|brightness_settings_entry|brightness_settings"
  "Sound settings|sound_settings|4096|sound_settings_entry|sound_settings"
  "Debug app list|debug_app_list|4096|debug_app_list_entry|debug_app_list"
  "Firmware update|fw_update|4096|fw_update_entry|fw_update"
  "Matter settings|matter_settings|4096|matter_settings_entry|matter_settings")
set(NORVANE_DEBUG_APP_ROWS
  "About|about|2048|about_app|about"
  "Power|power_test|2048|power_test_app|power_test"
  "AnimationPlayer|animation_player|2048|animation_player_app|animation_player"
  "Lottie Player|lottie_player|4096|lottie_player_app|lottie_player"
  "HTTPS Test|https_test|8192|https_test_app|https_test"
  "Sound|sound|2048|sound_app|sound_test"
  "Input Test|input_test|2048|input_test_app|input_test"
  "Gui Test|gui_test|4096|gui_test_app|gui_test"
  "LightSensorTest|light_sensor_test|2048|light_sensor_test_app|light_sensor_test"
  "FrontDisplayTest|front_display_test|2048|front_display_test_app|front_display_test"
  "BackDisplayTest|back_display_test|4096|back_display_test|back_display_test"
  "StorageBenchmark|storage_benchmark|4096|storage_benchmark|storage_benchmark"
  "Ble PER Test|ble_per_test|2048|ble_per_test_app|ble_per_test"
  "WiFi PER Test|wifi_per_test|2048|wifi_per_test_app|wifi_per_test"
  "WiFi Adaptive Test|wifi_adaptive_test|2048|wifi_adaptive_test_app|wifi_adaptive_test"
  "MqttTest|mqtt_test|2048|mqtt_test_app|mqtt_test"
  "Dummy|dummy|2048|dummy_app|dummy")

# Nothing is started right after boot: the desktop starts the first
# application.
set(NORVANE_AUTORUN_APP_NAME "")

# Start-up hooks: function, target.
set(NORVANE_HOOK_ROWS
  "cli_on_system_start|cli_commands"
  "tls_crypto_client_init|tls_crypto_client"
  "network_on_system_start|network"
  "cli_socket_on_system_start|cli_socket"
  "device_name_startup|device_name")

# Commands: name, handler, stack bytes, flags, target.
set(NORVANE_CLI_COMMAND_ROWS
  "loader|loader_cli_command|2048|0|loader_cli"
  "free|cli_command_free|2048|0|cli_commands"
  "fetch|fetch_cli_command|2048|0|fetch"
  "matter|matter_cli_command|2048|0|matter"
  "log|cli_command_log|2048|0|cli_commands"
  "top|cli_command_top|2048|0|cli_commands"
  "input|input_cli_command|2048|0|input"
  "free_blocks|cli_command_free_blocks|2048|0|cli_commands"
  "update|updater_cli_command|2048|0|updater"
  "crypto_backup|crypto_backup_cli_command|4096|0|crypto_backup"
  "storage|storage_cli_command|2048|0|storage_cli"
  "power|power_cli_command|2048|0|power"
  "wifi|wifi_cli_command|2048|0|wifi"
  "tar|tar_command|2048|0|tar"
  "uptime|cli_command_uptime|2048|0|cli_commands"
  "echo|cli_command_echo|2048|0|cli_commands")
