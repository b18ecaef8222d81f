/*
 * Holds a simulated chip's lasting state in three files of a board folder and answers text
 * commands from an outside process. mcu_board_open maps the files, and from then on the accessors
 * in namespace mcu return the mappings; before that they return in-memory copies made on first
 * use. mcu_reset syncs the mappings and ends the process with the reason as its exit status.
 * Command lines arrive on an inherited descriptor, are looked up in one table and are answered on
 * the same descriptor. The mcu lock guards that table, but handlers run with the lock released.
 */
#include "mcu_board.h"
#include "mcu_uart.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "mcu_backup.h"
#include "mcu_flash.h"
#include "mcu_gpio.h"
#include "mcu_nvic.h"
#include "mcu_lock.h"
#include "mcu_persist.h"

// Given to the in-memory chip and to a flash file that mcu_board_open has to create; a usable
// flash file keeps the UID stored in it.
const uint32_t mcu_board_default_uid[3] = {0x00340042U, 0x3233510DU, 0x0031A5F2U};

namespace {

// Exactly eight characters with no terminator, so these are compared and copied by length, not as
// strings. Changing one makes map_file treat existing files as unusable and replace them.
constexpr char backup_magic[8] = {'O', 'R', 'L', 'B', 'K', 'U', 'P', '1'};
constexpr char flash_magic[8] = {'O', 'R', 'L', 'F', 'L', 'S', 'H', '1'};
constexpr const char* backup_name = "backup.bin";
constexpr const char* flash_name = "chip.bin";
constexpr char key_magic[8] = {'O', 'R', 'L', 'H', 'U', 'K', '0', '1'};
constexpr const char* key_name = "hwkey.bin";

// Used while no board folder is open. Their contents are gone when the process ends, a reset
// included.
mcu::BackupFile memory_backup;
mcu::FlashFile memory_flash;
mcu::KeyFile memory_key;

// The three pointers stay null until mcu_board_open succeeds, which sets them together with dir.
struct Board {
    std::string dir;
    mcu::BackupFile* backup = nullptr;
    mcu::FlashFile* flash = nullptr;
    mcu::KeyFile* key = nullptr;
    bool memory_ready = false;
};

// Allocated on first use and never freed, so it works from static constructors of other files and
// stays valid for the detached link thread while the process exits.
Board& board() {
    static auto* state = new Board;
    return *state;
}

// Fills the in-memory files once. A second fill would draw another key and wipe what was stored
// since.
void ensure_memory() {
    Board& b = board();
    if(b.memory_ready)
        return;
    b.memory_ready = true;
    mcu::fresh_backup(memory_backup);
    mcu::fresh_flash(memory_flash, mcu_board_default_uid);
    mcu::fresh_key(memory_key);
}

// Writes the object's raw bytes, so the struct layout is the file format. The mode only counts
// when the file is created; an existing file keeps its permissions.
template <typename File>
bool write_file(const std::string& path, const File& content, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if(fd < 0)
        return false;
    // A short write counts as a failure, as a partial file would not pass the size check in
    // map_file.
    const bool ok = ::write(fd, &content, sizeof(content)) == static_cast<ssize_t>(sizeof(content));
    ::close(fd);
    return ok;
}

// Maps a board file; one with another size or magic is replaced by the
// fresh contents, as a chip whose state cannot be read starts blank.
template <typename File>
File* map_file(const std::string& path, const char (&magic)[8], const File& fresh,
               mode_t mode = 0644) {
    struct stat info {};
    // The size has to match exactly, so changing the layout of a file struct to another size
    // replaces older files with fresh ones.
    bool usable =
        ::stat(path.c_str(), &info) == 0 && info.st_size == static_cast<off_t>(sizeof(File));
    if(usable) {
        File probe{};
        const int fd = ::open(path.c_str(), O_RDONLY);
        usable = fd >= 0 &&
                 ::read(fd, &probe, sizeof(probe)) == static_cast<ssize_t>(sizeof(probe)) &&
                 std::memcmp(probe.magic, magic, 8) == 0;
        if(fd >= 0)
            ::close(fd);
    }
    // Returns null if the fresh contents cannot be written. Otherwise the file now has the full
    // size that the mapping below needs.
    if(!usable && !write_file(path, fresh, mode))
        return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR);
    if(fd < 0)
        return nullptr;
    // MAP_SHARED carries each store through to the file, which is how state outlives the process.
    // The mapping stays valid after the descriptor is closed.
    void* mapped = ::mmap(nullptr, sizeof(File), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<File*>(mapped);
}

struct Command {
    McuBoardCommandHandler handler;
    void* context;
};

// Never freed, for the same reason as the board state: the link thread may still look up a command
// during exit.
std::map<std::string, Command>& commands() {
    static auto* table = new std::map<std::string, Command>;
    return *table;
}

// Turns "B12" into port 1, pin 12. A letter with no digits leaves end at text + 1 and is refused,
// as is a number above 15 such as "A16".
bool parse_pin(const char* text, unsigned& port, unsigned& pin) {
    if(text[0] < 'A' || text[0] > 'J')
        return false;
    char* end = nullptr;
    const unsigned long number = std::strtoul(text + 1, &end, 10);
    if(end == text + 1 || number > 15)
        return false;
    port = static_cast<unsigned>(text[0] - 'A');
    pin = static_cast<unsigned>(number);
    return true;
}

// With a pin name alone it reports the level; with an action it first drives the net from outside,
// then reports the level that results.
bool command_pin(const char* args, char* reply, size_t size, void*) {
    char name[8] = {};
    char action[16] = {};
    // The widths leave room for the terminator in each array. Empty arguments make sscanf return
    // EOF, which the check for fewer than one field also catches.
    const int fields = std::sscanf(args, "%7s %15s", name, action);
    unsigned port = 0, pin = 0;
    if(fields < 1 || !parse_pin(name, port, pin)) {
        std::snprintf(reply, size, "usage: pin <A0..J15> [low|high|release]");
        return false;
    }
    if(fields == 2) {
        McuGpioDrive drive;
        if(std::strcmp(action, "low") == 0) {
            drive = McuGpioDriveLow;
        } else if(std::strcmp(action, "high") == 0) {
            drive = McuGpioDriveHigh;
        } else if(std::strcmp(action, "release") == 0) {
            // Releasing does not force a level: the net falls back to the chip's own drive, the
            // pulls or its last level.
            drive = McuGpioDriveNone;
        } else {
            std::snprintf(reply, size, "unknown pin action '%s'", action);
            return false;
        }
        mcu_gpio_drive_external(port, pin, drive);
        // The device takes an edge's interrupt within microseconds, long
        // before a person or a test drives the line again: the handler reads
        // the level this drive set, however late the host runs it.
        mcu_nvic_wait_handled(MCU_IRQ_EXTI0 + pin);
    }
    // This is the level as the chip reads it, so a pin in analog mode answers 0 even while driven
    // high.
    std::snprintf(reply, size, "%d", mcu_gpio_read(port, pin) ? 1 : 0);
    return true;
}

bool command_bkpsram(const char* args, char* reply, size_t size, void*) {
    unsigned offset = 0, length = 0;
    // The offset is checked first, so the subtraction cannot wrap. Each byte takes two hex digits
    // plus one terminator for the whole reply: in the 4000-byte buffer from mcu_board_run_command,
    // 1999 bytes need 3999 and fit, while 2000 need 4001 and are refused.
    if(std::sscanf(args, "%u %u", &offset, &length) != 2 || offset > MCU_BACKUP_SRAM_BYTES ||
       length > MCU_BACKUP_SRAM_BYTES - offset || length * 2 + 1 > size) {
        std::snprintf(reply, size, "usage: bkpsram <offset> <length>");
        return false;
    }
    // Each step writes two digits and a terminator, and the next step overwrites that terminator.
    const uint8_t* sram = mcu_backup_sram();
    for(unsigned i = 0; i < length; i++)
        std::snprintf(reply + 2 * i, 3, "%02x", sram[offset + i]);
    // Needed for a length of 0, where the loop writes nothing.
    reply[2 * length] = '\0';
    return true;
}

bool command_rtc(const char*, char* reply, size_t size, void*) {
    std::snprintf(reply, size, "tr=%06x dr=%06x bkp0=%08x",
                  static_cast<unsigned>(mcu_rtc_read_time()),
                  static_cast<unsigned>(mcu_rtc_read_date()),
                  static_cast<unsigned>(mcu_backup_register_read(0)));
    return true;
}

bool command_ping(const char*, char* reply, size_t size, void*) {
    std::snprintf(reply, size, "pong");
    return true;
}

// Called with the mcu lock held, which protects the plain flag. It runs before each registration
// and lookup, so a command registered later under a built-in name replaces the built-in.
void register_builtins() {
    static bool done = false;
    if(done)
        return;
    done = true;
    auto& table = commands();
    table["ping"] = {command_ping, nullptr};
    table["pin"] = {command_pin, nullptr};
    table["bkpsram"] = {command_bkpsram, nullptr};
    table["rtc"] = {command_rtc, nullptr};
}

// Serves the link until the peer closes it or an error occurs. Commands run one after another on
// this thread, so a slow handler delays the lines behind it.
void link_thread(int fd) {
    std::string pending;
    char chunk[512];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got < 0 && errno == EINTR)
            continue;
        if(got <= 0)
            return; // the launcher went away
        // One read may bring part of a line or several lines. After "ping\npi" the loop answers
        // ping and keeps "pi" until the rest arrives.
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Accepts lines that end in CR LF as well.
            if(!line.empty() && line.back() == '\r')
                line.pop_back();
            char reply[4096];
            const size_t length = mcu_board_run_command(line.c_str(), reply, sizeof(reply) - 1);
            reply[length] = '\n';
            const char* out = reply;
            size_t left = length + 1;
            // A write may take only part of the reply, so the loop sends the remainder from where
            // it stopped.
            while(left > 0) {
                const ssize_t put = ::write(fd, out, left);
                if(put <= 0)
                    return;
                out += put;
                left -= static_cast<size_t>(put);
            }
        }
    }
}

} // namespace

namespace mcu {

void fresh_backup(BackupFile& file) {
    // A board that never had its backup supply: all zero.
    std::memset(&file, 0, sizeof(file));
    std::memcpy(file.magic, backup_magic, 8);
}

void fresh_flash(FlashFile& file, const uint32_t uid[3]) {
    std::memset(&file, 0, sizeof(file));
    std::memcpy(file.magic, flash_magic, 8);
    // 0xFF marks an OTP byte as unwritten; program_quad refuses a quad-word in which one byte
    // differs from it.
    std::memset(file.otp, 0xFF, sizeof(file.otp));
    file.pa15_pupen = 1; // the factory setting
    for(unsigned i = 0; i < 3; i++)
        file.uid[i] = uid[i];
}

void fresh_key(KeyFile& file) {
    std::memset(&file, 0, sizeof(file));
    std::memcpy(file.magic, key_magic, 8);
    size_t done = 0;
    while(done < sizeof(file.key)) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from
        // the bytes already filled.
        const ssize_t got = ::getrandom(file.key + done, sizeof(file.key) - done, 0);
        if(got > 0)
            done += static_cast<size_t>(got);
        else if(errno != EINTR)
            std::abort(); // a chip without its key cannot be made
    }
}

// The accessors prefer the mapped file and fall back to memory. mcu_board_open copies nothing
// across, so a reference taken before it still points at the in-memory file and misses later
// changes.
KeyFile& key_file() {
    Board& b = board();
    if(b.key != nullptr)
        return *b.key;
    ensure_memory();
    return memory_key;
}

BackupFile& backup_file() {
    Board& b = board();
    if(b.backup != nullptr)
        return *b.backup;
    ensure_memory();
    return memory_backup;
}

FlashFile& flash_file() {
    Board& b = board();
    if(b.flash != nullptr)
        return *b.flash;
    ensure_memory();
    return memory_flash;
}

} // namespace mcu

// An index past the three words gives 0.
uint32_t mcu_board_uid_word(unsigned n) {
    return n < 3 ? mcu::flash_file().uid[n] : 0;
}

// Takes a plain int, so the exit status left by mcu_reset can be turned back into text.
const char* mcu_reset_reason_name(int reason) {
    switch(reason) {
        case McuResetReasonPowerOff:
            return "power off";
        case McuResetReasonSoftware:
            return "software reset";
        case McuResetReasonOptionBytes:
            return "option-byte reload";
        case McuResetReasonClockSecurity:
            return "clock failure";
        case McuResetReasonJumpDfu:
            return "jump to the system bootloader";
        case McuResetReasonJumpSram:
            return "jump to SRAM";
        case McuResetReasonJumpFlash:
            return "jump to flash";
        case McuResetReasonPowerCycle:
            return "power cycle";
        case McuResetReasonPin:
            return "reset pin";
        default:
            return "unknown";
    }
}

// Blocks until the mapped files are written out. Without an open board there is nothing to sync
// and it returns at once.
void mcu_board_sync(void) {
    Board& b = board();
    if(b.backup != nullptr)
        ::msync(b.backup, sizeof(*b.backup), MS_SYNC);
    if(b.flash != nullptr)
        ::msync(b.flash, sizeof(*b.flash), MS_SYNC);
    if(b.key != nullptr)
        ::msync(b.key, sizeof(*b.key), MS_SYNC);
}

// Does not return: ending the process stands for the chip's reset, and the parent sees the reason
// as the exit status.
void mcu_reset(McuResetReason reason) {
    mcu_uart_settle();
    mcu_board_sync();
    // _exit skips the stdio flush and the static destructors, so buffered output would be lost
    // without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(static_cast<int>(reason));
}

namespace {
// Zero-initialised, so constructors may add hooks whatever their order.
void (*attach_hooks[4])(void);
unsigned attach_hook_count;
bool attach_hooks_ran;
} // namespace

// Holds up to four hooks; a fifth aborts the process.
void mcu_board_add_attach_hook(void (*hook)(void)) {
    if(attach_hook_count == std::size(attach_hooks)) {
        std::fprintf(stderr, "board: too many attach hooks\n");
        std::abort();
    }
    attach_hooks[attach_hook_count++] = hook;
}

void mcu_board_run_attach_hooks(void) {
    if(attach_hooks_ran)
        return;
    // Set before the loop, so a hook that calls back into this function does not start the hooks
    // again. A hook added after the loop has finished is stored but not run.
    attach_hooks_ran = true;
    for(unsigned i = 0; i < attach_hook_count; i++)
        attach_hooks[i]();
}

// Creates the folder if needed and switches the board to its files. Returns false for a null or
// empty path; a folder that could not be created shows up as a failed map_file.
bool mcu_board_open(const char* dir) {
    mcu::Guard guard(mcu::lock());
    Board& b = board();
    if(dir == nullptr || *dir == '\0')
        return false;
    ::mkdir(dir, 0755);
    const std::string base(dir);
    mcu::BackupFile fresh_backup_content;
    mcu::fresh_backup(fresh_backup_content);
    mcu::FlashFile fresh_flash_content;
    mcu::fresh_flash(fresh_flash_content, mcu_board_default_uid);
    // A board folder from before the key was kept gets one now, once.
    mcu::KeyFile fresh_key_content;
    // A key is drawn on each open, but map_file uses it only when the key file is missing or
    // unusable.
    mcu::fresh_key(fresh_key_content);
    auto* backup = map_file(base + "/" + backup_name, backup_magic, fresh_backup_content);
    auto* flash = map_file(base + "/" + flash_name, flash_magic, fresh_flash_content);
    // Mode 0600 limits a newly created key file to its owner.
    auto* key = map_file(base + "/" + key_name, key_magic, fresh_key_content, 0600);
    std::memset(&fresh_key_content, 0, sizeof(fresh_key_content));
    // No pointer changes until all three files are mapped, so a failed open leaves the board on
    // the state it had.
    if(backup == nullptr || flash == nullptr || key == nullptr)
        return false;
    b.backup = backup;
    b.flash = flash;
    b.key = key;
    b.dir = base;
    return true;
}

// Null until a board is open. The pointer belongs to the board state and holds only until another
// open replaces dir.
const char* mcu_board_dir(void) {
    Board& b = board();
    return b.dir.empty() ? nullptr : b.dir.c_str();
}

// Overwrites whatever board the folder holds, with a new key and the caller's three UID words, and
// does not open it. Writing stops at the first failure, so files written before that remain.
bool mcu_board_create_fresh(const char* dir, const uint32_t uid[3]) {
    if(dir == nullptr)
        return false;
    ::mkdir(dir, 0755);
    const std::string base(dir);
    mcu::BackupFile backup;
    mcu::fresh_backup(backup);
    mcu::FlashFile flash;
    mcu::fresh_flash(flash, uid);
    mcu::KeyFile key;
    mcu::fresh_key(key);
    const bool ok = write_file(base + "/" + backup_name, backup) &&
                    write_file(base + "/" + flash_name, flash) &&
                    write_file(base + "/" + key_name, key, 0600);
    std::memset(&key, 0, sizeof(key));
    return ok;
}

// A second registration under the same name replaces the first. The context pointer is kept and
// passed to each call, so it must stay valid as long as the command can run.
void mcu_board_register_command(const char* name, McuBoardCommandHandler handler, void* context) {
    mcu::Guard guard(mcu::lock());
    register_builtins();
    commands()[name] = {handler, context};
}

// Splits the line at spaces: "  pin A5 low" gives the name "pin" and the arguments "A5 low". Only
// leading spaces are dropped from the arguments.
size_t mcu_board_run_command(const char* line, char* reply, size_t reply_size) {
    std::string text(line);
    const size_t start = text.find_first_not_of(' ');
    if(start == std::string::npos)
        return static_cast<size_t>(std::snprintf(reply, reply_size, "error empty command"));
    const size_t end = text.find(' ', start);
    const std::string name =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string rest = end == std::string::npos ? std::string() : text.substr(end);
    const size_t args_start = rest.find_first_not_of(' ');
    const std::string args =
        args_start == std::string::npos ? std::string() : rest.substr(args_start);
    // The entry is copied out so the handler can run without the lock. command_pin waits for an
    // interrupt handler, which may itself need the lock.
    Command command{};
    {
        mcu::Guard guard(mcu::lock());
        register_builtins();
        auto found = commands().find(name);
        if(found == commands().end()) {
            return static_cast<size_t>(
                std::snprintf(reply, reply_size, "error unknown command '%s'", name.c_str()));
        }
        command = found->second;
    }
    // Zeroed, so a handler that writes nothing yields a bare "ok" or "error". A pin that reads
    // high yields "ok 1".
    char text_reply[4000] = {};
    const bool ok = command.handler(args.c_str(), text_reply, sizeof(text_reply), command.context);
    int length = std::snprintf(reply, reply_size, "%s%s%s", ok ? "ok" : "error",
                               text_reply[0] ? " " : "", text_reply);
    if(length < 0)
        length = 0;
    // snprintf returns the length the full text would have had, so this limits it to the
    // characters stored.
    return std::min(static_cast<size_t>(length), reply_size - 1);
}

// The once flag matters because each call of mcu_board_link_start starts another reader on the
// same descriptor.
void mcu_board_started(void) {
    static std::once_flag once;
    std::call_once(once, [] { mcu_board_link_start(); });
}

void mcu_board_link_start(void) {
    const char* text = std::getenv("ORLUME_BOARD_LINK_FD");
    if(text == nullptr)
        return;
    const int fd = std::atoi(text);
    // Refuses the standard streams, and with them the 0 that atoi returns for text that is not a
    // number. The fcntl call fails for a descriptor that is not open.
    if(fd <= 2 || ::fcntl(fd, F_GETFD) < 0)
        return;
    std::thread(link_thread, fd).detach();
}
