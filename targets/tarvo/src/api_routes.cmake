# The web server's API routes ("/api/<prefix>..."), by prefix, in dispatch
# order: a path is matched against each prefix in turn, so a longer prefix
# that an earlier one also matches ("screen/ws" after "screen") is reached
# only when the earlier route declines a path it does not answer. Each
# route's module declares its row in its own orlume_module() call:
#   ROUTE URI <prefix> METHOD <glob> [ALLOC <f> FREE <f>] [REQUEST <f>] [HEADERS <f>]
# A prefix whose module is not part of the build is left out.
set(NORVANE_API_ROUTE_ORDER version assets storage display audio input status
  wifi update screen screen/ws ble time name account account/link)
