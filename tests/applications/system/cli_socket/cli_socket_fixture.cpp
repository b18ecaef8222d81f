/*
 * Runs the CLI socket server inside the test process and gives tests a plain TCP client to talk to
 * it. start_server() does the set-up on first use: it publishes a registry with four small
 * commands, starts the network and the socket service, and waits for the port. A Client then sends
 * command lines and reads up to a marker, keeping surplus bytes in its buffer for the next read.
 * The commands report through their printed output, and wait also through a counter that a test
 * can read after its connection is gone.
 */
#include "cli_socket_fixture.h"

#include "cli/cli_registry.h"
#include "cli_commands/cli_commands.h"
#include "cli_socket/cli_socket.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lwip/tcp.h"
#include "network.h"
#include "toolbox/pipe.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cli_socket_test {
namespace {

// Raised on the thread that runs the command and read from the test's thread, hence atomic.
std::atomic<int> waits{0};

std::string args_text(MivoString* args) {
    return std::string(mivo_string_get_cstr(args));
}

// "say <text>": prints the text.
void command_say(PipeSide*, MivoString* args, void*) {
    printf("said:%s", args_text(args).c_str());
}

// "wait <ms>": a command that runs a while without reading its input.
void command_wait(PipeSide*, MivoString* args, void*) {
    mivo_delay_ms(static_cast<uint32_t>(std::atoi(args_text(args).c_str())));
    printf("waited");
    // Counted after the delay and the print, so waits_finished() covers only commands that ran to
    // the end.
    waits.fetch_add(1);
}

// "slurp <n>": reads n raw bytes from the terminal and reports their count
// and sum.
void command_slurp(PipeSide* pipe, MivoString* args, void*) {
    const size_t want = static_cast<size_t>(std::atol(args_text(args).c_str()));
    uint64_t sum = 0;
    size_t got = 0;
    uint8_t buffer[256];
    while(got < want) {
        // The last request is cut to what is missing, so input after the n bytes stays in the
        // pipe. For 600 bytes the requests are 256, 256 and 88.
        const size_t part = want - got < sizeof(buffer) ? want - got : sizeof(buffer);
        const size_t n = pipe_receive(pipe, buffer, part);
        for(size_t i = 0; i < n; ++i)
            sum += buffer[i];
        got += n;
        // A short read is taken as the end of input; the report then shows fewer bytes than were
        // asked for.
        if(n < part)
            break;
    }
    printf("got %zu sum %llu", got, static_cast<unsigned long long>(sum));
}

// "spew <n>": prints n bytes of a repeating pattern, then "END".
void command_spew(PipeSide*, MivoString* args, void*) {
    const long count = std::atol(args_text(args).c_str());
    // The letter follows from the position, with byte 26 being "a" again, so a reader can detect
    // lost or reordered bytes.
    for(long i = 0; i < count; ++i)
        putchar('a' + static_cast<int>(i % 26));
    printf("END");
}

// Zero until the server is up, and so also the mark that start_server() still has work to do.
uint16_t server_port = 0;

} // namespace

int waits_finished() {
    return waits.load();
}

uint16_t start_server() {
    if(server_port != 0)
        return server_port;
    mivo_test::core_start();
    mivo_log_set_level(MivoLogLevelDebug);
    // A kernel-chosen port: runs in parallel never collide.
    setenv("ORLUME_CLI_ADDR", "127.0.0.1", 1);
    setenv("ORLUME_CLI_PORT", "0", 1);
    mivo_test::run_in_thread([] {
        network_on_system_start();
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagDefault, command_say, nullptr);
        cli_registry_add_command(registry, "wait", CliCommandFlagDefault, command_wait, nullptr);
        cli_registry_add_command(registry, "slurp", CliCommandFlagDefault, command_slurp, nullptr);
        cli_registry_add_command(registry, "spew", CliCommandFlagDefault, command_spew, nullptr);
        // The registry and the loader record are in place before the socket service starts, so a
        // first connection finds both.
        mivo_record_create(RECORD_CLI, registry);
        mivo_record_create("loader", nullptr); // commands wait for it

        cli_socket_on_system_start();
        return 0;
    });
    // The service asks for port 23, but the host gives it another one. The lookup translates
    // between them and yields 0 until the port is bound.
    mivo_test::wait_until([&] {
        server_port = host_lwip_bound_port(23);
        return server_port != 0;
    });
    return server_port;
}

Client::Client(uint16_t port, const char* source) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // A receive gives up after 20 seconds, so a missing answer fails the test instead of hanging
    // it.
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
        ADD_FAILURE() << "bind to " << source << " failed";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        ADD_FAILURE() << "connect to port " << port << " failed";
    // Reads back the port the kernel chose for this end.
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_port_ = ntohs(sa.sin_port);
}

Client::~Client() {
    close();
}

void Client::close() {
    if(fd_ >= 0)
        ::close(fd_);
    // The mark makes a second close harmless, so a test may close early and leave the destructor
    // to run as usual.
    fd_ = -1;
}

void Client::send(const std::string& bytes) {
    if(!try_send(bytes))
        ADD_FAILURE() << "send failed";
}

bool Client::try_send(const std::string& bytes) {
    size_t done = 0;
    while(done < bytes.size()) {
        // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if(n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns everything up to and including the marker and keeps the rest. With "ab>: cd" buffered
// and the marker ">: ", it returns "ab>: " and leaves "cd". The whole buffer is searched after
// each receive, so a marker split over two packets is found.
std::string Client::read_until(const std::string& marker) {
    for(;;) {
        const size_t at = buffer_.find(marker);
        if(at != std::string::npos) {
            std::string out = buffer_.substr(0, at + marker.size());
            buffer_.erase(0, at + marker.size());
            return out;
        }
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if(n <= 0) {
            ADD_FAILURE() << "no \"" << marker << "\" before end of stream; had: " << buffer_;
            return "";
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// Like read_until(), but drops the text and returns false on a close, error or timeout without
// failing the test.
bool Client::try_read_until(const std::string& marker) {
    for(;;) {
        const size_t at = buffer_.find(marker);
        if(at != std::string::npos) {
            buffer_.erase(0, at + marker.size());
            return true;
        }
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if(n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool Client::read_until_closed() {
    char chunk[4096];
    for(;;) {
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        // A reset counts as closed too, since TCP may send one when the peer closes with data
        // still unread. A timeout is not a close and returns false below.
        if(n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if(n < 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// Searches the whole capture on each poll, so a line logged before this call counts as well.
bool wait_for_log(const mivo_test::LogCapture& log, const std::string& text) {
    return mivo_test::wait_until([&] { return log.text().find(text) != std::string::npos; });
}

} // namespace cli_socket_test
