/*
 * Turns raw terminal bytes into key events for the panel. Bytes kept from the previous call are
 * joined to the new ones and walked once: ordinary bytes are looked up singly, escape sequences
 * are measured and judged by their final byte. The only state between calls is the caller's
 * pending string, which holds an unfinished sequence. Hold and Toggle are merely reported; timing
 * and releasing a button is left to whoever receives the event.
 */
#include "board_keys.h"

namespace {

constexpr char kEscape = 0x1b;

// The case of the letter picks the action: 'b' toggles Back and 'B' holds it. The event is left
// alone when nothing matches.
bool letter_event(char c, BoardKeyEvent& event) {
    struct Letter {
        char small, capital;
        BoardKeyButton button;
    };
    static const Letter letters[] = {{'o', 'O', BoardKeyButton::Ok},
                                     {'b', 'B', BoardKeyButton::Back},
                                     {'s', 'S', BoardKeyButton::Start}};
    for(const Letter& letter : letters) {
        if(c == letter.small) {
            event = {BoardKeyAction::Toggle, letter.button, 0};
            return true;
        }
        if(c == letter.capital) {
            event = {BoardKeyAction::Hold, letter.button, 0};
            return true;
        }
    }
    return false;
}

// Ok is only a filler in events that concern no button. It equals the field's default, so such
// events compare equal to ones built without naming a button.
bool plain_event(char c, BoardKeyEvent& event) {
    switch(c) {
        // Enter arrives as either byte, depending on the terminal's input settings; a pasted CR LF
        // pair gives two presses.
        case '\r':
        case '\n':
            event = {BoardKeyAction::Press, BoardKeyButton::Ok, 0};
            return true;
        case 0x7f:
        case 0x08:
            event = {BoardKeyAction::Press, BoardKeyButton::Back, 0};
            return true;
        case ' ':
            event = {BoardKeyAction::Press, BoardKeyButton::Start, 0};
            return true;
        case '+':
            event = {BoardKeyAction::Encoder, BoardKeyButton::Ok, 1};
            return true;
        case '-':
            event = {BoardKeyAction::Encoder, BoardKeyButton::Ok, -1};
            return true;
        case 'q':
        case 'Q':
        // A raw terminal delivers these as bytes instead of a signal or an end of input.
        case 0x03: // Ctrl+C
        case 0x04: // Ctrl+D
            event = {BoardKeyAction::Quit, BoardKeyButton::Ok, 0};
            return true;
        case 0x0c: // Ctrl+L
            event = {BoardKeyAction::Redraw, BoardKeyButton::Ok, 0};
            return true;
        default:
            break;
    }
    // '1' gives position 0 and '5' gives position 4.
    if(c >= '1' && c <= '5') {
        event = {BoardKeyAction::Switch, BoardKeyButton::Ok, c - '1'};
        return true;
    }
    return letter_event(c, event);
}

// The final byte of an arrow key: up and right turn the encoder clockwise.
bool arrow_event(char final, BoardKeyEvent& event) {
    if(final == 'A' || final == 'C') {
        event = {BoardKeyAction::Encoder, BoardKeyButton::Ok, 1};
        return true;
    }
    if(final == 'B' || final == 'D') {
        event = {BoardKeyAction::Encoder, BoardKeyButton::Ok, -1};
        return true;
    }
    return false;
}

} // namespace

// A sequence may be split anywhere: ESC [ in one call and A in the next give a single clockwise
// step.
std::vector<BoardKeyEvent> board_keys_decode(std::string& pending, const char* data, size_t size) {
    std::vector<BoardKeyEvent> events;
    std::string bytes = pending;
    bytes.append(data, size);
    pending.clear();
    size_t i = 0;
    while(i < bytes.size()) {
        const char c = bytes[i];
        // The action has no default, so Redraw fills the field; the event is pushed only after a
        // decoder has overwritten it.
        BoardKeyEvent event{BoardKeyAction::Redraw};
        if(c != kEscape) {
            if(plain_event(c, event))
                events.push_back(event);
            i++;
            continue;
        }
        // A lone Escape cannot yet be told from the start of a sequence, so it waits for the next
        // byte.
        if(i + 1 >= bytes.size()) {
            pending = bytes.substr(i);
            break;
        }
        const char kind = bytes[i + 1];
        if(kind == 'O') {
            // SS3 arrows (application cursor mode).
            if(i + 2 >= bytes.size()) {
                pending = bytes.substr(i);
                break;
            }
            if(arrow_event(bytes[i + 2], event))
                events.push_back(event);
            i += 3;
            continue;
        }
        if(kind != '[') {
            // Alt with a key, or a lone Escape: nothing of ours.
            i += 2;
            continue;
        }
        // CSI: parameters and intermediates up to a final byte 0x40..0x7e
        // (shifted arrows come as "ESC [ 1 ; 2 A").
        size_t end = i + 2;
        // A byte of 0x80 or above never counts as final, whether char is signed (below 0x40) or
        // unsigned (above 0x7e).
        while(end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e))
            end++;
        if(end >= bytes.size()) {
            pending = bytes.substr(i);
            break;
        }
        // Parameters are ignored, so a shifted arrow counts as a plain one. A sequence with
        // another final byte, such as ESC [ 3 ~, is consumed whole without an event.
        if(arrow_event(bytes[end], event))
            events.push_back(event);
        i = end + 1;
    }
    // A sequence that never ends is not kept for ever.
    if(pending.size() > 16)
        pending.clear();
    return events;
}

const char* board_keys_button_name(BoardKeyButton button) {
    switch(button) {
        case BoardKeyButton::Ok:
            return "ok";
        case BoardKeyButton::Back:
            return "back";
        case BoardKeyButton::Start:
            return "start";
    }
    return "ok";
}

// A null pointer ends the list. The array is static, so the caller must not free it.
const char* const* board_keys_help(void) {
    static const char* const lines[] = {
        "Enter OK   Backspace Back   Space Start   arrows or +/- encoder   1-5 mode switch",
        "O B S hold OK/Back/Start for a second   o b s hold until pressed again   q quit",
        nullptr,
    };
    return lines;
}
