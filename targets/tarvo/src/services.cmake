# The services' start order, by thread name: at start-up one thread per
# name, in this order. Each service declares its row (thread name,
# application id, stack bytes, entry) in its own orlume_module() call:
#   SERVICE NAME <thread> APPID <id> STACK <bytes> ENTRY <function>
# A name whose module is not part of the build is left out.
set(NORVANE_SERVICE_ORDER CliIntercomSrv StorageSrv USBSrv IntercomSrv
  PowerSrv Supervisor InputSrv BackDisplaySrv FrontDisplaySrv LightSensorSrv
  AudioSrv WifiSrv LoaderSrv StatusLightsSrv BleSrv SntpSrv MqttClientSrv
  WebSrv UpdateCheckerSrv Gui LottieSrv StatusBarSrv DesktopSrv MatterSrv
  UpdaterSvc)
