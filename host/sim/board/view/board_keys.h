/** @file board_keys.h Terminal keys of the front panel as the device's keys. A
 *  terminal reports no release, so a key is either a short press, held for a
 *  second (its capital letter) or held until pressed again (its small letter). */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class BoardKeyAction {
    Press,   ///< press and release at once
    Hold,    ///< press, release after a second
    Toggle,  ///< press, or release when held
    Encoder, ///< `value` detents (positive: clockwise)
    Switch,  ///< mode switch to position `value` (0..4)
    Redraw,
    Quit,
};

enum class BoardKeyButton { Ok, Back, Start };

struct BoardKeyEvent {
    BoardKeyAction action;
    BoardKeyButton button = BoardKeyButton::Ok;
    int value = 0;
    bool operator==(const BoardKeyEvent& other) const {
        return action == other.action && button == other.button && value == other.value;
    }
};

/** Decodes bytes typed on a raw terminal. An escape sequence cut at the end of
 *  `data` waits in `pending` for the next call; unknown keys give nothing. */
std::vector<BoardKeyEvent> board_keys_decode(std::string& pending, const char* data, size_t size);

/** The co-processor's name of a button ("ok", "back", "start"). */
const char* board_keys_button_name(BoardKeyButton button);

/** The keys, one line each, for the panel's screen. */
const char* const* board_keys_help(void);
