/**
 * @file print.h
 * Console output and input of firmware code.
 *
 * printf, puts, putchar, putc, fflush and getchar/fgetc on the standard
 * streams go to the calling thread's standard output and input (see
 * core/thread.h): output is line-buffered per thread and handed to the
 * thread's output callback, or to the log without one. sprintf, snprintf
 * and vsnprintf format with the same engine. A failed assert halts with
 * the expression as message, abort with "AbortHandler".
 *
 * Host build: code that does not run in a MivoThread (the test runner, the
 * board models, library threads) keeps the C library's own functions, and
 * so do streams other than the standard ones.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Output hook of the printf engine: one byte to the thread's standard output. */
void _putchar(char character);

#ifdef __cplusplus
}
#endif
