/**
 * @file cli_args.h
 * Readers that take words and numbers off the front of a command's argument
 * text. "Trim" removes spaces, tabs, carriage returns and line feeds from
 * both ends of what is left.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"

/** Index of the first space, or the whole length when there is none. */
size_t args_get_first_word_length(MivoString* args);

/** Moves the first word into `word` and trims the rest; false (nothing
 *  changed) when the first word is empty. */
bool args_read_string_and_trim(MivoString* args, MivoString* word);

/** Reads the first word as a decimal signed 32-bit number; false (nothing
 *  changed) when it is empty, is not wholly a number, or does not fit. */
bool args_read_int_and_trim(MivoString* args, int* value);

/** Reads a double-quoted text (without its quotes) when `args` starts with a
 *  quote, otherwise the first word. An unterminated quote fails and changes
 *  nothing. */
bool args_read_probably_quoted_string_and_trim(MivoString* args, MivoString* word);
