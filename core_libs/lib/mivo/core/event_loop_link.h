/**
 * @file event_loop_link.h
 * What a waitable object (semaphore, event flag, message queue, stream
 * buffer) shares with the event loop: the link it embeds, the contract it
 * exports and the notification it sends after every successful operation.
 */
#pragma once

#include "core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Direction of a subscription, with optional modifier flags. */
typedef enum {
    MivoEventLoopEventIn = 0x00000001U,  /**< ready to take */
    MivoEventLoopEventOut = 0x00000002U, /**< ready to give */
    MivoEventLoopEventMask = 0x00000003U,

    MivoEventLoopEventFlagEdge = 0x00000004U, /**< one call per notification */
    MivoEventLoopEventFlagOnce = 0x00000008U, /**< unsubscribe after the first call */
    MivoEventLoopEventFlagMask = 0xFFFFFFFCU,

    MivoEventLoopEventReserved = 0xFFFFFFFFU,
} MivoEventLoopEvent;

typedef struct MivoEventLoopItem MivoEventLoopItem;

/** Embedded in every waitable object; both items null while nobody subscribes. */
typedef struct {
    MivoEventLoopItem* item_in;
    MivoEventLoopItem* item_out;
    uint32_t in_flight; /**< blocking operations that have yet to notify */
    void* drainer;      /**< task waiting in the object's free for in_flight to reach 0 */
} MivoEventLoopLink;

typedef MivoEventLoopLink* (*MivoEventLoopContractGetLink)(void* object);
/** Whether the object is ready for a bare direction (In or Out). */
typedef bool (*MivoEventLoopContractGetLevel)(void* object, MivoEventLoopEvent event);

typedef struct {
    MivoEventLoopContractGetLink get_link;
    MivoEventLoopContractGetLevel get_level;
} MivoEventLoopContract;

/** Tell the loop subscribed to link (if any) that the object changed for event.
 *  Any context, interrupts included. */
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event);

/* A thread woken by an operation may free the object at once. Operations
 * that cannot block do their kernel call and notify inside one critical
 * section (the woken side's own notify waits for it). Operations that block
 * cannot: they are counted in flight from before their kernel call until
 * after their notification, and the object's free drains them first. */

/** Counts a blocking operation on the object in flight. Threads only. */
void mivo_event_loop_link_enter(MivoEventLoopLink* link);
/** Ends an operation counted by enter; notifies event first when done. */
void mivo_event_loop_link_leave(MivoEventLoopLink* link, bool done, MivoEventLoopEvent event);
/** Waits until no operation is in flight; the object's free calls it. */
void mivo_event_loop_link_drain(MivoEventLoopLink* link);

#ifdef __cplusplus
}
#endif
