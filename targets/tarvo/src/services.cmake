# The services table in start order: thread name, application id, stack
# bytes, entry function, and the library target that defines the entry.
# A row is part of the build once its target exists and names the entry:
#   set_target_properties(<target> PROPERTIES NORVANE_SERVICE_ENTRY <entry>)
set(NORVANE_SERVICE_ROWS
  "CliIntercomSrv|cli_intercom|2048|cli_intercom_srv|cli_intercom"
  "StorageSrv|storage|8192|storage_srv|storage"
  "USBSrv|usb_srv|4096|usb_srv|usb"
  "IntercomSrv|intercom|2048|intercom_srv|intercom"
  "PowerSrv|power_srv|2048|power_srv_app|power"
  "Supervisor|supervisor|4096|supervisor_start|supervisor"
  "InputSrv|input|1024|input_srv|input"
  "BackDisplaySrv|back_display|4096|back_display_srv|back_display"
  "FrontDisplaySrv|front_display|4096|front_display_srv|front_display"
  "LightSensorSrv|light_sensor|1024|light_sensor_srv|light_sensor"
  "AudioSrv|audio|2048|audio_srv|audio"
  "WifiSrv|wifi|4096|wifi_srv|wifi"
  "LoaderSrv|loader|2048|loader_srv|loader"
  "StatusLightsSrv|status_lights|1024|status_lights_srv|status_lights"
  "BleSrv|ble|2048|ble_srv|ble"
  "SntpSrv|sntp|1024|sntp_srv|sntp"
  "MqttClientSrv|mqtt_client|8192|mqtt_client_start|mqtt_client"
  "WebSrv|web_server|8192|web_srv_start|web_server"
  "UpdateCheckerSrv|update_checker|1024|update_checker_srv|update_checker"
  "Gui|gui|8192|gui_srv|gui"
  "LottieSrv|lottie|32768|lottie_srv|lottie"
  "StatusBarSrv|status_bar|2048|status_bar_srv|status_bar"
  "DesktopSrv|desktop|8192|desktop_srv|desktop"
  "MatterSrv|matter|4096|matter_srv|matter"
  "UpdaterSvc|updater|4096|updater_srv|updater")
