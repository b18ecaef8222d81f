/**
 * @file lottie.h
 * Lottie service: renders Lottie animations on a thread of its own and
 * hands every frame (ARGB8888, premultiplied) to its task's callback.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stddef.h>

#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"

/** Largest Lottie file read into memory, bytes. */
#define LOTTIE_MAX_FILE_SIZE (512U * 1024U)
/** Largest canvas a file may ask for: four times the back display's 160x80
 *  in ARGB8888, bytes. */
#define LOTTIE_MAX_CANVAS_SIZE (160U * 80U * 4U * 4U)

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

/** Called on the service thread after each rendered frame; the buffer is
 *  the task's and valid during the call only. */
typedef void (*LottieServiceTaskCallback)(const uint32_t* frame, void* context);

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    uint32_t canvas_buf_size; /**< bytes */
} LottieServiceTaskInfo;

LottieServiceTask* lottie_service_task_alloc(LottieService* service,
                                             LottieServiceTaskCallback callback, void* context);
/** Stops the task and frees everything it holds. */
void lottie_service_task_free(LottieServiceTask* task);
/** Loads a Lottie file; false when it cannot be used (also for a file
 *  without frames or duration, over LOTTIE_MAX_FILE_SIZE, or whose canvas
 *  is over LOTTIE_MAX_CANVAS_SIZE or more than the free heap holds). */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* path);
/** Overrides slots of the loaded animation with the given slot data;
 *  false when the text is not slot data or names a slot the file lacks. */
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_text);
/** False (nothing copied) while no source is loaded. */
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info);
/** Starts playing at the file's rate; false while no source is loaded. */
bool lottie_service_task_start(LottieServiceTask* task);

/** Service entry of the services table. */
int32_t lottie_srv(void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<LottieService> lottie{RECORD_LOTTIE};
} // namespace records
#endif
