/*
 * Edits one command line in memory and mirrors each change on the terminal with escape sequences,
 * then runs the line on Enter. Entry 0 of the history is the line being typed, and older lines
 * follow, most recent first. Browsing only changes which entry is shown; the first edit of an
 * older entry copies it to entry 0, so the stored one stays intact. The buffer, the cursor index
 * and the terminal column must change together, since most actions repaint only part of the line.
 * Enter commits the line to history before running it, so the command starts with an empty edit
 * line.
 */
#include "cli/cli_output.h"
#include "cli_shell_i.h"

#include "core/check.h"
#include "core/mivo_string.h"

#include <string_view>

struct CliShellLine {
    // Must stay below history.size(), because shown() indexes with it unchecked.
    size_t history_position; /**< entry on screen; 0 is the one being edited */
    size_t line_position;    /**< cursor within the shown entry */
    CliStringList history;   /**< never empty */
    CliShell* shell;
    bool about_to_exit;
    // Sticks until Enter or Ctrl+C; deleting characters does not clear it.
    bool refused; /**< a character was refused since the line began */
};

typedef enum {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
} CliCharClass;

typedef enum {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
} CliSkipDirection;

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

CliCharClass char_class(char c) {
    if((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')
        return CliCharClassWord;
    if(c == ' ')
        return CliCharClassSpace;
    return CliCharClassOther;
}

CliShellLine* as_line(void* component) {
    return static_cast<CliShellLine*>(component);
}

CliString& shown(CliShellLine* line) {
    return line->history[line->history_position];
}

// Terminal columns count from 1, hence the + 1: with the 3-character prompt ">: " and position 2,
// the cursor is in column 6.
size_t column_of_cursor(CliShellLine* line) {
    return cli_shell_line_prompt_length(line) + line->line_position + 1;
}

// Position after skipping the run of one character class next to the cursor.
size_t skip_run(CliShellLine* line, CliSkipDirection direction) {
    const CliString& text = shown(line);
    size_t position = line->line_position;
    // Looks at the character before the cursor when going left and at the one under it when going
    // right. A run of blanks is a stop of its own: from 0 in "foo  bar", moving right stops at 3,
    // 5 and 8.
    if(direction == CliSkipDirectionLeft) {
        if(position == 0)
            return 0;
        const CliCharClass run = char_class(text[position - 1]);
        position--;
        while(position > 0 && char_class(text[position - 1]) == run)
            position--;
    } else {
        if(position >= text.size())
            return text.size();
        const CliCharClass run = char_class(text[position]);
        position++;
        while(position < text.size() && char_class(text[position]) == run)
            position++;
    }
    return position;
}

// Ctrl+C: drop the line, start afresh.
bool action_etx(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Entry 0 is cleared even when an older entry is on screen; that older entry stays in history.
    line->history[0].clear();
    line->line_position = 0;
    line->history_position = 0;
    line->refused = false;
    cli_output_write("^C");
    cli_shell_line_print_prompt(line);
    return true;
}

// Ctrl+D: leave the shell.
bool action_eot(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Set before the command runs. Exit goes through the same call as a typed command, whatever
    // the line holds, and the line is neither run nor added to history.
    line->about_to_exit = true;
    cli_output_write("^D");
    MivoString* command = mivo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    mivo_string_free(command);
    return true;
}

void trim_in_place(CliString& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    // Text of nothing but blanks has no first character to keep, and npos must not reach substr.
    if(first == CliString::npos) {
        text.clear();
        return;
    }
    const size_t last = text.find_last_not_of(kBlanks);
    text = text.substr(first, last - first + 1);
}

// Enter: commit the shown line to history, then run it.
bool action_cr(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    CliStringList& history = line->history;

    // Checked before anything else, so a refused line is neither run nor stored. Clearing the flag
    // lets the next line start clean.
    if(line->refused) {
        // Without what was refused it would be another command.
        line->refused = false;
        line->history_position = 0;
        line->history[0].clear();
        line->line_position = 0;
        cli_output_printf("\r\n%s", cli_shell_line_refused_text);
        cli_shell_line_print_prompt(line);
        return true;
    }

    trim_in_place(shown(line));
    if(shown(line).empty()) {
        // Nothing to run. Start the next line empty: what stays on screen is
        // a fresh prompt, so the buffer must not keep the blanks.
        history[0].clear();
        line->history_position = 0;
        line->line_position = 0;
        cli_shell_line_print_prompt(line);
        return true;
    }

    // A copy is needed because the entry is moved and the vector reshuffled before the command
    // runs.
    const CliString command = shown(line);

    // A typed line that matches an older entry is treated as if that entry had been browsed to, so
    // history keeps one copy of each line.
    if(line->history_position == 0) {
        for(size_t i = 1; i < history.size(); i++) {
            if(history[i] == command) {
                line->history_position = i;
                break;
            }
        }
    }
    if(line->history_position > 0) {
        // The older entry moves to the front and its old slot is removed: {"ls", "help", "ls"}
        // becomes {"ls", "help"}, then {"", "ls", "help"} after the insert below. When an entry
        // was browsed to, this overwrites the unfinished text in entry 0.
        history[0] = std::move(history[line->history_position]);
        history.erase(history.begin() + static_cast<std::ptrdiff_t>(line->history_position));
    }
    // The size limit includes the line being edited, so 9 earlier lines are kept. Making room
    // before the insert keeps the size at 10 or less; a repeated line has already freed a slot and
    // drops nothing.
    if(history.size() == CLI_SHELL_HISTORY_SIZE)
        history.pop_back();
    history.insert(history.begin(), CliString());
    // The editor is back in its empty state before the command runs, so a redraw or a look at the
    // history meanwhile finds a consistent line, with the running command at entry 1.
    line->history_position = 0;
    line->line_position = 0;

    cli_output_write("\r\n");
    MivoString* text = mivo_string_alloc_set_str(command.c_str());
    cli_shell_execute_command(line->shell, text);
    mivo_string_free(text);

    // The flag may be set while the command runs, so it is read only afterwards; a shell that is
    // ending prints no further prompt.
    if(!line->about_to_exit)
        cli_shell_line_print_prompt(line);
    return true;
}

// Puts the cursor at the end of the entry and erases what a longer previous entry left on screen.
// An unchanged index, as at either end of the history, leaves the cursor where it is.
void show_entry(CliShellLine* line, size_t index) {
    if(index == line->history_position)
        return;
    line->history_position = index;
    line->line_position = shown(line).size();
    const CliString prompt = cli_shell_line_format_prompt(line);
    cli_output_printf("\033[1G%s%s\033[0K", prompt.c_str(), shown(line).c_str());
}

bool action_up(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Cannot wrap below zero, since history always holds at least entry 0. Typed text stays there
    // while browsing, so Down can return to it.
    const size_t oldest = line->history.size() - 1;
    show_entry(line, line->history_position < oldest ? line->history_position + 1 : oldest);
    return true;
}

bool action_down(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    show_entry(line, line->history_position > 0 ? line->history_position - 1 : 0);
    return true;
}

bool action_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position > 0) {
        line->line_position--;
        cli_output_write("\033[1D");
    }
    return true;
}

bool action_right(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    if(line->line_position < shown(line).size()) {
        line->line_position++;
        cli_output_write("\033[1C");
    }
    return true;
}

bool action_home(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->line_position = 0;
    cli_output_printf("\033[%zuG", cli_shell_line_prompt_length(line) + 1);
    return true;
}

bool action_end(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->line_position = shown(line).size();
    cli_output_printf("\033[%zuG", cli_shell_line_prompt_length(line) + shown(line).size() + 1);
    return true;
}

bool action_backspace(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    // Switching to entry 0 keeps the cursor index valid, since the copied text is identical.
    cli_shell_line_edit_shown_entry(line);
    if(line->line_position == 0) {
        cli_output_write("\a");
        return true;
    }
    CliString& text = shown(line);
    text.erase(line->line_position - 1, 1);
    line->line_position--;
    // The terminal does not close the gap by itself, so the tail is printed one column to the left
    // and the leftover last character erased. In "abcd" with the cursor at 3, "c" goes, "d" is
    // printed again and the cursor steps back 1.
    const std::string_view rest = std::string_view(text).substr(line->line_position);
    cli_output_write("\033[1D");
    cli_output_write(rest);
    cli_output_write("\033[0K");
    // With no tail the move is skipped, because terminals take a count of 0 as 1.
    if(!rest.empty())
        cli_output_printf("\033[%zuD", rest.size());
    return true;
}

bool action_form_feed(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    const CliString prompt = cli_shell_line_format_prompt(line);
    // Clears the screen and the scrollback, then draws the line in the top row with the cursor at
    // its old place in the text.
    cli_output_printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", prompt.c_str(), shown(line).c_str(),
                      column_of_cursor(line));
    return true;
}

bool action_word_left(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->line_position = skip_run(line, CliSkipDirectionLeft);
    cli_output_printf("\033[%zuG", column_of_cursor(line));
    return true;
}

bool action_word_right(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    line->line_position = skip_run(line, CliSkipDirectionRight);
    cli_output_printf("\033[%zuG", column_of_cursor(line));
    return true;
}

// Ctrl+W: delete the run before the cursor.
bool action_etb(CliKeyCombo, void* component) {
    CliShellLine* line = as_line(component);
    cli_shell_line_edit_shown_entry(line);
    // Deletes one run at a time: "foo bar" becomes "foo ", and a second press removes the blank.
    // At position 0 the run is empty and the text stays as it is.
    const size_t start = skip_run(line, CliSkipDirectionLeft);
    CliString& text = shown(line);
    text.erase(start, line->line_position - start);
    line->line_position = start;
    const size_t column = column_of_cursor(line);
    cli_output_printf("\033[%zuG", column);
    cli_output_write(std::string_view(text).substr(start));
    cli_output_printf("\033[0K\033[%zuG", column);
    return true;
}

// Any other key: printable characters are typed in, the rest refused.
bool action_insert(CliKeyCombo combo, void* component) {
    CliShellLine* line = as_line(component);
    // Returning false leaves the key unconsumed and both the line and the screen untouched.
    if(combo.modifiers != CliModKeyNo || combo.key < CliKeySpace || combo.key >= CliKeyDEL)
        return false;
    const char c = static_cast<char>(combo.key);
    cli_shell_line_edit_shown_entry(line);
    CliString& text = shown(line);
    if(line->line_position == text.size()) {
        text.push_back(c);
        cli_output_write(std::string_view(&c, 1));
    } else {
        text.insert(line->line_position, 1, c);
        // Insert mode is on for this one character, so the terminal shifts the tail right by
        // itself and nothing needs reprinting. It must be switched off again, as other output
        // relies on overwriting.
        cli_output_printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    return true;
}

constexpr CliKeyCombo plain(CliKey key) {
    return {CliModKeyNo, key};
}

const CliShellKeyComboRecord line_records[] = {
    {plain(CliKeyETX), action_etx},
    {plain(CliKeyEOT), action_eot},
    {plain(CliKeyCR), action_cr},
    {plain(CliKeyUp), action_up},
    {plain(CliKeyDown), action_down},
    {plain(CliKeyLeft), action_left},
    {plain(CliKeyRight), action_right},
    {plain(CliKeyHome), action_home},
    {plain(CliKeyEnd), action_end},
    {plain(CliKeyBackspace), action_backspace},
    {plain(CliKeyDEL), action_backspace},
    {plain(CliKeyFF), action_form_feed},
    {{CliModKeyCtrl, CliKeyLeft}, action_word_left},
    {{CliModKeyCtrl, CliKeyRight}, action_word_right},
    {plain(CliKeyETB), action_etb},
};

} // namespace

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    action_insert,
    MIVO_COUNT_OF(line_records),
    line_records,
};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    mivo_check(shell);
    CliShellLine* line = mivo_new<CliShellLine>();
    // Creates entry 0, without which shown() would index an empty vector.
    line->history.emplace_back();
    line->shell = shell;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    mivo_check(line);
    mivo_delete(line);
}

CliString cli_shell_line_format_prompt(CliShellLine* line) {
    const CliShell* shell = line->shell;
    char buffer[CLI_SHELL_PROMPT_MAX + 1];
    // snprintf cuts the result to 31 characters including ">: ", so a prompt of up to 28
    // characters fits whole and a longer one loses part of that ending. Without a prompt the
    // result is ">: ".
    snprintf(buffer, sizeof(buffer), "%s>: ", shell->prompt ? shell->prompt->c_str() : "");
    return buffer;
}

// Measured on the formatted, possibly cut text, so column arithmetic agrees with what was printed.
size_t cli_shell_line_prompt_length(CliShellLine* line) {
    return cli_shell_line_format_prompt(line).size();
}

void cli_shell_line_print_prompt(CliShellLine* line) {
    const CliString prompt = cli_shell_line_format_prompt(line);
    cli_output_printf("\r\n%s", prompt.c_str());
}

CliString& cli_shell_line_get_shown(CliShellLine* line) {
    return shown(line);
}

size_t cli_shell_line_get_position(CliShellLine* line) {
    return line->line_position;
}

void cli_shell_line_set_position(CliShellLine* line, size_t position) {
    // Clamped to the shown entry, so text has to be changed before the position is set.
    line->line_position = position > shown(line).size() ? shown(line).size() : position;
}

void cli_shell_line_edit_shown_entry(CliShellLine* line) {
    if(line->history_position == 0)
        return;
    // Overwrites whatever was being typed in entry 0. The cursor index is left alone, as it fits
    // the same text.
    line->history[0] = shown(line);
    line->history_position = 0;
}

void cli_shell_line_redraw(CliShellLine* line) {
    const CliString prompt = cli_shell_line_format_prompt(line);
    cli_output_printf("\033[1G%s%s\033[0K\033[%zuG", prompt.c_str(), shown(line).c_str(),
                      column_of_cursor(line));
}

const char* const cli_shell_line_refused_text =
    "Line refused: it held characters the shell does not take";

void cli_shell_line_refuse(CliShellLine* line) {
    mivo_check(line);
    // Typing can go on after this; the flag takes effect at Enter, which drops the whole line.
    line->refused = true;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    line->about_to_exit = true;
}

// The reference is to the live list, which changes with each edit and each Enter.
const CliStringList& cli_shell_line_get_history(CliShellLine* line) {
    return line->history;
}
