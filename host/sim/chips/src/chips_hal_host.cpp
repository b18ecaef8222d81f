// The host seam of the board HAL (mivo_hal_host.h): the chips on the board.
#include "mivo_hal_host.h"

#include "chips_board.h"
#include "chips_usb_pd_source.h"
#include "mcu_board.h"

void mivo_hal_host_board_attach(void) {
    chips_board_attach();
    // The USB-C source plugged into the port, driven by the "usbpd" control line.
    chips_usb_pd_source_attach();
    mcu_board_run_attach_hooks();
}
