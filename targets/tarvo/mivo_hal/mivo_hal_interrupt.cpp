/*
 * Routes interrupts and faults to their handlers. Drivers attach a function and context to a slot
 * by id, and the vector for that id reads the slot and calls the function; the pin interrupt lines
 * skip the slots and go straight to the GPIO code. The line table ties the two sides together:
 * attaching uses it to enable the right line, and the vector table uses it to place the matching
 * entry at line plus 16. Fault handlers print what the status register tells and then crash, while
 * failures of the clocks can reset the chip.
 */
#include "mivo_hal_interrupt_isr.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "mivo_hal_host.h"
#include "mcu_board.h"
#include "mcu_core.h"
#include "mivo_hal_critical.h"
#include "mcu_nvic.h"
#include "mcu_rcc.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_os.h"

namespace {

// Indexed by interrupt id, so the order has to match the enumeration. The values are interrupt
// controller lines; -1 marks an id that cannot be attached.
constexpr int16_t interrupt_lines[MivoHalInterruptIdMax] = {
    78,                                 // SDMMC1
    29,  30,  31,  32,  33, 34, 35, 36, // GPDMA1 channels 0..7
    80,  81,  82,  83,  84, 85, 86, 87, // GPDMA1 channels 8..15
    114, 115, 116, 117,                 // LPDMA1 channels 0..3
    118,                                // DMA2D
    -1,                                 // GPU2D: none on this chip
    -1,                                 // GPU2D error: none on this chip
    61,                                 // USART1
    62,                                 // USART2
    63,                                 // USART3
    126,                                // USART6
    64,                                 // UART4
    65,                                 // UART5
    9,                                  // RCC
    66,                                 // LPUART1
    67,                                 // LPTIM1
    68,                                 // LPTIM2
    98,                                 // LPTIM3
    110,                                // LPTIM4
    106,                                // UCPD1
    73,                                 // OTG_HS
};

// Atomic because a handler may read the slot while a thread fills or empties it.
struct Slot {
    std::atomic<MivoHalInterruptISR> isr{nullptr};
    std::atomic<void*> context{nullptr};
};

Slot mivo_hal_interrupt_isr[MivoHalInterruptIdMax];

// The acquire load pairs with the release store made when attaching: whoever sees the function
// also sees its context, so a relaxed load is enough for the latter.
void call_isr(MivoHalInterruptId id) {
    MivoHalInterruptISR isr = mivo_hal_interrupt_isr[id].isr.load(std::memory_order_acquire);
    // An interrupt that nobody attached is a wiring fault.
    mivo_check(isr != nullptr);
    isr(mivo_hal_interrupt_isr[id].context.load(std::memory_order_relaxed));
}

// The gap at 4 and 5 is deliberate in the check: accepted values map to hardware priorities 13
// down to 7, and 6 maps to 4.
bool valid_priority(int priority) {
    return (priority >= -3 && priority <= 3) || priority == 6;
}

void raw(const char* text) {
    mivo_log_puts(text);
}

// A vector takes no arguments, so each id gets its own instance with the id built in.
template <MivoHalInterruptId id> void peripheral_vector() {
    call_isr(id);
}

template <uint8_t line> void exti_vector() {
    mivo_hal_gpio_exti_irq(line);
}

void run_in_interrupt(uint32_t exception, McuVector vector) {
    // Has to come before the enable test, which is only meaningful once the wait for the interrupt
    // lock is over.
    MivoHalHostIsrScope scope(static_cast<int32_t>(exception));
    // A line disabled while this run waited for the interrupt lock is not
    // entered: on the chip nothing runs between the two.
    if(exception >= 16 && !mcu_nvic_is_enabled(exception - 16))
        return;
    vector();
}

} // namespace

void mivo_hal_interrupt_init(void) {
    // Lower numbers are more urgent on this core: the clock failure interrupt gets 0, ahead of the
    // driver lines, while PendSV and the FPU get 15, behind them.
    mcu_nvic_set_priority(MCU_IRQ_TAMP, 0);
    mcu_nvic_enable(MCU_IRQ_TAMP);
    mcu_scb()->pendsv_priority = 15;
    mcu_scb()->fpu_exception_mask = 0x3F;
    mcu_nvic_set_priority(MCU_IRQ_FPU, 15);
    mcu_nvic_enable(MCU_IRQ_FPU);
    McuScb* scb = mcu_scb();
    // Left disabled, these faults would escalate to HardFault, whose handler prints no cause.
    scb->usage_fault_enabled = true;
    scb->bus_fault_enabled = true;
    scb->mem_fault_enabled = true;
    MIVO_LOG_I("MivoHalInterrupt", "Init OK");
}

// A non-null function attaches, null detaches. The priority is checked in both cases, so a
// detaching call has to pass a valid one too, though it is not used.
void mivo_hal_interrupt_set_isr_ex(MivoHalInterruptId id, MivoHalInterruptPriority priority,
                                   MivoHalInterruptISR isr, void* context) {
    mivo_check(id < MivoHalInterruptIdMax);
    mivo_check(valid_priority(priority));
    const int16_t line = interrupt_lines[id];
    Slot& slot = mivo_hal_interrupt_isr[id];
    if(isr != nullptr) {
        // A taken slot halts instead of being overwritten; detach first to replace a handler.
        mivo_check(slot.isr.load() == nullptr);
        mivo_check(line >= 0);
        slot.context.store(context, std::memory_order_relaxed);
        // The slot is whole before the line can fire.
        slot.isr.store(isr, std::memory_order_release);
        // Drops a request left from before, which would otherwise fire as soon as the line is
        // enabled.
        mcu_nvic_clear_pending(static_cast<uint32_t>(line));
        // Turns the scale round, as a higher priority here means a lower hardware number: 3 gives
        // 7, 0 gives 10, -3 gives 13 and 6 gives 4.
        mcu_nvic_set_priority(static_cast<uint32_t>(line), static_cast<uint8_t>(10 - priority));
        mcu_nvic_enable(static_cast<uint32_t>(line));
    } else {
        // Excludes a handler run of this line while the slot empties.
        mivo_hal::Critical critical;
        // An id without a line may still be detached; only its slot is emptied.
        if(line >= 0) {
            // Disabled before the pending request is dropped, so one arriving in between is not
            // entered with an empty slot.
            mcu_nvic_disable(static_cast<uint32_t>(line));
            mcu_nvic_clear_pending(static_cast<uint32_t>(line));
        }
        slot.isr.store(nullptr, std::memory_order_release);
        slot.context.store(nullptr, std::memory_order_relaxed);
    }
}

// The priority is picked once, at the time of the call: a handler attached before the kernel
// starts keeps its priority afterwards.
void mivo_hal_interrupt_set_isr(MivoHalInterruptId id, MivoHalInterruptISR isr, void* context) {
    mivo_hal_interrupt_set_isr_ex(id,
                                  mivo_kernel_is_running() ? MivoHalInterruptPriorityNormal
                                                           : MivoHalInterruptPriorityKamiSama,
                                  isr, context);
}

uint32_t mivo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

bool mivo_hal_interrupt_is_active(void) {
    // The device reads the active exception number; the host kernel keeps it
    // per thread for the simulated dispatcher.
    return mivo_hal_host_get_irq_number() >= 0;
}

// Acts only on a failure of the HSE clock; any other cause returns without effect.
void NMI_Handler(void) {
    McuClocks* clocks = mcu_rcc_clocks();
    if(clocks->hse_css_flag) {
        clocks->hse_css_flag = false;
        MIVO_LOG_E("MivoHalInterrupt", "HSE CSS fired: resetting system");
        mcu_reset(McuResetReasonClockSecurity);
    }
}

void TAMP_IRQHandler(void) {
    McuClocks* clocks = mcu_rcc_clocks();
    if(!clocks->lse_css_failure)
        return;
    clocks->lse_css_failure = false;
    // Monitoring goes off while the oscillator is examined and comes back on only at the end, if
    // the LSE is still running. With the LSE off, the chip resets instead.
    clocks->lse_css = false;
    if(!clocks->lse_on) {
        MIVO_LOG_E("MivoHalInterrupt", "LSE CSS fired: resetting system");
        mcu_reset(McuResetReasonClockSecurity);
    }
    MIVO_LOG_E("MivoHalInterrupt", "LSE CSS fired: but LSE is alive");
    clocks->lse_css = true;
}

void HardFault_Handler(void) {
    mivo_crash("HardFault");
}

// Several status bits can be set at once, so each is tested on its own rather than in an else
// chain.
void MemManage_Handler(void) {
    const McuScb* scb = mcu_scb();
    const uint32_t cfsr = scb->cfsr;
    // The escape sequence turns the terminal red; the one before the crash call restores it.
    raw("\r\n\033[0;31mMem fault:\r\n");
    if(cfsr & MCU_CFSR_MLSPERR)
        raw(" - lazy stacking for exception entry\r\n");
    if(cfsr & MCU_CFSR_MSTKERR)
        raw(" - stacking for exception entry\r\n");
    if(cfsr & MCU_CFSR_MUNSTKERR)
        raw(" - unstacking for exception return\r\n");
    if(cfsr & MCU_CFSR_DACCVIOL)
        raw(" - data access violation\r\n");
    if(cfsr & MCU_CFSR_IACCVIOL)
        raw(" - instruction access violation\r\n");
    // The address register holds a meaningful value only while this bit is set.
    if(cfsr & MCU_CFSR_MMARVALID) {
        char text[32];
        // The text needs 20 bytes with its terminator: 9 for the prefix, 8 hex digits, 2 for the
        // line end and 1 for the null.
        std::snprintf(text, sizeof(text), " -- at 0x%08" PRIX32 "\r\n", scb->mmfar);
        raw(text);
        // A member reached through a null pointer faults at its offset, not at 0, so an address
        // such as 0x10 also counts as a null dereference. The whole first megabyte is treated this
        // way.
        if(scb->mmfar < 0x100000U) {
            raw(" -- NULL pointer dereference");
        } else {
            raw(" -- MPU fault, possibly stack overflow");
        }
    }
    raw("\033[0m\r\n");
    mivo_crash("MemManage");
}

void BusFault_Handler(void) {
    const McuScb* scb = mcu_scb();
    const uint32_t cfsr = scb->cfsr;
    raw("\r\n\033[0;31mBus fault:\r\n");
    if(cfsr & MCU_CFSR_LSPERR)
        raw(" - lazy stacking for exception entry\r\n");
    if(cfsr & MCU_CFSR_STKERR)
        raw(" - stacking for exception entry\r\n");
    if(cfsr & MCU_CFSR_UNSTKERR)
        raw(" - unstacking for exception return\r\n");
    // An imprecise fault is reported some time after the access that caused it, so no address
    // comes with it.
    if(cfsr & MCU_CFSR_IMPRECISERR)
        raw(" - imprecise data access\r\n");
    if(cfsr & MCU_CFSR_PRECISERR)
        raw(" - precise data access\r\n");
    if(cfsr & MCU_CFSR_IBUSERR)
        raw(" - instruction\r\n");
    if(cfsr & MCU_CFSR_BFARVALID) {
        char text[32];
        std::snprintf(text, sizeof(text), " -- at 0x%08" PRIX32 "\r\n", scb->bfar);
        raw(text);
        // Unlike the memory fault handler, only address 0 itself is reported as a null pointer
        // here.
        if(scb->bfar == 0)
            raw(" -- NULL pointer dereference");
    }
    raw("\033[0m\r\n");
    mivo_crash("BusFault");
}

// Usage faults have no address register, so the status bits are all there is to print.
void UsageFault_Handler(void) {
    const uint32_t cfsr = mcu_scb()->cfsr;
    raw("\r\n\033[0;31mUsage fault\r\n");
    if(cfsr & MCU_CFSR_DIVBYZERO)
        raw(" - division by zero\r\n");
    if(cfsr & MCU_CFSR_UNALIGNED)
        raw(" - unaligned access\r\n");
    if(cfsr & MCU_CFSR_STKOF)
        raw(" - stack overflow\r\n");
    if(cfsr & MCU_CFSR_NOCP)
        raw(" - no coprocessor\r\n");
    if(cfsr & MCU_CFSR_INVPC)
        raw(" - invalid PC\r\n");
    if(cfsr & MCU_CFSR_INVSTATE)
        raw(" - invalid state\r\n");
    if(cfsr & MCU_CFSR_UNDEFINSTR)
        raw(" - undefined instruction\r\n");
    raw("\033[0m");
    mivo_crash("UsageFault");
}

// Reached because the init enables this line; a floating-point exception then ends in a crash.
void FPU_IRQHandler(void) {
    mivo_crash("FpuFault");
}

void DebugMon_Handler(void) {}

void SysTick_Handler(void) {
    mivo_hal_os_tick();
}

void mivo_hal_interrupt_install_vectors(void) {
    // Static, so the table outlives this call. Entries not assigned below stay null.
    static McuVector table[16 + MCU_NVIC_LINES] = {};
    table[2] = NMI_Handler;
    table[3] = HardFault_Handler;
    table[4] = MemManage_Handler;
    table[5] = BusFault_Handler;
    table[6] = UsageFault_Handler;
    table[12] = DebugMon_Handler;
    table[15] = SysTick_Handler;
    table[16 + MCU_IRQ_TAMP] = TAMP_IRQHandler;
    table[16 + MCU_IRQ_FPU] = FPU_IRQHandler;
    table[16 + 11] = exti_vector<0>;
    table[16 + 12] = exti_vector<1>;
    table[16 + 13] = exti_vector<2>;
    table[16 + 14] = exti_vector<3>;
    table[16 + 15] = exti_vector<4>;
    table[16 + 16] = exti_vector<5>;
    table[16 + 17] = exti_vector<6>;
    table[16 + 18] = exti_vector<7>;
    table[16 + 19] = exti_vector<8>;
    table[16 + 20] = exti_vector<9>;
    table[16 + 21] = exti_vector<10>;
    table[16 + 22] = exti_vector<11>;
    table[16 + 23] = exti_vector<12>;
    table[16 + 24] = exti_vector<13>;
    table[16 + 25] = exti_vector<14>;
    table[16 + 26] = exti_vector<15>;
// Must not be used for an id whose line is -1: 16 - 1 is entry 15 and would replace
// SysTick_Handler. The two GPU2D ids are therefore absent from the list.
#define PERIPHERAL(id) table[16 + interrupt_lines[id]] = peripheral_vector<id>
    PERIPHERAL(MivoHalInterruptIdSdMmc1);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel0);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel1);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel2);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel3);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel4);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel5);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel6);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel7);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel8);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel9);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel10);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel11);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel12);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel13);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel14);
    PERIPHERAL(MivoHalInterruptIdGPDMA1Channel15);
    PERIPHERAL(MivoHalInterruptIdLPDMA1Channel0);
    PERIPHERAL(MivoHalInterruptIdLPDMA1Channel1);
    PERIPHERAL(MivoHalInterruptIdLPDMA1Channel2);
    PERIPHERAL(MivoHalInterruptIdLPDMA1Channel3);
    PERIPHERAL(MivoHalInterruptIdDMA2D);
    PERIPHERAL(MivoHalInterruptIdUsart1);
    PERIPHERAL(MivoHalInterruptIdUsart2);
    PERIPHERAL(MivoHalInterruptIdUsart3);
    PERIPHERAL(MivoHalInterruptIdUsart6);
    PERIPHERAL(MivoHalInterruptIdUart4);
    PERIPHERAL(MivoHalInterruptIdUart5);
    PERIPHERAL(MivoHalInterruptIdRcc);
    PERIPHERAL(MivoHalInterruptIdLPUART1);
    PERIPHERAL(MivoHalInterruptIdLPTIM1);
    PERIPHERAL(MivoHalInterruptIdLPTIM2);
    PERIPHERAL(MivoHalInterruptIdLPTIM3);
    PERIPHERAL(MivoHalInterruptIdLPTIM4);
    PERIPHERAL(MivoHalInterruptIdUCPD1);
    PERIPHERAL(MivoHalInterruptIdUSBHS);
#undef PERIPHERAL
    // The count covers the core exceptions as well as the lines, matching the table's size.
    mcu_nvic_set_vectors(table, 16 + MCU_NVIC_LINES, run_in_interrupt);
}
