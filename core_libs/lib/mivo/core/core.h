/**
 * @file core.h
 * The whole core runtime.
 */
#pragma once

#include "core/base.h"
#include "core/check.h"
#include "core/crash.h"
#include "core/api_lock.h"
#include "core/event_flag.h"
#include "core/init.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"
#include "core/thread.h"
#include "core/timer.h"

#if __has_include("core/memmgr.h")
#include "core/memmgr.h"
#endif
#if __has_include("core/mivo_string.h")
#include "core/mivo_string.h"
#endif
#if __has_include("core/event_loop.h")
#include "core/event_loop.h"
#endif
#if __has_include("core/record.h")
#include "core/record.h"
#endif
#if __has_include("core/pubsub.h")
#include "core/pubsub.h"
#endif
#if __has_include("core/state.h")
#include "core/state.h"
#endif
