/**
 * @file mcu_board.h
 * The simulated board around the chip: the board folder that keeps the
 * persistent state of the chip (backup domain, flash with OTP and option
 * bytes, unique id), the reset paths that end the firmware process with a
 * reason code, and the control link to the launcher.
 *
 * Without a board folder (unit tests) every state lives in memory only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Exit codes of the firmware process. The launcher starts the firmware
 *  again for every reset code; power off ends the run. The crash path uses
 *  its own code (70) and the launcher stops there. */
typedef enum {
    McuResetReasonPowerOff = 0,
    McuResetReasonSoftware = 80,      /**< system reset request of the core */
    McuResetReasonOptionBytes = 81,   /**< option-byte reload */
    McuResetReasonClockSecurity = 82, /**< HSE or LSE clock failure */
    McuResetReasonJumpDfu = 83,       /**< jump into the system bootloader */
    McuResetReasonJumpSram = 84,      /**< jump into an image in SRAM */
    McuResetReasonJumpFlash = 85,     /**< jump to the start of flash */
    McuResetReasonPowerCycle = 86,    /**< the charger cut and restored power */
    McuResetReasonPin = 87,           /**< reset pin (launcher or control interface) */
} McuResetReason;

/** Text of a reason ("software reset", ...); "unknown" for other values. */
const char* mcu_reset_reason_name(int reason);

/** Ends the firmware process with the reason as exit code, after the board
 *  files were written back. Never returns. */
__attribute__((noreturn)) void mcu_reset(McuResetReason reason);

/** Runs `hook` when the firmware attaches the board's chips at the start of
 *  its main(): after every static constructor, before the HAL first runs.
 *  For board parts outside the chip models (the co-processor's wire), added
 *  from their constructors; at most four. */
void mcu_board_add_attach_hook(void (*hook)(void));

/** Runs the attach hooks in the order they were added, once. */
void mcu_board_run_attach_hooks(void);

/** Opens the board folder: maps the persistent files, creating them with
 *  the fresh-board contents when absent. Called by the start-up code when
 *  ORLUME_BOARD_DIR is set. Returns false when a file cannot be used. */
bool mcu_board_open(const char* dir);

/** The board folder, or NULL when the state lives in memory. */
const char* mcu_board_dir(void);

/** Writes the persistent state back to the board files. */
void mcu_board_sync(void);

/** Writes the fresh-board files into a folder (used by the launcher).
 *  The unique id words are given (W0, W1, W2). */
bool mcu_board_create_fresh(const char* dir, const uint32_t uid[3]);

/** Default unique id of a fresh board. */
extern const uint32_t mcu_board_default_uid[3];

/* Control link to the launcher ------------------------------------------ */

/** A command of the control interface that the firmware side answers.
 *  `args` is the rest of the line after the command word. The handler
 *  writes a one-line reply text (without line end) into `reply` and
 *  returns true for "ok", false for "error". */
typedef bool (*McuBoardCommandHandler)(const char* args, char* reply, size_t reply_size,
                                       void* context);

/** Registers a control command by its first word; a name may be
 *  registered once. Safe before and after the link starts. */
void mcu_board_register_command(const char* name, McuBoardCommandHandler handler, void* context);

/** Runs one control line as the link would (tests use it without a
 *  launcher). Returns the reply line, "ok ..." or "error ...". */
size_t mcu_board_run_command(const char* line, char* reply, size_t reply_size);

/** Starts the link thread when the launcher passed a link descriptor
 *  (ORLUME_BOARD_LINK_FD). */
void mcu_board_link_start(void);

/** The firmware has started running (its vector table is installed): the
 *  control link to the launcher starts serving now, once the whole process
 *  is initialised. Runs once. */
void mcu_board_started(void);

#ifdef __cplusplus
}
#endif
