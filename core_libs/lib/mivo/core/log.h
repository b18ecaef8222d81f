/**
 * @file log.h
 * Levelled log lines and raw output to the registered handlers.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoLogLevelDefault = 0,
    MivoLogLevelNone = 1,
    MivoLogLevelError = 2,
    MivoLogLevelWarn = 3,
    MivoLogLevelInfo = 4,
    MivoLogLevelDebug = 5,
    MivoLogLevelTrace = 6,
} MivoLogLevel;

typedef void (*MivoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/** Two handlers are the same when both members are equal. */
typedef struct {
    MivoLogHandlerCallback callback;
    void* context;
} MivoLogHandler;

typedef struct {
    const char* name;
    MivoLogLevel level;
} MivoLogLevelDescription;

#define MIVO_LOG_LEVEL_DESCRIPTIONS_COUNT 7
extern const MivoLogLevelDescription MIVO_LOG_LEVEL_DESCRIPTIONS[MIVO_LOG_LEVEL_DESCRIPTIONS_COUNT];

/** Level Info, empty handler list. Called by mivo_init. */
void mivo_log_init(void);

/** Newest first. False when the same handler is already registered. */
bool mivo_log_add_handler(MivoLogHandler handler);
/** Removes every equal entry; true when one was found. */
bool mivo_log_remove_handler(MivoLogHandler handler);

/** Raw bytes to every handler. Handlers must not log. */
void mivo_log_tx(const uint8_t* data, size_t size);
void mivo_log_puts(const char* text);
void mivo_log_putu32(uint32_t value);
void mivo_log_puthex32(uint32_t value);

/** One line: "<tick> <colour>[<letter>][<tag>] \033[0m<message>\r\n". */
void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/** Halts above Trace; Default stores Info. */
void mivo_log_set_level(MivoLogLevel level);
MivoLogLevel mivo_log_get_level(void);

bool mivo_log_level_to_string(MivoLogLevel level, const char** str);
bool mivo_log_level_from_string(const char* str, MivoLogLevel* level);

#define MIVO_LOG_E(tag, format, ...)                                                               \
    mivo_log_print_format(MivoLogLevelError, tag, format, ##__VA_ARGS__)
#define MIVO_LOG_W(tag, format, ...)                                                               \
    mivo_log_print_format(MivoLogLevelWarn, tag, format, ##__VA_ARGS__)
#define MIVO_LOG_I(tag, format, ...)                                                               \
    mivo_log_print_format(MivoLogLevelInfo, tag, format, ##__VA_ARGS__)
#define MIVO_LOG_D(tag, format, ...)                                                               \
    mivo_log_print_format(MivoLogLevelDebug, tag, format, ##__VA_ARGS__)
#define MIVO_LOG_T(tag, format, ...)                                                               \
    mivo_log_print_format(MivoLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
