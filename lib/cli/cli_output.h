/**
 * @file cli_output.h
 * Writing to the calling thread's standard output (the shell's pipe while a
 * shell or command runs). Internal to the command line.
 */
#pragma once

#include <stddef.h>

#include <string_view>

/** Formats and writes to the calling thread's standard output. */
__attribute__((format(printf, 1, 2))) void cli_output_printf(const char* format, ...);

/** Writes bytes as they are. */
void cli_output_write(std::string_view text);

/** Hands what is buffered (an unfinished line, such as a prompt) to the
 *  output now. */
void cli_output_flush(void);
