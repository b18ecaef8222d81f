/**
 * @file loader_thread.h
 * The loader's entry on its service thread "LoaderSrv" (application id
 * "loader"), started once per process and kept for it, as the services
 * table starts it.
 */
#pragma once

#include "core/record.h"
#include "core/thread.h"
#include "loader/loader.h"

namespace mivo_test {

/** Starts the thread on the first call and returns the loader once its
 *  record is published. */
inline Loader* loader_thread_start() {
    static Loader* loader = [] {
        MivoThread* thread = mivo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        mivo_thread_set_appid(thread, "loader");
        mivo_thread_start(thread);
        return static_cast<Loader*>(mivo_record_open(RECORD_LOADER));
    }();
    return loader;
}

} // namespace mivo_test
