// The host seam of the board HAL (mivo_hal_host.h): the MCU model's side.
#include "mivo_hal_host.h"

#include "host_kernel.h"
#include "mcu_sram.h"
#include "mcu_uart.h"

int32_t mivo_hal_host_get_irq_number(void) {
    return host_kernel_get_irq_number();
}

void mivo_hal_host_isr_enter(int32_t exception) {
    host_kernel_isr_enter(exception);
}

void mivo_hal_host_isr_exit(void) {
    host_kernel_isr_exit();
}

bool mivo_hal_host_is_irq_masked(void) {
    return host_kernel_is_irq_masked();
}

// The UART call comes second, once host_kernel_halt_others has returned, so keep this order.
void mivo_hal_host_halt_others(void) {
    host_kernel_halt_others();
    mcu_uart_write_through();
}

uint8_t* mivo_hal_host_sram_at(uint32_t address, size_t size) {
    return mcu_sram_at(address, size);
}

void mivo_hal_host_sram_record_image(size_t size) {
    mcu_sram_record_image(size);
}
