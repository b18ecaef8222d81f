/**
 * @file mivo_hal_host.h
 * The few calls device code makes into the simulated board. Only the host
 * build has them (host/ implements them); a device build reads the
 * hardware instead and links none of this.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if ORLUME_HOST
/** Exception number the calling thread is serving, -1 outside interrupts. */
int32_t mivo_hal_host_get_irq_number(void);

/** The calling thread serves the exception until the matching exit: the
 *  simulated dispatcher's stand-in for the core entering a handler. */
void mivo_hal_host_isr_enter(int32_t exception);
void mivo_hal_host_isr_exit(void);

/** True while interrupts are masked for the calling thread. */
bool mivo_hal_host_is_irq_masked(void);

/** Stops every other thread for good: the crash path's interrupts off. */
void mivo_hal_host_halt_others(void);

/** Host memory standing for size bytes of SRAM at a device address. */
uint8_t* mivo_hal_host_sram_at(uint32_t address, size_t size);

/** Notes that an image of size bytes was copied to SRAM for the jump. */
void mivo_hal_host_sram_record_image(size_t size);

/** Attaches the board's chip models to the simulated MCU, before the HAL
 *  talks to them. */
void mivo_hal_host_board_attach(void);
#endif

#ifdef __cplusplus
}

#if ORLUME_HOST
// Scope of one simulated interrupt handler.
class MivoHalHostIsrScope {
  public:
    explicit MivoHalHostIsrScope(int32_t exception) {
        mivo_hal_host_isr_enter(exception);
    }
    ~MivoHalHostIsrScope() {
        mivo_hal_host_isr_exit();
    }
    MivoHalHostIsrScope(const MivoHalHostIsrScope&) = delete;
    MivoHalHostIsrScope& operator=(const MivoHalHostIsrScope&) = delete;
};
#endif
#endif
