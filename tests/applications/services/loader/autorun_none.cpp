// Nothing starts at boot.
#include "applications.h"

extern "C" const char NORVANE_AUTORUN_APP_NAME[] = "";
