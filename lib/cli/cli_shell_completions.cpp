/*
 * Completes command names on the line being edited and shows the candidates as a three-column menu
 * below it. Tab takes the text up to the cursor, gathers matching names from both registries, then
 * either fills in a lone match or opens the menu. While the menu is up, Enter, Esc, Tab and the
 * arrows act on it; while it is closed, these keys except Tab are passed on. The text and cursor
 * belong to the line editor and are read and changed through its functions. Menu drawing starts
 * with the terminal cursor on the input line and must return it there.
 */
#include "cli/cli_output.h"
#include "cli_shell_i.h"

#include "core/check.h"

#include <algorithm>
#include <string_view>

struct CliShellCompletions {
    CliRegistry* registries[2];
    CliShell* shell;
    CliShellLine* line;
    CliStringList variants;
    // Index into variants. It is reset to 0 whenever the list is rebuilt, so it is a valid index
    // unless the list is empty.
    size_t selected;
    // Decides whether keys drive the menu or are passed on; it stays false when a lone match is
    // inserted directly.
    bool is_displaying;
};

typedef enum {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
} CliShellCompletionSegmentType;

typedef struct {
    CliShellCompletionSegmentType type;
    // Byte offset into the shown text. A command segment ends at the cursor, even in the middle of
    // a word.
    size_t start;
    size_t length;
} CliShellCompletionSegment;

namespace {

constexpr size_t kColumns = CLI_SHELL_MENU_COLUMNS;
constexpr size_t kWidth = CLI_SHELL_MENU_COLUMN_WIDTH;

CliShellCompletions* as_completions(void* component) {
    return static_cast<CliShellCompletions*>(component);
}

size_t prompt_length(CliShellCompletions* completions) {
    return cli_shell_line_prompt_length(completions->line);
}

// What the cursor is in: the command name (only leading blanks before it)
// or the arguments, which have no completions.
CliShellCompletionSegment segment_of(CliShellCompletions* completions) {
    const std::string_view text = std::string_view(cli_shell_line_get_shown(completions->line))
                                      .substr(0, cli_shell_line_get_position(completions->line));
    // Leading blanks are skipped: "  he" with the cursor at 4 gives start 2 and length 2. If there
    // are only blanks, start becomes the cursor position, and the empty command segment matches
    // every name.
    size_t start = text.find_first_not_of(' ');
    if(start == std::string_view::npos)
        start = text.size();
    // A blank between the name and the cursor means the name is finished. Text after the cursor
    // was cut off above and does not count.
    if(text.find(' ', start) != std::string_view::npos)
        return {CliShellCompletionSegmentTypeArguments, start, 0};
    return {CliShellCompletionSegmentTypeCommand, start, text.size() - start};
}

void collect_variants(CliShellCompletions* completions) {
    completions->variants.clear();
    completions->selected = 0;
    const CliShellCompletionSegment segment = segment_of(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand)
        return;
    const CliString prefix =
        cli_shell_line_get_shown(completions->line).substr(segment.start, segment.length);
    for(CliRegistry* registry : completions->registries) {
        // The command map is walked under the registry's lock. Names are copied into variants, so
        // the open menu needs no lock.
        cli_registry_lock(registry);
        for(const auto& [name, command] : *cli_registry_get_commands(registry)) {
            (void)command;
            if(name.compare(0, prefix.size(), prefix) == 0)
                completions->variants.push_back(name);
        }
        cli_registry_unlock(registry);
    }
}

// Variants fill the menu row by row, so the first count % kColumns columns hold one row more: 7
// variants give columns of 3, 2 and 2 rows.
size_t rows_of_column(size_t count, size_t column) {
    return count / kColumns + (column < count % kColumns ? 1 : 0);
}

// Puts the selected variant in place of the segment; the menu stays.
void select_without_closing(CliShellCompletions* completions) {
    if(completions->variants.empty())
        return;
    CliShellLine* line = completions->line;
    const CliShellCompletionSegment segment = segment_of(completions);
    if(segment.type != CliShellCompletionSegmentTypeCommand)
        return;
    const CliString& variant = completions->variants[completions->selected];
    CliString& text = cli_shell_line_get_shown(line);
    // Text after the cursor is kept: "hex" with the cursor at 2 becomes "helpx" when "help" is
    // chosen.
    text.replace(segment.start, segment.length, variant);

    // The text must be replaced first, because setting the position clamps it to the current text
    // length. The cursor lands right after the variant: position 2, a variant of 4 and a segment
    // of 2 give 2 + 4 - 2 = 4.
    const size_t position = cli_shell_line_get_position(line);
    const size_t moved = position + variant.size();
    cli_shell_line_set_position(line, moved < segment.length ? 0 : moved - segment.length);
    cli_output_printf("\033[%zuG%s\033[0K", prompt_length(completions) + 1, text.c_str());
    // The whole line was printed; bring the cursor back when text follows it.
    if(cli_shell_line_get_position(line) != text.size())
        cli_output_printf("\033[%zuG",
                          prompt_length(completions) + cli_shell_line_get_position(line) + 1);
}

void close_menu(CliShellCompletions* completions) {
    CliShellLine* line = completions->line;
    // Erases from just past the last character to the end of the screen, which removes the menu
    // but keeps the text, then returns to the editing column.
    cli_output_printf("\033[%zuG\033[0J\033[%zuG",
                      prompt_length(completions) + cli_shell_line_get_shown(line).size() + 1,
                      prompt_length(completions) + cli_shell_line_get_position(line) + 1);
    completions->is_displaying = false;
}

void open_menu(CliShellCompletions* completions) {
    // Completing a browsed entry edits it, like any other key would.
    cli_shell_line_edit_shown_entry(completions->line);
    collect_variants(completions);
    // A lone match is filled in without a menu. No match at all still opens one, holding only a
    // notice, which the next Enter or Esc closes.
    if(completions->variants.size() == 1) {
        select_without_closing(completions);
        return;
    }
    cli_shell_completions_draw(completions);
}

// The padding of 30 must equal kWidth: move_selection computes cell columns from kWidth and relies
// on a repaint covering the whole cell, highlight included.
void print_variant(const CliString& name, bool selected) {
    if(selected)
        cli_output_printf("\033[7m%-30s\033[0m", name.c_str());
    else
        cli_output_printf("%-30s", name.c_str());
}

void move_selection(CliShellCompletions* completions, CliKey key) {
    const size_t count = completions->variants.size();
    if(count == 0)
        return;
    // With fewer variants than kColumns only that many columns exist, so sideways wrapping has to
    // stop there: 2 variants use columns 0 and 1.
    const size_t columns = std::min(count, kColumns);
    const size_t old_index = completions->selected;
    const size_t column = old_index % kColumns;
    const size_t row = old_index / kColumns;
    long index = static_cast<long>(old_index);

    switch(key) {
        case CliKeyLeft:
            index--;
            break;
        case CliKeyRight:
            index++;
            break;
        case CliKeyUp:
            if(row > 0) {
                index -= kColumns;
            } else {
                // Up from the top row goes to the bottom of the column to the left, wrapping
                // around. With 7 variants, index 0 goes to column 2, which has 2 rows: (2 - 1) * 3
                // + 2 = 5.
                const size_t previous = column == 0 ? columns - 1 : column - 1;
                index =
                    static_cast<long>((rows_of_column(count, previous) - 1) * kColumns + previous);
            }
            break;
        case CliKeyDown:
            if(row + 1 < rows_of_column(count, column)) {
                index += kColumns;
            } else {
                // Down from a column's last row goes to the top of the next column, whose index
                // equals its column number. With 7 variants, index 6 goes to 1.
                const size_t next = column + 1 >= columns ? 0 : column + 1;
                index = static_cast<long>(next);
            }
            break;
        default:
            return;
    }
    // Right from the last variant wraps to the first, and Left from the first wraps to the last.
    // The index is signed so that -1 can be seen here.
    if(index >= static_cast<long>(count))
        index = 0;
    if(index < 0)
        index = static_cast<long>(count) - 1;
    const size_t new_index = static_cast<size_t>(index);
    if(new_index == old_index)
        return;
    completions->selected = new_index;

    const size_t old_row = old_index / kColumns;
    const size_t new_row = new_index / kColumns;
    // Only two cells are repainted, the old one plain and the new one highlighted. Both are
    // reached from the menu's first row, one line below the input line.
    cli_output_write("\n\r");
    // Terminals take a movement count of 0 as 1, so a move of zero rows has to be left out.
    if(old_row != 0)
        cli_output_printf("\033[%zuB", old_row);
    cli_output_printf("\033[%zuG", kWidth * (old_index % kColumns) + 1);
    print_variant(completions->variants[old_index], false);
    if(old_row != 0)
        cli_output_printf("\033[%zuA", old_row);
    cli_output_write("\033[1G");
    if(new_row != 0)
        cli_output_printf("\033[%zuB", new_row);
    cli_output_printf("\033[%zuG", kWidth * (new_index % kColumns) + 1);
    print_variant(completions->variants[new_index], true);
    cli_output_printf("\033[%zuA", new_row + 1);
    cli_output_printf("\033[%zuG", prompt_length(completions) +
                                       cli_shell_line_get_shown(completions->line).size() + 1);
}

// With the menu open, Enter accepts the selection and is consumed, so running the command takes a
// second Enter.
bool action_cr(CliKeyCombo, void* component) {
    CliShellCompletions* completions = as_completions(component);
    if(!completions->is_displaying)
        return false;
    select_without_closing(completions);
    close_menu(completions);
    return true;
}

bool action_move(CliKeyCombo combo, void* component) {
    CliShellCompletions* completions = as_completions(component);
    if(!completions->is_displaying)
        return false;
    move_selection(completions, combo.key);
    return true;
}

bool action_tab(CliKeyCombo, void* component) {
    CliShellCompletions* completions = as_completions(component);
    if(completions->is_displaying)
        move_selection(completions, CliKeyRight);
    else
        open_menu(completions);
    return true;
}

bool action_esc(CliKeyCombo, void* component) {
    CliShellCompletions* completions = as_completions(component);
    if(!completions->is_displaying)
        return false;
    close_menu(completions);
    return true;
}

// Any other key closes the menu and goes on to the line editor.
bool action_fallback(CliKeyCombo, void* component) {
    CliShellCompletions* completions = as_completions(component);
    if(completions->is_displaying)
        close_menu(completions);
    return false;
}

constexpr CliKeyCombo plain(CliKey key) {
    return {CliModKeyNo, key};
}

const CliShellKeyComboRecord completion_records[] = {
    {plain(CliKeyCR), action_cr},      {plain(CliKeyUp), action_move},
    {plain(CliKeyDown), action_move},  {plain(CliKeyLeft), action_move},
    {plain(CliKeyRight), action_move}, {plain(CliKeyTab), action_tab},
    {plain(CliKeyEsc), action_esc},
};

} // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    action_fallback,
    MIVO_COUNT_OF(completion_records),
    completion_records,
};

// The registry pointers are copied, so both entries of shell->registries must be set before this
// call. The line is borrowed, and cli_shell_completions_free does not free it.
CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line) {
    mivo_check(shell);
    mivo_check(line);
    CliShellCompletions* completions = mivo_new<CliShellCompletions>();
    completions->registries[0] = shell->registries[0];
    completions->registries[1] = shell->registries[1];
    completions->shell = shell;
    completions->line = line;
    return completions;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    mivo_check(completions);
    mivo_delete(completions);
}

bool cli_shell_completions_is_displaying(CliShellCompletions* completions) {
    return completions->is_displaying;
}

void cli_shell_completions_draw(CliShellCompletions* completions) {
    const size_t count = completions->variants.size();
    cli_output_write("\n\r");
    for(size_t i = 0; i < count; i++) {
        print_variant(completions->variants[i], i == completions->selected);
        // A full last row also ends with a line break, which the upward move below counts: 3
        // variants and 4 variants both need 3 / 3 + 1 = 4 / 3 + 1 = 2 lines up.
        if((i + 1) % kColumns == 0)
            cli_output_write("\r\n");
    }
    if(count == 0)
        cli_output_write("\033[31mno completions\033[0m");
    cli_output_printf("\033[0J\033[%zuA\033[%zuG", count / kColumns + 1,
                      prompt_length(completions) + cli_shell_line_get_position(completions->line) +
                          1);
    completions->is_displaying = true;
}
