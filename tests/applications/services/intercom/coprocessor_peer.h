// The co-processor program as a test peer: started as a child process,
// reached over its control socket, wired to this process's chip model.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "intercom/intercom.h"
#include "mivo_core_test.h"
#include "wait_until.h"

namespace intercom_test {

class CoprocessorPeer {
  public:
    /** Starts the program (not yet wired). */
    explicit CoprocessorPeer(const std::string& extra_args = "");
    ~CoprocessorPeer();
    CoprocessorPeer(const CoprocessorPeer&) = delete;
    CoprocessorPeer& operator=(const CoprocessorPeer&) = delete;

    /** Connects the chip model's wire to the program. */
    bool wire(uint32_t baud = 0);

    /** One control line; returns the reply line. */
    std::string command(const std::string& line);

    /** A counter of "stats" (0 when absent). */
    long stat(const std::string& name);

    /** Waits until a counter reaches a value. */
    bool wait_stat(const std::string& name, long value, int timeout_ms = mivo_test::case_limit_ms);

    const std::string& socket_path() const {
        return socket_path_;
    }

  private:
    pid_t pid_ = -1;
    int control_fd_ = -1;
    std::string socket_path_;
    std::string control_path_;
    std::string log_path_;
};

/** What the firmware side saw: frames per channel and link events. */
class Observer {
  public:
    struct Frame {
        unsigned channel;
        std::vector<uint8_t> data;
    };

    /** Detaches: the link outlives the observer and keeps publishing. */
    ~Observer();

    void attach(Intercom* intercom, std::initializer_list<IntercomChannel> channels);

    std::vector<Frame> frames();
    size_t frame_count();
    bool wait_frames(size_t count, int timeout_ms = mivo_test::case_limit_ms);

    std::vector<IntercomEvent> events();
    bool wait_event(uint8_t type, int which, size_t count,
                    int timeout_ms = mivo_test::case_limit_ms);
    /** Events of a type (for SyncStateChanged: `which` 1 true, 0 false, -1 both). */
    size_t count_events(uint8_t type, int which);

  private:
    struct Slot {
        Observer* observer;
        unsigned channel;
    };
    static void on_frame(const uint8_t* data, size_t size, void* context);
    static void on_event(void* message, void* context);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::vector<IntercomEvent> events_;
    Slot slots_[IntercomChannelMax]{};
    Intercom* intercom_ = nullptr;
    MivoPubSubSubscription* subscription_ = nullptr;
};

/** Starts the link service thread and returns the record's object once
 *  the link is in sync and open to senders (nullptr after the time-out). */
Intercom* start_link(int timeout_ms = mivo_test::case_limit_ms);

/** Waits until the first synchronisation has settled and the senders have
 *  their permits; false after the time-out. */
bool wait_link_open(Intercom* intercom, int timeout_ms = mivo_test::case_limit_ms);

/** Waits until no frame is on its way out and the link's thread has taken
 *  the last one's end (so moving a paused clock runs out no send time);
 *  false after the time-out. */
bool wait_link_idle(Intercom* intercom, int timeout_ms = mivo_test::case_limit_ms);

/** Frames senders have filled that have not left yet (waiting, or on the wire). */
unsigned frames_held(Intercom* intercom);

/** True while a frame is on the wire, its send time running. */
bool frame_on_the_wire(Intercom* intercom);

/** Send permits nobody holds (a synchronisation attempt takes them all). */
unsigned free_permits(Intercom* intercom);

/** The record's object as soon as it exists (the link may not be in sync). */
Intercom* open_link();

/** The HAL steps the link needs, once per process. */
void hal_start();

/** Waits until a text shows up in a capture, `times` times. */
bool wait_log(const mivo_test::LogCapture& capture, const std::string& text,
              int timeout_ms = mivo_test::case_limit_ms, size_t times = 1);

/** How often a text occurs. */
size_t occurrences(const std::string& text, const std::string& what);

} // namespace intercom_test
