// The panel polls the frame models 20 times a second through the control
// socket and writes only the cells that changed, so it stays cheap over SSH.
#include "board_panel.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "board_io.h"
#include "board_keys.h"
#include "board_view.h"

namespace {

using Clock = std::chrono::steady_clock;

// At least this long passes between the starts of two frames, which gives at most 20 a second; a
// frame that takes longer delays the next one.
constexpr auto kFramePeriod = std::chrono::milliseconds(50);
// The status lines cost nine requests each time, so they are asked for on about every fifth frame
// only.
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);
constexpr auto kHoldTime = std::chrono::seconds(1);
// A press long enough for the input service to see it, short of a Long.
constexpr auto kPressTime = std::chrono::milliseconds(60);
// Limits the automatic choice in plan() only; --scale may ask for up to 8.
constexpr unsigned kMaxFrontScale = 4;

// The terminal as found, put back on every way out (signals included).
struct termios saved_terminal;
// Set once saved_terminal holds valid settings, and read by the signal handler too, hence the
// type.
volatile sig_atomic_t terminal_saved = 0;
// Set by the SIGWINCH handler and cleared by the main loop, which does the real work of a resize.
volatile sig_atomic_t resized = 0;
// Resets the colours, shows the cursor and goes back from the alternate screen to the normal one,
// in that order.
const char kLeaveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Called from normal code and from signal handlers, so it keeps to write() and tcsetattr(), which
// are allowed in a handler. A second call does nothing because the flag is cleared.
void restore_terminal() {
    if(!terminal_saved)
        return;
    (void)!::write(STDOUT_FILENO, kLeaveScreen, sizeof(kLeaveScreen) - 1);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_saved = 0;
}

// After the terminal is restored the signal is raised again with its default action, so the
// process still ends by that signal and its parent sees so. The signal is blocked while its
// handler runs, so the raised one takes effect when the handler returns.
void on_leaving_signal(int signal) {
    restore_terminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Only notes the change. The signal also makes a waiting poll() return with EINTR, so the loop
// comes round to the new layout without waiting for the next frame.
void on_resize(int) {
    resized = 1;
}

class PanelTerminal {
  public:
    // Saves the settings, installs the handlers, then switches to raw mode and the alternate
    // screen. False means that the terminal could not be read or set, and the panel must not run.
    bool enter() {
        if(::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return false;
        struct sigaction action {};
        action.sa_handler = on_leaving_signal;
        // Raw mode stops the terminal from turning Ctrl+C into SIGINT, so these signals come from
        // elsewhere or from a crash. The crash signals are included because a terminal left raw
        // and on the alternate screen would be hard to use.
        for(int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
            ::sigaction(signal, &action, nullptr);
        struct sigaction winch {};
        winch.sa_handler = on_resize;
        ::sigaction(SIGWINCH, &winch, nullptr);
        // Must follow tcgetattr(), or a signal would restore settings that were never read, and
        // precede raw mode, or a signal just after the switch would leave the terminal raw.
        terminal_saved = 1;
        struct termios raw = saved_terminal;
        ::cfmakeraw(&raw);
        if(::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
            restore_terminal();
            return false;
        }
        // Alternate screen, cursor hidden, cleared.
        const char enter_screen[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
        (void)!::write(STDOUT_FILENO, enter_screen, sizeof(enter_screen) - 1);
        return true;
    }
    ~PanelTerminal() {
        restore_terminal();
    }
};

// Where each part of the screen goes, worked out by plan() for one terminal size. A text cell
// shows two pixels, one above the other, so a picture takes half its scaled height in rows,
// rounded up.
struct Layout {
    unsigned front_scale = 1;
    // The OLED is scaled by oled_up / oled_down: 2 and 1 double it, 1 and 2 halve it.
    unsigned oled_up = 1, oled_down = 1;
    unsigned front_row = 1; // 0-based screen rows
    unsigned oled_title_row = 0;
    unsigned oled_row = 0;
    unsigned status_row = 0;
    unsigned keys_row = 0;
    unsigned message_row = 0;
    unsigned screen_rows = 24; // what lies below is not drawn
};

struct Settings {
    unsigned front_scale = 0; // 0: fit the terminal
    // Set together by --oled-scale. Zero in oled_up leaves the size to plan().
    unsigned oled_up = 0, oled_down = 0;
    bool truecolour = true;
};

// Sizes given by the user are kept even if they do not fit. Otherwise the front display shrinks
// first, and the OLED is halved only if it is too wide or if scale 1 is still too high.
Layout plan(const Settings& settings, unsigned columns, unsigned rows) {
    Layout layout;
    // Title, front, gap, title, OLED, gap, two status lines, gap, two key
    // lines, message.
    const auto needed = [](unsigned front_scale, unsigned oled_up, unsigned oled_down) {
        // Must add up to message_row + 1 as computed at the end of this function. The + 1 before
        // each division by 2 rounds up: a picture 15 pixels high needs 8 rows.
        return 1 + (kBoardViewFrontHeight * front_scale + 1) / 2 + 2 +
               (kBoardViewOledHeight * oled_up / oled_down + 1) / 2 + 1 + 2 + 1 + 2 + 1;
    };
    if(settings.oled_up != 0) {
        layout.oled_up = settings.oled_up;
        layout.oled_down = settings.oled_down;
    } else if(columns < kBoardViewOledWidth) {
        layout.oled_down = 2;
    }
    if(settings.front_scale != 0) {
        layout.front_scale = settings.front_scale;
    } else {
        // Zero when the terminal is narrower than the front display; it is raised to 1 below.
        unsigned scale = columns / kBoardViewFrontWidth;
        if(scale > kMaxFrontScale)
            scale = kMaxFrontScale;
        while(scale > 1 && needed(scale, layout.oled_up, layout.oled_down) > rows)
            scale--;
        layout.front_scale = scale < 1 ? 1 : scale;
        // Reached only when both sizes are automatic. If the OLED was already halved for its
        // width, this changes nothing.
        if(settings.oled_up == 0 && needed(layout.front_scale, 1, 1) > rows)
            layout.oled_down = 2;
    }
    layout.front_row = 1;
    layout.oled_title_row =
        layout.front_row + (kBoardViewFrontHeight * layout.front_scale + 1) / 2 + 1;
    layout.oled_row = layout.oled_title_row + 1;
    layout.status_row =
        layout.oled_row + (kBoardViewOledHeight * layout.oled_up / layout.oled_down + 1) / 2 + 1;
    layout.keys_row = layout.status_row + 3;
    layout.message_row = layout.keys_row + 2;
    layout.screen_rows = rows;
    return layout;
}

// Appends the escape sequence for one colour: 38 selects the foreground and 48 the background,
// followed by 2 and the three components, or by 5 and an index into the 256-colour palette.
void put_colour(std::string& out, bool truecolour, bool foreground, BoardViewRgb c) {
    char text[32];
    if(truecolour) {
        std::snprintf(text, sizeof(text), "\x1b[%d;2;%u;%u;%um", foreground ? 38 : 48, c.r, c.g,
                      c.b);
    } else {
        std::snprintf(text, sizeof(text), "\x1b[%d;5;%um", foreground ? 38 : 48,
                      board_view_xterm256(c));
    }
    out += text;
}

// Takes rows and columns from 0, while the terminal counts from 1: row 1, column 0 becomes "2;1".
void move_to(std::string& out, unsigned row, unsigned column) {
    char text[32];
    std::snprintf(text, sizeof(text), "\x1b[%u;%uH", row + 1, column + 1);
    out += text;
}

// Writes the cells that differ from what the screen shows (all of them when
// `shown` is empty) and remembers them.
void draw_cells(std::string& out, const Settings& settings, const Layout& layout, unsigned row0,
                unsigned width, const std::vector<BoardViewCell>& cells,
                std::vector<BoardViewCell>& shown) {
    // Only the number of cells is compared, so whoever changes the layout must clear `shown`:
    // another shape with the same count would pass as unchanged.
    const bool all = shown.size() != cells.size();
    bool placed = false;
    unsigned last_row = 0, last_column = 0;
    for(size_t i = 0; i < cells.size(); i++) {
        if(!all && cells[i] == shown[i])
            continue;
        const unsigned row = static_cast<unsigned>(i / width);
        const unsigned column = static_cast<unsigned>(i % width);
        // Later cells lie on the same row or lower, so none of them can be visible. They are still
        // remembered as shown below, which holds because lay_out() clears that memory when the
        // terminal's size changes.
        if(row0 + row >= layout.screen_rows)
            break;
        // Writing a cell moves the cursor one column on, so a run of changed neighbours needs a
        // single move. A new row always gets its own, so nothing depends on how the terminal
        // wraps.
        if(!placed || row != last_row || column != last_column + 1)
            move_to(out, row0 + row, column);
        placed = true;
        last_row = row;
        last_column = column;
        // The half block paints the upper pixel in the foreground colour and leaves the lower one
        // in the background colour.
        put_colour(out, settings.truecolour, true, cells[i].top);
        put_colour(out, settings.truecolour, false, cells[i].bottom);
        out += "\xe2\x96\x80"; // upper half block
    }
    if(placed)
        out += "\x1b[0m";
    shown = cells;
}

void draw_line(std::string& out, const Layout& layout, unsigned row, const std::string& text) {
    // A terminal moves a row past its end to the last line, so such text would overwrite what is
    // there.
    if(row >= layout.screen_rows)
        return;
    move_to(out, row, 0);
    // Clears the line first, with default colours, so a shorter text leaves no rest of a longer
    // one.
    out += "\x1b[0m\x1b[2K";
    out += text;
}

// A control connection asked one line at a time.
struct Control {
    int fd = -1;
    // Bytes received after the newline of the last reply; the next ask() looks here before it
    // reads.
    std::string buffer;
    // Stays set once the connection has failed, so later calls return at once instead of blocking
    // or writing again.
    bool lost = false;

    // Sends one line and blocks until a whole reply line is there, returned without its newline. A
    // lost connection yields a text that starts with "error", so callers that test for "ok" need
    // no case of their own for it.
    std::string ask(const std::string& line) {
        if(lost)
            return "error the board went away";
        if(!board_io_send_line(fd, line)) {
            lost = true;
            return "error the board went away";
        }
        for(;;) {
            const size_t end = buffer.find('\n');
            if(end != std::string::npos) {
                std::string reply = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return reply;
            }
            char chunk[8192];
            const ssize_t got = ::read(fd, chunk, sizeof(chunk));
            // A resize can interrupt this read; the reply is still on its way, so it must be
            // waited for, or the next question would get this one's answer.
            if(got < 0 && errno == EINTR)
                continue;
            if(got <= 0) {
                lost = true;
                return "error the board went away";
            }
            buffer.append(chunk, static_cast<size_t>(got));
        }
    }
};

// Finds the value of "name=" in a reply, up to the next space. In "ok color=ff0000ff name=red" the
// match for name is at 17, so the value starts at 17 + 4 + 2 = 23 and gives "red". A missing field
// gives an empty string.
std::string field(const std::string& reply, const std::string& name) {
    // The leading space keeps a name from matching the end of a longer one.
    const size_t at = reply.find(" " + name + "=");
    if(at == std::string::npos)
        return std::string();
    const size_t start = at + name.size() + 2;
    return reply.substr(start, reply.find(' ', start) - start);
}

// On failure it clears `ok` and returns 0, and it never sets `ok`, so one flag can gather the
// outcome of several reads.
unsigned register_value(Control& control, unsigned reg, bool& ok) {
    char line[32];
    std::snprintf(line, sizeof(line), "charger reg 0x%02x", reg);
    const std::string reply = control.ask(line);
    if(reply.rfind("ok ", 0) != 0) {
        ok = false;
        return 0;
    }
    // Base 0 accepts both "0x1f" and "31" after the "ok ".
    return static_cast<unsigned>(std::strtoul(reply.c_str() + 3, nullptr, 0));
}

// Indexed by the value of a Switch key event and sent as the word after "cop switch", so both
// order and spelling matter.
const char* const kSwitchNames[] = {"vorn", "status", "off", "apps", "settings"};
// Indexed by the top three bits of the second status register; eight entries cover every value.
// 0x60 gives 3, "fast charge".
const char* const kChargeStates[] = {"not charging", "trickle",  "pre-charge", "fast charge",
                                     "taper",        "reserved", "top-off",    "done"};

// Two lines: the status LEDs; battery and USB (the charger's status and ADC
// registers) and the mode switch the co-processor program reports.
std::string status_text(Control& control, const Settings& settings) {
    std::string text = "status LEDs: ";
    const std::string lights = control.ask("cop lights");
    if(lights.rfind("ok", 0) == 0) {
        const std::string colour = field(lights, "color");
        // The colour is hexadecimal with red in the highest byte: "ff8000ff" gives red 255, green
        // 128, blue 0. The lowest byte is not shown.
        const unsigned long rgba = std::strtoul(colour.c_str(), nullptr, 16);
        const std::string name = field(lights, "name");
        BoardViewRgb swatch{static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                            static_cast<uint8_t>(rgba >> 8)};
        if(name == "off")
            swatch = BoardViewRgb{};
        put_colour(text, settings.truecolour, true, swatch);
        text += "\xe2\x96\x88\xe2\x96\x88\x1b[0m " + name + " #" + colour.substr(0, 6) +
                " brightness " + field(lights, "brightness");
    } else {
        text += "-";
    }
    bool ok = true;
    const unsigned status0 = register_value(control, 0x1b, ok);
    const unsigned status1 = register_value(control, 0x1c, ok);
    const unsigned status2 = register_value(control, 0x1d, ok);
    // The first register is the high byte: 0x0f and 0xa0 make 0x0fa0, 4000 mV. Each read is a
    // complete question and answer, so it does not matter which half the compiler asks for first.
    const unsigned vbat =
        register_value(control, 0x3b, ok) << 8 | register_value(control, 0x3c, ok);
    const unsigned vbus =
        register_value(control, 0x35, ok) << 8 | register_value(control, 0x36, ok);
    char power[160];
    // One failed read puts a dash for both battery and USB, as a 0 from a failed read would look
    // like a measured value.
    if(ok) {
        // The newline is where draw_frame() splits the text into its two screen lines.
        std::snprintf(power, sizeof(power), "\nbattery: %s %u mV, %s   USB: %s",
                      (status2 & 1U) != 0 ? "present" : "absent", vbat,
                      kChargeStates[(status1 >> 5) & 7U],
                      (status0 & 1U) != 0 ? (std::to_string(vbus) + " mV").c_str() : "none");
    } else {
        std::snprintf(power, sizeof(power), "\nbattery: -   USB: -");
    }
    text += power;
    text += "   mode switch: ";
    const std::string position = control.ask("cop switch");
    const std::string name = position.rfind("ok ", 0) == 0 ? field(position, "name") : "";
    text += name.empty() ? "-" : name;
    return text;
}

// A key release still to be sent, queued by a Press or Hold event.
struct Release {
    Clock::time_point when;
    BoardKeyButton button;
};

struct Panel {
    Control control;
    Settings settings;
    Layout layout;
    // What the screen shows now, for draw_cells() to compare with. Empty means unknown and forces
    // a full redraw.
    std::vector<BoardViewCell> front_shown, oled_shown;
    std::string status_shown;
    std::string message;
    bool message_dirty = true;
    std::vector<Release> releases;
    // Indexed by BoardKeyButton: whether the last request for that key was a press.
    bool held[3] = {};
    // Kept between reads because board_keys_decode() gets it with every chunk of input.
    std::string key_pending;
};

void say(Panel& panel, const std::string& text) {
    panel.message = text;
    panel.message_dirty = true;
}

// Records what was asked for whatever the reply says, so a press that was answered with an error
// is still followed by a release. The reply goes to the message line, without the leading "cop ".
void ask_key(Panel& panel, BoardKeyButton button, bool press) {
    const std::string line =
        std::string("cop key ") + board_keys_button_name(button) + (press ? " press" : " release");
    const std::string reply = panel.control.ask(line);
    panel.held[static_cast<int>(button)] = press;
    say(panel, line.substr(4) + ": " + reply);
}

// Press and Hold differ only in how long the key stays down. Their release is queued rather than
// waited for, so the displays keep updating meanwhile.
void on_key(Panel& panel, const BoardKeyEvent& event, bool& quit) {
    const auto now = Clock::now();
    switch(event.action) {
        case BoardKeyAction::Quit:
            quit = true;
            break;
        case BoardKeyAction::Redraw:
            // With nothing remembered, the next frame writes every visible cell again, and the
            // status lines follow at their next turn.
            panel.front_shown.clear();
            panel.oled_shown.clear();
            panel.status_shown.clear();
            panel.message_dirty = true;
            break;
        case BoardKeyAction::Press:
            ask_key(panel, event.button, true);
            panel.releases.push_back({now + kPressTime, event.button});
            break;
        case BoardKeyAction::Hold:
            ask_key(panel, event.button, true);
            panel.releases.push_back({now + kHoldTime, event.button});
            break;
        case BoardKeyAction::Toggle:
            // Queues no release: the key stays down until it is toggled again, a queued release
            // comes due or the panel ends.
            ask_key(panel, event.button, !panel.held[static_cast<int>(event.button)]);
            break;
        case BoardKeyAction::Encoder: {
            const std::string line = "cop encoder " + std::to_string(event.value);
            say(panel, line.substr(4) + ": " + panel.control.ask(line));
            break;
        }
        case BoardKeyAction::Switch: {
            const std::string line = std::string("cop switch ") + kSwitchNames[event.value];
            say(panel, line.substr(4) + ": " + panel.control.ask(line));
            break;
        }
    }
}

// Sends the releases whose time has come. The loop must call it between frames, as no timer does.
void release_due(Panel& panel) {
    const auto now = Clock::now();
    for(auto it = panel.releases.begin(); it != panel.releases.end();) {
        if(it->when <= now) {
            // Two presses of one key within 60 ms queue two releases; the first lets the key go
            // and the second finds nothing to do.
            if(panel.held[static_cast<int>(it->button)])
                ask_key(panel, it->button, false);
            it = panel.releases.erase(it);
        } else {
            ++it;
        }
    }
}

// Run at the start and after each resize. It erases the whole screen, so everything remembered as
// shown has to be forgotten with it.
void lay_out(Panel& panel) {
    winsize size{};
    // Used when the size cannot be read or is reported as zero columns.
    unsigned columns = 80, rows = 24;
    if(::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
    }
    panel.layout = plan(panel.settings, columns, rows);
    panel.front_shown.clear();
    panel.oled_shown.clear();
    panel.status_shown.clear();
    panel.message_dirty = true;
    std::string out = "\x1b[0m\x1b[2J";
    char title[128];
    // The message line is the lowest, so its row from 0 plus one is the number of rows needed.
    const unsigned needed_rows = panel.layout.message_row + 1;
    std::snprintf(title, sizeof(title), "front display %ux%u, as seen (scale %u)%s",
                  kBoardViewFrontWidth, kBoardViewFrontHeight, panel.layout.front_scale,
                  needed_rows > panel.layout.screen_rows ? "; the status and keys need more rows"
                                                         : "");
    draw_line(out, panel.layout, 0, title);
    std::snprintf(
        title, sizeof(title), "OLED %ux%u (scale %s)", kBoardViewOledWidth, kBoardViewOledHeight,
        panel.layout.oled_down > 1 ? "1/2" : std::to_string(panel.layout.oled_up).c_str());
    draw_line(out, panel.layout, panel.layout.oled_title_row, title);
    // The list ends with a null pointer; plan() keeps two rows for it above the message line.
    const char* const* help = board_keys_help();
    for(unsigned k = 0; help[k] != nullptr; k++)
        draw_line(out, panel.layout, panel.layout.keys_row + k, help[k]);
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// One frame: both displays, the status now and then, the last message.
bool draw_frame(Panel& panel, bool with_status) {
    // The whole frame is gathered here and sent with one write, so the terminal gets few
    // half-drawn states.
    std::string out;
    const BoardViewAsk ask = [&panel](const std::string& line) { return panel.control.ask(line); };
    std::string error;
    BoardViewPicture front, oled;
    // Both pictures are read before either is drawn, so if one fails both displays keep their last
    // picture.
    if(board_view_read_front(ask, front, error) && board_view_read_oled(ask, oled, error)) {
        const BoardViewPicture front_view = board_view_scale(front, panel.layout.front_scale, 1);
        draw_cells(out, panel.settings, panel.layout, panel.layout.front_row, front_view.width,
                   board_view_cells(front_view), panel.front_shown);
        const BoardViewPicture oled_view =
            board_view_scale(oled, panel.layout.oled_up, panel.layout.oled_down);
        draw_cells(out, panel.settings, panel.layout, panel.layout.oled_row, oled_view.width,
                   board_view_cells(oled_view), panel.oled_shown);
    } else if(panel.message != error) {
        // Between firmware runs the frame models are not there: say so and
        // keep trying.
        say(panel, error);
    }
    if(with_status) {
        const std::string status = status_text(panel.control, panel.settings);
        // Unchanged status text costs no output, which matters on a slow link.
        if(status != panel.status_shown) {
            const size_t split = status.find('\n');
            draw_line(out, panel.layout, panel.layout.status_row, status.substr(0, split));
            draw_line(out, panel.layout, panel.layout.status_row + 1, status.substr(split + 1));
            panel.status_shown = status;
        }
    }
    if(panel.message_dirty) {
        draw_line(out, panel.layout, panel.layout.message_row, panel.message);
        panel.message_dirty = false;
    }
    if(!out.empty())
        (void)!::write(STDOUT_FILENO, out.data(), out.size());
    // Only a lost connection ends the panel; error replies leave it running.
    return !panel.control.lost;
}

bool parse_settings(const std::vector<std::string>& args, Settings& settings) {
    const char* colourterm = std::getenv("COLORTERM");
    // The environment gives the default, and the options below override it, the last one winning.
    settings.truecolour = colourterm != nullptr && (std::strcmp(colourterm, "truecolor") == 0 ||
                                                    std::strcmp(colourterm, "24bit") == 0);
    for(size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if(arg == "--256") {
            settings.truecolour = false;
        } else if(arg == "--truecolor") {
            settings.truecolour = true;
        } else if(arg == "--scale" && i + 1 < args.size()) {
            // Text that is not a number gives 0 and is refused by the range check.
            const long n = std::strtol(args[++i].c_str(), nullptr, 10);
            if(n < 1 || n > 8)
                return false;
            settings.front_scale = static_cast<unsigned>(n);
        } else if(arg == "--oled-scale" && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if(value == "half") {
                settings.oled_up = 1;
                settings.oled_down = 2;
            } else {
                const long n = std::strtol(value.c_str(), nullptr, 10);
                if(n < 1 || n > 4)
                    return false;
                settings.oled_up = static_cast<unsigned>(n);
                settings.oled_down = 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

// Arguments and terminal are checked before the screen is touched, so those messages appear on the
// normal screen.
int board_panel_run(int fd, const std::vector<std::string>& args) {
    Panel panel;
    panel.control.fd = fd;
    if(!parse_settings(args, panel.settings)) {
        std::fprintf(stderr, "usage: orlume_board_ctl panel [--scale N] [--oled-scale 1..4|half] "
                             "[--256|--truecolor]\n");
        return 2;
    }
    if(!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "orlume_board_ctl: the panel needs a terminal\n");
        return 2;
    }
    PanelTerminal terminal;
    if(!terminal.enter()) {
        std::fprintf(stderr, "orlume_board_ctl: cannot set up the terminal\n");
        return 2;
    }
    lay_out(panel);
    bool quit = false;
    // Both times start as now, so the first pass draws a full frame with the status.
    auto next_frame = Clock::now();
    auto next_status = next_frame;
    while(!quit) {
        if(resized) {
            // Cleared before the layout is made, so a resize that arrives during it is handled on
            // the next pass.
            resized = 0;
            lay_out(panel);
        }
        const auto now = Clock::now();
        if(now >= next_frame) {
            const bool with_status = now >= next_status;
            if(with_status)
                next_status = now + kStatusPeriod;
            if(!draw_frame(panel, with_status))
                break;
            // Counted from before the drawing. If a frame took 70 ms the next is already due, but
            // poll() below still runs with no wait, so keys are read between slow frames. Missed
            // frames are not made up.
            next_frame = now + kFramePeriod;
        }
        release_due(panel);
        // Wakes for the earliest release too, so a 60 ms press does not stretch to the next frame.
        auto wake = next_frame;
        for(const Release& release : panel.releases)
            wake = std::min(wake, release.when);
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, wait > 0 ? static_cast<int>(wait) : 0);
        // Most likely a resize; the top of the loop looks at the flag.
        if(ready < 0 && errno == EINTR)
            continue;
        if(ready < 0)
            break;
        if(ready > 0) {
            char chunk[256];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
            if(got <= 0)
                break; // the terminal went away
            for(const BoardKeyEvent& event :
                board_keys_decode(panel.key_pending, chunk, static_cast<size_t>(got)))
                on_key(panel, event, quit);
        }
    }
    // Keys held from here are let go: the device must not keep them pressed.
    for(int b = 0; b < 3; b++) {
        // Covers toggled keys and those whose queued release is not due yet. On a lost connection
        // the request returns at once.
        if(panel.held[b])
            ask_key(panel, static_cast<BoardKeyButton>(b), false);
    }
    // Read after the releases, since sending them may be what finds the connection gone.
    const bool lost = panel.control.lost;
    // Done before the message, which would otherwise land on the alternate screen and vanish with
    // it. The destructor's later call then does nothing.
    restore_terminal();
    if(lost) {
        std::fprintf(stderr, "orlume_board_ctl: the board went away\n");
        return 1;
    }
    return 0;
}
