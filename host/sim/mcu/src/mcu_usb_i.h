// What the USB host's side tells the controller model.
#pragma once

// The host configured the device, or lost it again: the cable's link
// follows.
void mcu_usb_set_configured(bool configured);
