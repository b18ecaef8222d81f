/**
 * @file chips_board.h
 * The board's chips wired to the chip's buses and pins: the charger and the
 * light sensor on I2C1, the OLED controller on SPI1, the amplifier's
 * control pin, and their commands on the control interface.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Attaches every chip model at its board place and registers the control
 *  commands "charger", "light", "oled", "amp" and "card" (mcu_board_run_command runs them without a
 * launcher). Call once from main, before the firmware's HAL runs; later calls do nothing. */
void chips_board_attach(void);

#ifdef __cplusplus
}
#endif
