/*
 * Brings up the USB high-speed PHY in one pass: kernel clock from HSE, data pins on their OTG_HS
 * function, controller and PHY clocks, then the USB supply and booster. The interrupt handler is
 * attached by a separate call.
 */
#include "mivo_hal_usb.h"

#include "mcu_core.h"
#include "mcu_rcc.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_gpio.h"

void mivo_hal_usb_init(void) {
    mcu_rcc_clocks()->usb_kernel = McuClockSourceHse;
    mivo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GpioAltFn10OTG_HS);
    mivo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh,
                          GpioAltFn10OTG_HS);
    // Controller and PHY have separate clock enables, and both are needed.
    mivo_hal_bus_enable(MivoHalBusOTG_HS);
    mivo_hal_bus_enable(MivoHalBusUSBPHY);
    McuPwr* pwr = mcu_pwr();
    pwr->usb_supply_valid = true;
    pwr->usb_power_enabled = true;
    pwr->usb_booster_enabled = true;
    // The controller always sees a valid VBUS (sensing off, override on).
}

void mivo_hal_usb_set_irq(MivoHalInterruptISR isr, void* context) {
    mivo_hal_interrupt_set_isr_ex(MivoHalInterruptIdUSBHS, MivoHalInterruptPriorityNormal, isr,
                                  context);
}
