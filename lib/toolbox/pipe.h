/**
 * @file pipe.h
 * Two-way byte pipe between two parties, each holding one side.
 *
 * Each direction is one stream buffer. A side may be freed at any time: the
 * other side then reads the pipe as broken, and the last side to go releases
 * everything. A side can hand its callbacks to an event loop and can become
 * the calling thread's standard input and output.
 */
#pragma once

#include "core/base.h"
#include "core/event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoEventLoop MivoEventLoop;

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef struct {
    size_t capacity;      /**< bytes of the stream buffer this side receives from */
    size_t trigger_level; /**< bytes present before a waiting receiver wakes */
} PipeSideReceiveSettings;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/** Creates a pipe; each side receives with its own settings. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alices_settings,
                             PipeSideReceiveSettings bobs_settings);

/** Creates a pipe with the same settings both ways. */
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);

/** Frees one side; halts while the side is attached to an event loop. */
void pipe_free(PipeSide* pipe);

/** Open until either side has been freed. */
PipeState pipe_state(PipeSide* pipe);

/** Blocks until length bytes are sent or the pipe breaks; returns bytes sent. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);

/** Blocks until length bytes are received or the pipe breaks; returns bytes received. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);

size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

/** Makes the side the calling thread's standard output and standard input. */
void pipe_install_as_stdio(PipeSide* pipe);

void pipe_attach_to_event_loop(PipeSide* pipe, MivoEventLoop* event_loop);
void pipe_detach_from_event_loop(PipeSide* pipe);

void pipe_set_callback_context(PipeSide* pipe, void* context);

/** Calls back in the attached loop when data has arrived. event carries only
 *  modifier flags (MivoEventLoopEventFlagEdge, ...Once); null unsubscribes. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    MivoEventLoopEvent event);

/** Calls back in the attached loop once the other side is gone. Same rules. */
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              MivoEventLoopEvent event);

/** Copies bytes from source to destination (null: discards them) until the
 *  delimiter has been read; the delimiter is not copied. False when the source
 *  broke first or a send to the destination fell short. */
bool pipe_copy_until(PipeSide* pipe_in, PipeSide* pipe_out, const char* delimiter);

#ifdef __cplusplus
}
#endif
