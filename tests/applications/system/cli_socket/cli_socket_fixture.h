// A running IP stack, a command registry published as "cli" and the TCP
// command line on a kernel port, with a plain TCP client to drive it.
#pragma once

#include "mivo_core_test.h"

#include <cstdint>
#include <string>

namespace cli_socket_test {

/** Brings the stack, the registry and the listener up (once per process);
 *  returns the kernel port of the command line. */
uint16_t start_server();

/** Number of "wait" commands that have finished. */
int waits_finished();

/** A blocking TCP client with a generous receive limit, so that a broken
 *  server fails a test instead of hanging it. */
class Client {
  public:
    /** Connects to the loopback port from `source` (an address of the
     *  host's loopback). */
    explicit Client(uint16_t port, const char* source = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes);
    /** As send, but a connection the server has refused is an answer: false. */
    bool try_send(const std::string& bytes);
    /** Reads until `marker` has been seen after what earlier reads consumed;
     *  returns everything read up to and including it ("" on EOF or limit). */
    std::string read_until(const std::string& marker);
    /** As read_until, but an end of stream first is an answer: false. */
    bool try_read_until(const std::string& marker);
    /** Reads until the server closes or resets; true when it did. */
    bool read_until_closed();
    void close();
    uint16_t local_port() const {
        return local_port_;
    }

  private:
    int fd_ = -1;
    uint16_t local_port_ = 0;
    std::string buffer_;
};

/** Waits (bounded) until the log text contains `text`. */
bool wait_for_log(const mivo_test::LogCapture& log, const std::string& text);

} // namespace cli_socket_test
