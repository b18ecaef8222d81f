#include "mivo_hal_bus.h"

#include "core/check.h"
#include "mivo_hal_critical.h"
#include "mcu_rcc.h"

namespace {

struct BusEntry {
    McuBusGroup group;
    uint32_t mask;
};

constexpr BusEntry bus_table[MivoHalBusMax] = {
    {McuBusGroupAhb1, 0},              // AHB1
    {McuBusGroupAhb1, 1U << 0},        // GPDMA1
    {McuBusGroupAhb1, 1U << 1},        // CORDIC
    {McuBusGroupAhb1, 1U << 2},        // FMAC
    {McuBusGroupAhb1, 1U << 3},        // MDF1
    {McuBusGroupAhb1, 1U << 8},        // FLASH
    {McuBusGroupAhb1, 1U << 12},       // CRC
    {McuBusGroupAhb1, 1U << 15},       // JPEG
    {McuBusGroupAhb1, 1U << 16},       // TSC
    {McuBusGroupAhb1, 1U << 17},       // RAMCFG
    {McuBusGroupAhb1, 1U << 18},       // DMA2D
    {McuBusGroupAhb1, 1U << 19},       // GFXMMU
    {McuBusGroupAhb1, 1U << 20},       // GPU2D
    {McuBusGroupAhb1, 1U << 24},       // GTZC1
    {McuBusGroupAhb1, 1U << 28},       // BKPSRAM
    {McuBusGroupAhb2First, 0},         // AHB2
    {McuBusGroupAhb2First, 1U << 0},   // GPIOA
    {McuBusGroupAhb2First, 1U << 1},   // GPIOB
    {McuBusGroupAhb2First, 1U << 2},   // GPIOC
    {McuBusGroupAhb2First, 1U << 3},   // GPIOD
    {McuBusGroupAhb2First, 1U << 4},   // GPIOE
    {McuBusGroupAhb2First, 1U << 5},   // GPIOF
    {McuBusGroupAhb2First, 1U << 6},   // GPIOG
    {McuBusGroupAhb2First, 1U << 7},   // GPIOH
    {McuBusGroupAhb2First, 1U << 8},   // GPIOI
    {McuBusGroupAhb2First, 1U << 9},   // GPIOJ
    {McuBusGroupAhb2First, 1U << 10},  // ADC1
    {McuBusGroupAhb2First, 1U << 12},  // DCMI_PSSI
    {McuBusGroupAhb2First, 1U << 14},  // OTG_HS
    {McuBusGroupAhb2First, 1U << 15},  // USBPHY
    {McuBusGroupAhb2First, 1U << 16},  // AES
    {McuBusGroupAhb2First, 1U << 17},  // HASH
    {McuBusGroupAhb2First, 1U << 18},  // RNG
    {McuBusGroupAhb2First, 0},         // PKA
    {McuBusGroupAhb2First, 1U << 20},  // SAES
    {McuBusGroupAhb2First, 1U << 21},  // OCTOSPIM
    {McuBusGroupAhb2First, 0},         // OTFDEC1
    {McuBusGroupAhb2First, 1U << 24},  // OTFDEC2
    {McuBusGroupAhb2First, 1U << 27},  // SDMMC1
    {McuBusGroupAhb3, 0},              // AHB3
    {McuBusGroupAhb3, 1U << 0},        // LPGPIO1
    {McuBusGroupAhb3, 1U << 2},        // PWR
    {McuBusGroupAhb3, 1U << 5},        // ADC4
    {McuBusGroupAhb3, 1U << 6},        // DAC1
    {McuBusGroupAhb3, 1U << 9},        // LPDMA1
    {McuBusGroupAhb3, 1U << 10},       // ADF1
    {McuBusGroupAhb3, 1U << 12},       // GTZC2
    {McuBusGroupAhb3, 1U << 31},       // SRAM4
    {McuBusGroupAhb2Second, 0},        // AHB2_2
    {McuBusGroupAhb2Second, 1U << 0},  // FSMC
    {McuBusGroupAhb2Second, 1U << 4},  // OCTOSPI1
    {McuBusGroupAhb2Second, 1U << 8},  // OCTOSPI2
    {McuBusGroupAhb2Second, 1U << 12}, // HSPI1
    {McuBusGroupAhb2Second, 1U << 30}, // SRAM6
    {McuBusGroupApb1First, 0},         // APB1
    {McuBusGroupApb1First, 1U << 0},   // TIM2
    {McuBusGroupApb1First, 1U << 1},   // TIM3
    {McuBusGroupApb1First, 1U << 2},   // TIM4
    {McuBusGroupApb1First, 1U << 3},   // TIM5
    {McuBusGroupApb1First, 1U << 4},   // TIM6
    {McuBusGroupApb1First, 1U << 5},   // TIM7
    {McuBusGroupApb1First, 1U << 11},  // WWDG
    {McuBusGroupApb1First, 1U << 14},  // SPI2
    {McuBusGroupApb1First, 1U << 17},  // USART2
    {McuBusGroupApb1First, 1U << 18},  // USART3
    {McuBusGroupApb1First, 1U << 19},  // UART4
    {McuBusGroupApb1First, 1U << 20},  // UART5
    {McuBusGroupApb1First, 1U << 21},  // I2C1
    {McuBusGroupApb1First, 1U << 22},  // I2C2
    {McuBusGroupApb1First, 1U << 24},  // CRS
    {McuBusGroupApb1First, 1U << 25},  // USART6
    {McuBusGroupApb1Second, 0},        // APB1_2
    {McuBusGroupApb1Second, 1U << 1},  // I2C4
    {McuBusGroupApb1Second, 1U << 5},  // LPTIM2
    {McuBusGroupApb1Second, 1U << 6},  // I2C5
    {McuBusGroupApb1Second, 1U << 7},  // I2C6
    {McuBusGroupApb1Second, 1U << 9},  // FDCAN1
    {McuBusGroupApb1Second, 1U << 23}, // UCPD1
    {McuBusGroupApb2, 0},              // APB2
    {McuBusGroupApb2, 1U << 11},       // TIM1
    {McuBusGroupApb2, 1U << 12},       // SPI1
    {McuBusGroupApb2, 1U << 13},       // TIM8
    {McuBusGroupApb2, 1U << 14},       // USART1
    {McuBusGroupApb2, 1U << 16},       // TIM15
    {McuBusGroupApb2, 1U << 17},       // TIM16
    {McuBusGroupApb2, 1U << 18},       // TIM17
    {McuBusGroupApb2, 1U << 21},       // SAI1
    {McuBusGroupApb2, 1U << 22},       // SAI2
    {McuBusGroupApb3, 0},              // APB3
    {McuBusGroupApb3, 1U << 1},        // SYSCFG
    {McuBusGroupApb3, 1U << 5},        // SPI3
    {McuBusGroupApb3, 1U << 6},        // LPUART1
    {McuBusGroupApb3, 1U << 7},        // I2C3
    {McuBusGroupApb3, 1U << 11},       // LPTIM1
    {McuBusGroupApb3, 1U << 12},       // LPTIM3
    {McuBusGroupApb3, 1U << 13},       // LPTIM4
    {McuBusGroupApb3, 1U << 14},       // OPAMP
    {McuBusGroupApb3, 1U << 15},       // COMP
    {McuBusGroupApb3, 1U << 20},       // VREF
    {McuBusGroupApb3, 1U << 21},       // RTCAPB
};

bool is_apb(McuBusGroup group) {
    return group >= McuBusGroupApb1First;
}

} // namespace

void mivo_hal_bus_init_early(void) {
    mivo_hal::Critical critical;
    for(int group = McuBusGroupApb1First; group <= McuBusGroupApb3; group++) {
        McuBusRegisters* regs = mcu_rcc_bus(static_cast<McuBusGroup>(group));
        regs->reset = 0xFFFFFFFFU;
        regs->enable = 0;
    }
}

void mivo_hal_bus_deinit_early(void) {
    mivo_hal::Critical critical;
    for(int group = McuBusGroupApb1First; group <= McuBusGroupApb3; group++) {
        McuBusRegisters* regs = mcu_rcc_bus(static_cast<McuBusGroup>(group));
        regs->enable = 0xFFFFFFFFU;
        regs->reset = 0;
    }
}

void mivo_hal_bus_enable(MivoHalBus bus) {
    mivo_check(bus < MivoHalBusMax);
    const BusEntry entry = bus_table[bus];
    if(entry.mask == 0)
        return;
    mivo_hal::Critical critical;
    McuBusRegisters* regs = mcu_rcc_bus(entry.group);
    if(is_apb(entry.group)) {
        // Enabled once until disabled: a second enable is a driver bug.
        mivo_check((regs->enable & entry.mask) == 0 && (regs->reset & entry.mask) == entry.mask);
    }
    regs->enable |= entry.mask;
    volatile uint32_t read_back = regs->enable; // the clock is on before reset ends
    (void)read_back;
    regs->reset &= ~entry.mask;
}

void mivo_hal_bus_reset(MivoHalBus bus) {
    mivo_check(bus < MivoHalBusMax);
    const BusEntry entry = bus_table[bus];
    if(entry.mask == 0)
        return;
    mivo_hal::Critical critical;
    McuBusRegisters* regs = mcu_rcc_bus(entry.group);
    if(is_apb(entry.group)) {
        mivo_check((regs->enable & entry.mask) == entry.mask && (regs->reset & entry.mask) == 0);
    }
    regs->reset |= entry.mask;
    regs->reset &= ~entry.mask;
}

void mivo_hal_bus_disable(MivoHalBus bus) {
    mivo_check(bus < MivoHalBusMax);
    const BusEntry entry = bus_table[bus];
    if(entry.mask == 0)
        return;
    mivo_hal::Critical critical;
    McuBusRegisters* regs = mcu_rcc_bus(entry.group);
    if(is_apb(entry.group)) {
        mivo_check((regs->enable & entry.mask) == entry.mask && (regs->reset & entry.mask) == 0);
    }
    regs->reset |= entry.mask;
    regs->enable &= ~entry.mask;
}

bool mivo_hal_bus_is_enabled(MivoHalBus bus) {
    mivo_check(bus < MivoHalBusMax);
    const BusEntry entry = bus_table[bus];
    if(entry.mask == 0)
        return false;
    // Read under the same lock as the read-modify-write of another bus's
    // bit in the same register.
    mivo_hal::Critical critical;
    return (mcu_rcc_bus(entry.group)->enable & entry.mask) != 0;
}
