/**
 * @file pipe.cpp
 * Two-way pipes over two stream buffers.
 *
 * Liveness: two semaphores of maximum 1, both given at creation. The first
 * side to be freed takes both, so the pipe reads Broken and the other side's
 * own semaphore becomes ready to give (its Out level), which is what its
 * broken callback watches. The last side finds both taken and frees it all.
 */
#include "toolbox/pipe.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/memmgr.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"

#include <cstring>

namespace {

// Limits each single wait in pipe_send and pipe_receive. A side blocked on a peer that has gone
// finds out after about one such period.
constexpr MivoWait kStateCheckPeriod = 100; // ticks of 1 ms

// One per pipe, pointed to by both sides and released by the side that is freed last.
struct PipeShared {
    MivoSemaphore* instance_count;      /**< count 1: open; Alice's liveness */
    MivoSemaphore* bobs_instance_count; /**< Bob's liveness */
    MivoMutex* state_transition;        /**< orders the frees of the two sides */
};

} // namespace

// One end of the pipe. The buffers and the shared part are common to both ends, while the loop,
// callbacks and context belong to this end alone, so the two ends can be attached to different
// loops.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    MivoStreamBuffer* sending;
    MivoStreamBuffer* receiving;
    MivoEventLoop* event_loop; /**< null while detached */
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed; /**< no setter: stays null */
    PipeSideBrokenCallback on_pipe_broken;
    MivoWait state_check_period;
};

namespace {

template <typename T> T* pipe_object_alloc() {
    // Zero-filled, never null.
    return static_cast<T*>(memmgr_calloc(1, sizeof(T)));
}

PipeSide* pipe_side_alloc(PipeRole role, PipeShared* shared, MivoStreamBuffer* sending,
                          MivoStreamBuffer* receiving) {
    // The zero fill leaves the side detached and without callbacks, so only the fields that differ
    // are set below.
    PipeSide* side = pipe_object_alloc<PipeSide>();
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kStateCheckPeriod;
    return side;
}

// Gives each side a semaphore of its own to subscribe to, so the two subscriptions do not meet on
// one object. Detaching must look up the same one.
MivoSemaphore* pipe_own_liveness(PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count
                                       : pipe->shared->bobs_instance_count;
}

void pipe_check_event_flags(MivoEventLoopEvent event) {
    // The pipe chooses the direction; callers give only Edge and Once.
    mivo_check((event & MivoEventLoopEventMask) == 0);
}

// Only reports that data has come; the bytes stay in the buffer until the callback receives them.
void pipe_on_receiving(void* object, void* context) {
    MIVO_UNUSED(object);
    PipeSide* pipe = static_cast<PipeSide*>(context);
    if(pipe->on_data_arrived) {
        pipe->on_data_arrived(pipe, pipe->callback_context);
    }
}

void pipe_on_liveness(void* object, void* context) {
    MIVO_UNUSED(object);
    PipeSide* pipe = static_cast<PipeSide*>(context);
    if(pipe->on_pipe_broken) {
        pipe->on_pipe_broken(pipe, pipe->callback_context);
    }
}

// The count that pipe_send returns is dropped, so once the pipe is broken, output that no longer
// fits is discarded without notice to the writer.
void pipe_stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t pipe_stdin_read(char* buffer, size_t size, MivoWait timeout, void* context) {
    MIVO_UNUSED(timeout); // a pipe read waits for the whole length or a break
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

} // namespace

extern "C" {

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alices_settings,
                             PipeSideReceiveSettings bobs_settings) {
    PipeShared* shared = pipe_object_alloc<PipeShared>();
    shared->instance_count = mivo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = mivo_semaphore_alloc(1, 1);
    shared->state_transition = mivo_mutex_alloc(MivoMutexTypeNormal);

    // Settings describe what a side receives, so Bob's capacity and trigger level shape the buffer
    // that Alice writes into, and the other way round.
    MivoStreamBuffer* alice_to_bob =
        mivo_stream_buffer_alloc(bobs_settings.capacity, bobs_settings.trigger_level);
    MivoStreamBuffer* bob_to_alice =
        mivo_stream_buffer_alloc(alices_settings.capacity, alices_settings.trigger_level);

    // Both sides get the same two buffers in opposite order, which makes the sending buffer of one
    // the receiving buffer of the other.
    PipeSideBundle bundle = {
        pipe_side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        pipe_side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
    return bundle;
}

// The figures hold for each direction, so the pipe as a whole buffers twice the capacity.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

// Detach the side first: an attached one halts here, since its subscriptions would keep pointing
// at freed memory. The other side stays valid and can still receive what was sent before.
void pipe_free(PipeSide* pipe) {
    mivo_check(pipe);
    mivo_check(pipe->event_loop == nullptr);

    PipeShared* shared = pipe->shared;
    // The mutex makes the two takes below one step. Without it, two sides freed at the same moment
    // could each get one semaphore, and neither would count as first or last.
    mivo_check(mivo_mutex_acquire(shared->state_transition, MivoWaitForever) == MivoStatusOk);
    // Neither take waits. Both succeed for the first side and both fail for the last, so a mixed
    // result means a damaged state and halts.
    MivoStatus alice = mivo_semaphore_acquire(shared->instance_count, 0);
    MivoStatus bob = mivo_semaphore_acquire(shared->bobs_instance_count, 0);
    mivo_check(alice == bob);

    if(alice == MivoStatusOk) {
        // First to go: the other side now reads Broken.
        mivo_check(mivo_mutex_release(shared->state_transition) == MivoStatusOk);
    } else {
        // Last to go: nobody else can reach the shared part any more.
        mivo_stream_buffer_free(pipe->sending);
        mivo_stream_buffer_free(pipe->receiving);
        mivo_semaphore_free(shared->instance_count);
        mivo_semaphore_free(shared->bobs_instance_count);
        // The mutex is released before it is freed, and the shared block goes last because it
        // holds the pointer to it.
        mivo_check(mivo_mutex_release(shared->state_transition) == MivoStatusOk);
        mivo_mutex_free(shared->state_transition);
        memmgr_free(shared);
    }
    memmgr_free(pipe);
}

// Alice's semaphore answers for both sides, as pipe_free takes the two together. Nothing gives it
// back, so Broken is final, whereas Open may be outdated by the time the caller acts on it.
PipeState pipe_state(PipeSide* pipe) {
    mivo_check(pipe);
    return mivo_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen
                                                                       : PipeStateBroken;
}

// Blocks until all bytes are buffered or the pipe is broken, so a result below length means a
// break: of 10 bytes, 6 taken before the peer went and none after give 6. A full count says that
// the bytes were buffered, not that the peer has read them.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    mivo_check(pipe);
    mivo_check(data || length == 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while(sent < length) {
        size_t moved = mivo_stream_buffer_send(pipe->sending, bytes + sent, length - sent,
                                               pipe->state_check_period);
        sent += moved;
        // The state matters only after a wait that moved nothing; while the pipe is Open, a full
        // buffer just leads to another wait.
        if(moved == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return sent;
}

// Waits for the full length, not for the first bytes. What a freed peer left in the buffer is
// still delivered: asking for 8 with 5 left gives 5. A length of 0 returns 0 at once.
size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    mivo_check(pipe);
    mivo_check(data || length == 0);
    uint8_t* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while(received < length) {
        size_t moved = mivo_stream_buffer_receive(pipe->receiving, bytes + received,
                                                  length - received, pipe->state_check_period);
        received += moved;
        if(moved == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return received;
}

// Looks at the receiving buffer, while pipe_spaces_available looks at the sending one, so the two
// figures describe opposite directions.
size_t pipe_bytes_available(PipeSide* pipe) {
    mivo_check(pipe);
    return mivo_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    mivo_check(pipe);
    return mivo_stream_buffer_spaces_available(pipe->sending);
}

// Both callbacks are given the bare side pointer, so the side must outlive their use as stdio.
void pipe_install_as_stdio(PipeSide* pipe) {
    mivo_check(pipe);
    mivo_thread_set_stdout_callback(pipe_stdout_write, pipe);
    mivo_thread_set_stdin_callback(pipe_stdin_read, pipe);
}

// Only remembers the loop; the setters subscribe to it and halt without one. The order is
// therefore attach, set callbacks, detach, free.
void pipe_attach_to_event_loop(PipeSide* pipe, MivoEventLoop* event_loop) {
    mivo_check(pipe);
    mivo_check(event_loop);
    mivo_check(pipe->event_loop == nullptr);
    pipe->event_loop = event_loop;
}

// The callback pointers and the context survive a detach, but the subscriptions do not: after a
// new attach the setters must be called again.
void pipe_detach_from_event_loop(PipeSide* pipe) {
    mivo_check(pipe);
    MivoEventLoop* loop = pipe->event_loop;
    mivo_check(loop);

    void* objects[] = {pipe->receiving, pipe->sending, pipe_own_liveness(pipe)};
    for(void* object : objects) {
        // Asked for each object because a side may have set one callback, both or none.
        if(mivo_event_loop_is_subscribed(loop, object)) {
            mivo_event_loop_unsubscribe(loop, object);
        }
    }
    pipe->event_loop = nullptr;
}

// The context is read at each event and shared by the callbacks, so a change takes effect without
// subscribing again.
void pipe_set_callback_context(PipeSide* pipe, void* context) {
    mivo_check(pipe);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    MivoEventLoopEvent event) {
    mivo_check(pipe);
    mivo_check(pipe->event_loop);
    pipe_check_event_flags(event);

    // Removing the old subscription first lets a second call replace the callback or its flags; a
    // null callback just ends the subscription.
    if(mivo_event_loop_is_subscribed(pipe->event_loop, pipe->receiving)) {
        mivo_event_loop_unsubscribe(pipe->event_loop, pipe->receiving);
    }
    pipe->on_data_arrived = callback;
    if(callback) {
        mivo_event_loop_subscribe_stream_buffer(
            pipe->event_loop, pipe->receiving,
            static_cast<MivoEventLoopEvent>(MivoEventLoopEventIn | event), pipe_on_receiving, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              MivoEventLoopEvent event) {
    mivo_check(pipe);
    mivo_check(pipe->event_loop);
    pipe_check_event_flags(event);

    MivoSemaphore* liveness = pipe_own_liveness(pipe);
    if(mivo_event_loop_is_subscribed(pipe->event_loop, liveness)) {
        mivo_event_loop_unsubscribe(pipe->event_loop, liveness);
    }
    pipe->on_pipe_broken = callback;
    // The semaphore is never given back after a break, so the condition, once true, stays true;
    // the caller's Edge or Once flag is what can limit repeated calls.
    if(callback) {
        mivo_event_loop_subscribe_semaphore(
            pipe->event_loop, liveness,
            static_cast<MivoEventLoopEvent>(MivoEventLoopEventOut | event), pipe_on_liveness, pipe);
    }
}

// Moves bytes singly from pipe_in to pipe_out and returns true once the delimiter is matched,
// which is consumed but not forwarded: "ab;" with ";" forwards "ab". A null pipe_out discards the
// bytes. False means that a pipe broke first.
bool pipe_copy_until(PipeSide* pipe_in, PipeSide* pipe_out, const char* delimiter) {
    mivo_check(pipe_in);
    mivo_check(delimiter);
    const size_t delimiter_length = std::strlen(delimiter);
    mivo_check(delimiter_length > 0);

    auto forward = [pipe_out](const void* bytes, size_t length) {
        return pipe_out == nullptr || pipe_send(pipe_out, bytes, length) == length;
    };

    // Counts the bytes held back as a possible delimiter. They equal its beginning, so they need
    // no buffer and can be forwarded from delimiter itself.
    size_t matched = 0;
    while(true) {
        char byte;
        if(pipe_receive(pipe_in, &byte, 1) != 1) {
            return false;
        }
        if(byte == delimiter[matched]) {
            matched++;
            if(matched == delimiter_length) {
                return true;
            }
            continue;
        }
        // What matched so far was not the delimiter after all.
        if(matched > 0 && !forward(delimiter, matched)) {
            return false;
        }
        if(byte == delimiter[0]) {
            matched = 1;
        } else {
            if(!forward(&byte, 1)) {
                return false;
            }
            matched = 0;
        }
    }
}

} // extern "C"
