/*
 * Runs a Python co-processor program as a child process and gives tests the means to drive the
 * firmware's link against it. The program has two UNIX sockets: one stands in for the serial wire,
 * the other takes text commands and returns counters. An observer collects the frames and events
 * the link delivers, under a mutex, so that tests can wait for them from another thread. The
 * remaining helpers start the hardware layer and the link service once per process and poll the
 * link's transmit states. The hardware layer has to be started before the link is opened.
 */
#include "coprocessor_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "host_kernel.h"
#include "host_wire.h"
#include "intercom_i.h"
#include "mivo_hal.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_nvm.h"
#include "mivo_hal_serial.h"
#include "wait_until.h"

// POSIX leaves the declaration of this variable to the program; it is handed to the child so that
// it inherits the environment.
extern char** environ;

namespace intercom_test {

namespace {

using namespace std::chrono_literals;

// The process id keeps test binaries running side by side apart, and the test's name separates the
// tests within one.
std::string unique_path(const char* what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "peer";
    // Names of parameterised tests contain slashes, which would turn into directories that don't
    // exist.
    for(char& c : name) {
        if(c == '/')
            c = '_';
    }
    // UNIX socket paths are short: keep the test name's tail.
    if(name.size() > 40)
        name = name.substr(name.size() - 40);
    return "/tmp/ic-" + std::to_string(::getpid()) + "-" + name + "." + what;
}

} // namespace

CoprocessorPeer::CoprocessorPeer(const std::string& extra_args) {
    socket_path_ = unique_path("wire");
    control_path_ = unique_path("ctl");
    log_path_ = testing::TempDir() + "coprocessor-" + std::to_string(::getpid()) + ".log";
    std::vector<std::string> args = {
        "/usr/bin/python3", COPROCESSOR_SCRIPT, "--socket",     socket_path_,
        "--control",        control_path_,      "--parent-pid", std::to_string(::getpid())};
    // Arguments are split at white space, so a single argument can't contain a space.
    std::istringstream extra(extra_args);
    for(std::string word; extra >> word;)
        args.push_back(word);
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for(std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number instead of setting errno, and it doesn't search PATH,
    // hence the full path of the interpreter.
    if(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);

    // The control socket exists once the program is ready; a loaded machine
    // only makes that later, so the wait ends only when the program does.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even if it is
    // cut.
    std::strncpy(address.sun_path, control_path_.c_str(), sizeof(address.sun_path) - 1);
    bool ended = pid_ <= 0;
    mivo_test::wait_until([&] {
        if(ended)
            return true;
        // Each attempt takes a new socket, since POSIX leaves the state of a socket unspecified
        // after a failed connect.
        control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if(::connect(control_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            return true;
        ::close(control_fd_);
        control_fd_ = -1;
        // With WNOHANG this gives 0 while the program runs and its id once it has ended. The child
        // is then reaped, so pid_ is reset to keep the destructor from signalling an id that may
        // belong to another process.
        if(::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            ended = true;
        }
        return ended;
    });
    EXPECT_GE(control_fd_, 0) << "the co-processor program did not open its control socket ("
                              << log_path_ << ")";
}

CoprocessorPeer::~CoprocessorPeer() {
    // The wire's thread ends before the program it talks to.
    host_wire_stop();
    if(control_fd_ >= 0)
        ::close(control_fd_);
    if(pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(socket_path_.c_str());
    ::unlink(control_path_.c_str());
    // The log stays behind when the test has failed, as it holds what the program wrote to stderr.
    if(!::testing::Test::HasFailure())
        ::unlink(log_path_.c_str());
}

bool CoprocessorPeer::wire(uint32_t baud) {
    return host_wire_connect(socket_path_.c_str(), baud);
}

// Sends one line and waits for one line back. Failures come back as text starting with "error", so
// callers need no separate status.
std::string CoprocessorPeer::command(const std::string& line) {
    if(control_fd_ < 0)
        return "error no control connection";
    const std::string out = line + "\n";
    if(::write(control_fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        return "error write";
    std::string reply;
    char c;
    // Reading byte by byte stops exactly at the line's end, so nothing of a later reply is
    // swallowed and no buffer has to be kept between commands.
    while(::read(control_fd_, &c, 1) == 1) {
        if(c == '\n')
            return reply;
        reply.push_back(c);
    }
    return "error read";
}

long CoprocessorPeer::stat(const std::string& name) {
    const std::string reply = command("stats");
    // The leading space and the equals sign make the match exact: asking for "frames" doesn't hit
    // "lost_frames=3". A counter that isn't in the reply, or an error reply, reads as 0.
    const std::string key = " " + name + "=";
    const size_t at = reply.find(key);
    if(at == std::string::npos)
        return 0;
    return std::strtol(reply.c_str() + at + key.size(), nullptr, 10);
}

bool CoprocessorPeer::wait_stat(const std::string& name, long value, int timeout_ms) {
    // The test is for at least the value, since a counter may move past it between two polls.
    return mivo_test::wait_until([&] { return stat(name) >= value; },
                                 std::chrono::milliseconds(timeout_ms));
}

Observer::~Observer() {
    // An observer that was never attached has nothing to undo. Otherwise the link must drop its
    // pointers to this object and its slots before they go away.
    if(intercom_ == nullptr)
        return;
    for(unsigned channel = 0; channel < IntercomChannelMax; channel++)
        if(slots_[channel].observer != nullptr)
            intercom_set_rx_callback(intercom_, static_cast<IntercomChannel>(channel), nullptr,
                                     nullptr);
    mivo_pubsub_unsubscribe(intercom_get_pubsub(intercom_), subscription_);
}

void Observer::attach(Intercom* intercom, std::initializer_list<IntercomChannel> channels) {
    intercom_ = intercom;
    for(IntercomChannel channel : channels) {
        // The frame callback isn't told its channel, so each channel gets a slot that names it.
        // The link keeps the slot's address, so the observer must stay in place while attached;
        // the non-null observer also tells the destructor which channels to clear.
        slots_[channel] = {this, static_cast<unsigned>(channel)};
        intercom_set_rx_callback(intercom, channel, on_frame, &slots_[channel]);
    }
    subscription_ = mivo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, this);
}

void Observer::on_frame(const uint8_t* data, size_t size, void* context) {
    auto* slot = static_cast<Slot*>(context);
    std::lock_guard<std::mutex> lock(slot->observer->mutex_);
    // The bytes are copied, so the stored frame doesn't depend on the link's buffer after the
    // callback returns.
    slot->observer->frames_.push_back({slot->channel, std::vector<uint8_t>(data, data + size)});
    slot->observer->changed_.notify_all();
}

void Observer::on_event(void* message, void* context) {
    auto* self = static_cast<Observer*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(*static_cast<IntercomEvent*>(message));
    self->changed_.notify_all();
}

std::vector<Observer::Frame> Observer::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t Observer::frame_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

bool Observer::wait_frames(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is looked at before any waiting, so frames that came earlier count too; the
    // result is false if the time runs out first.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return frames_.size() >= count; });
}

std::vector<IntercomEvent> Observer::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// For sync changes, which selects the direction: 0 counts losses of sync, a positive value counts
// gains and a negative one counts both. For other event types it is ignored.
static size_t count_of(const std::vector<IntercomEvent>& events, uint8_t type, int which) {
    size_t n = 0;
    for(const IntercomEvent& e : events) {
        if(e.type != type)
            continue;
        if(type == IntercomEventTypeSyncStateChanged && which >= 0 && e.is_in_sync != (which != 0))
            continue;
        n++;
    }
    return n;
}

bool Observer::wait_event(uint8_t type, int which, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return count_of(events_, type, which) >= count; });
}

size_t Observer::count_events(uint8_t type, int which) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_of(events_, type, which);
}

void hal_start() {
    // Several tests may ask for this in one process, but the initialisation runs a single time, on
    // a kernel thread once the core is up.
    static std::once_flag once;
    std::call_once(once, [] {
        mivo_test::core_start();
        mivo_test::run_in_thread([] {
            mivo_hal_init_early();
            mivo_hal_clock_init();
            mivo_hal_nvm_init();
            mivo_hal_serial_control_init();
            return 0;
        });
    });
}

Intercom* open_link() {
    // The service is started on the first call and kept for the rest of the process; later calls
    // only open its record again.
    static MivoThread* service = nullptr;
    if(service == nullptr) {
        service = mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        mivo_thread_start(service);
    }
    Intercom* intercom = nullptr;
    mivo_test::run_in_thread([&] {
        intercom = static_cast<Intercom*>(mivo_record_open(RECORD_INTERCOM));
        return 0;
    });
    return intercom;
}

bool wait_link_open(Intercom* intercom, int timeout_ms) {
    // The link reports itself in sync before it settles and gives the
    // senders their permits: a send with a short time-out made in between
    // would race the settling, and a paused clock would never end it.
    // Until then nobody can have taken a permit.
    const auto usable = [&] {
        // A permit count of zero is ambiguous: the link may not have settled yet, or senders may
        // hold every permit. A non-zero tx_taken tells the second case, in which the link is open.
        return intercom_is_in_sync(intercom) &&
               (mivo_semaphore_get_count(intercom->tx_semaphore) > 0 ||
                intercom->tx_taken.load() > 0);
    };
    return mivo_test::wait_until(usable, std::chrono::milliseconds(timeout_ms));
}

Intercom* start_link(int timeout_ms) {
    Intercom* intercom = open_link();
    return wait_link_open(intercom, timeout_ms) ? intercom : nullptr;
}

bool wait_link_idle(Intercom* intercom, int timeout_ms) {
    const auto idle = [&] {
        for(const auto& state : intercom->tx_states)
            if(state.load() != TxState::Idle)
                return false;
        return true;
    };
    if(!mivo_test::wait_until(idle, std::chrono::milliseconds(timeout_ms)))
        return false;
    // The last state turns idle while threads may still have work to finish, so the kernel is
    // settled before the caller looks at the results.
    host_kernel_settle();
    return true;
}

unsigned frames_held(Intercom* intercom) {
    unsigned held = 0;
    for(const auto& state : intercom->tx_states) {
        // The state is loaded once, so both comparisons see the same value; a frame moving from
        // Filled to InFlight in between can't be missed.
        const TxState now = state.load();
        held += now == TxState::Filled || now == TxState::InFlight;
    }
    return held;
}

bool frame_on_the_wire(Intercom* intercom) {
    for(const auto& state : intercom->tx_states)
        if(state.load() == TxState::InFlight)
            return true;
    return false;
}

unsigned free_permits(Intercom* intercom) {
    return mivo_semaphore_get_count(intercom->tx_semaphore);
}

bool wait_log(const mivo_test::LogCapture& capture, const std::string& text, int timeout_ms,
              size_t times) {
    // Log lines can come from other threads, so the captured text is read afresh at each poll
    // until it holds enough matches.
    return mivo_test::wait_until([&] { return occurrences(capture.text(), text) >= times; },
                                 std::chrono::milliseconds(timeout_ms));
}

// Matches don't overlap, as the search resumes after the whole match: "aa" is found twice in
// "aaaa". The text looked for must not be empty, because the search moves on by its length.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos;
        at = text.find(what, at + what.size()))
        n++;
    return n;
}

} // namespace intercom_test
