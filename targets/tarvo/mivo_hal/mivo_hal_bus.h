/**
 * @file mivo_hal_bus.h
 * Peripheral clock gates and resets. Each id maps to one bit of the enable
 * and reset registers of its bus group; ids whose mask is zero (the group
 * ids themselves, and peripherals this chip does not have) are ignored.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalBusAHB1 = 0,
    MivoHalBusGPDMA1 = 1,
    MivoHalBusCORDIC = 2,
    MivoHalBusFMAC = 3,
    MivoHalBusMDF1 = 4,
    MivoHalBusFLASH = 5,
    MivoHalBusCRC = 6,
    MivoHalBusJPEG = 7,
    MivoHalBusTSC = 8,
    MivoHalBusRAMCFG = 9,
    MivoHalBusDMA2D = 10,
    MivoHalBusGFXMMU = 11,
    MivoHalBusGPU2D = 12,
    MivoHalBusGTZC1 = 13,
    MivoHalBusBKPSRAM = 14,
    MivoHalBusAHB2 = 15,
    MivoHalBusGPIOA = 16,
    MivoHalBusGPIOB = 17,
    MivoHalBusGPIOC = 18,
    MivoHalBusGPIOD = 19,
    MivoHalBusGPIOE = 20,
    MivoHalBusGPIOF = 21,
    MivoHalBusGPIOG = 22,
    MivoHalBusGPIOH = 23,
    MivoHalBusGPIOI = 24,
    MivoHalBusGPIOJ = 25,
    MivoHalBusADC1 = 26,
    MivoHalBusDCMI_PSSI = 27,
    MivoHalBusOTG_HS = 28,
    MivoHalBusUSBPHY = 29,
    MivoHalBusAES = 30,
    MivoHalBusHASH = 31,
    MivoHalBusRNG = 32,
    MivoHalBusPKA = 33,
    MivoHalBusSAES = 34,
    MivoHalBusOCTOSPIM = 35,
    MivoHalBusOTFDEC1 = 36,
    MivoHalBusOTFDEC2 = 37,
    MivoHalBusSDMMC1 = 38,
    MivoHalBusAHB3 = 39,
    MivoHalBusLPGPIO1 = 40,
    MivoHalBusPWR = 41,
    MivoHalBusADC4 = 42,
    MivoHalBusDAC1 = 43,
    MivoHalBusLPDMA1 = 44,
    MivoHalBusADF1 = 45,
    MivoHalBusGTZC2 = 46,
    MivoHalBusSRAM4 = 47,
    MivoHalBusAHB2_2 = 48,
    MivoHalBusFSMC = 49,
    MivoHalBusOCTOSPI1 = 50,
    MivoHalBusOCTOSPI2 = 51,
    MivoHalBusHSPI1 = 52,
    MivoHalBusSRAM6 = 53,
    MivoHalBusAPB1 = 54,
    MivoHalBusTIM2 = 55,
    MivoHalBusTIM3 = 56,
    MivoHalBusTIM4 = 57,
    MivoHalBusTIM5 = 58,
    MivoHalBusTIM6 = 59,
    MivoHalBusTIM7 = 60,
    MivoHalBusWWDG = 61,
    MivoHalBusSPI2 = 62,
    MivoHalBusUSART2 = 63,
    MivoHalBusUSART3 = 64,
    MivoHalBusUART4 = 65,
    MivoHalBusUART5 = 66,
    MivoHalBusI2C1 = 67,
    MivoHalBusI2C2 = 68,
    MivoHalBusCRS = 69,
    MivoHalBusUSART6 = 70,
    MivoHalBusAPB1_2 = 71,
    MivoHalBusI2C4 = 72,
    MivoHalBusLPTIM2 = 73,
    MivoHalBusI2C5 = 74,
    MivoHalBusI2C6 = 75,
    MivoHalBusFDCAN1 = 76,
    MivoHalBusUCPD1 = 77,
    MivoHalBusAPB2 = 78,
    MivoHalBusTIM1 = 79,
    MivoHalBusSPI1 = 80,
    MivoHalBusTIM8 = 81,
    MivoHalBusUSART1 = 82,
    MivoHalBusTIM15 = 83,
    MivoHalBusTIM16 = 84,
    MivoHalBusTIM17 = 85,
    MivoHalBusSAI1 = 86,
    MivoHalBusSAI2 = 87,
    MivoHalBusAPB3 = 88,
    MivoHalBusSYSCFG = 89,
    MivoHalBusSPI3 = 90,
    MivoHalBusLPUART1 = 91,
    MivoHalBusI2C3 = 92,
    MivoHalBusLPTIM1 = 93,
    MivoHalBusLPTIM3 = 94,
    MivoHalBusLPTIM4 = 95,
    MivoHalBusOPAMP = 96,
    MivoHalBusCOMP = 97,
    MivoHalBusVREF = 98,
    MivoHalBusRTCAPB = 99,
    MivoHalBusMax = 100,
} MivoHalBus;

/** Every APB peripheral held in reset with its clock gated. */
void mivo_hal_bus_init_early(void);
/** Every APB clock on and every APB reset released. */
void mivo_hal_bus_deinit_early(void);

/** APB ids must be gated and held in reset before; halts otherwise. */
void mivo_hal_bus_enable(MivoHalBus bus);
/** A reset pulse; APB ids must be enabled and not held in reset. */
void mivo_hal_bus_reset(MivoHalBus bus);
/** Holds the peripheral in reset and gates its clock; APB ids as reset. */
void mivo_hal_bus_disable(MivoHalBus bus);

/** Whether the peripheral's clock is on. */
bool mivo_hal_bus_is_enabled(MivoHalBus bus);

#ifdef __cplusplus
}
#endif
