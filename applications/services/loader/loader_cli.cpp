/**
 * @file loader_cli.cpp
 * The command line's "loader": open an application through the desktop (so
 * that the change gets its transition) or stop the running one.
 */
#include "loader_cli.h"

#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "core/mivo_string.h"
#include "core/record.h"
#include "desktop/desktop.h"
#include "loader.h"

namespace {

void loader_cli_print_usage() {
    puts("Usage:\r");
    puts("loader <cmd> <args>\r");
    puts("Cmd list:\r");
    puts("\topen <Application Name:string>\t - Open application by name\r");
    puts("\tkill\t - Kill the current application\r");
}

// The name may be quoted so that it can hold spaces; whatever follows it becomes the application's
// argument text. For example, `open "My App" /some/file` gives the name `My App` and the arguments
// `/some/file`.
void loader_cli_open(MivoString* args, Desktop* desktop) {
    MivoString* name = mivo_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, name)) {
        puts("No application provided\r");
        mivo_string_free(name);
        return;
    }
    mivo_string_trim(args, "  \n\r\t");
    // Blank rest is handed on as null, meaning no arguments. Otherwise the pointer leads into
    // `args` itself, so that string must not change before the desktop call returns.
    const char* app_args = mivo_string_empty(args) ? nullptr : mivo_string_get_cstr(args);
    if(!desktop_replace_current_app(desktop, mivo_string_get_cstr(name), app_args)) {
        printf("Failed to launch %s", mivo_string_get_cstr(name));
    }
    mivo_string_free(name);
}

void loader_cli_kill(Loader* loader) {
    // Success here means that the application accepted the exit request; its thread may still be
    // winding down when the text is printed.
    switch(loader_stop(loader)) {
        case LoaderStatusOk:
            puts("App stopped successfully\r");
            break;
        case LoaderStatusErrorAppNotRunning:
            puts("No app running\r");
            break;
        case LoaderStatusErrorNoSignalHandler:
            puts("Failed to stop: update app to support signals\r");
            break;
        default:
            printf("Failed to stop: unexpected loader status");
            break;
    }
}

} // namespace

void loader_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    auto* loader = mivo::record_open(records::loader);
    auto* desktop = mivo::record_open(records::desktop);
    // Both records are open by now and are closed, with `cmd` freed, at the single exit below, so
    // a branch must not return early.
    MivoString* cmd = mivo_string_alloc();
    if(!args_read_string_and_trim(args, cmd)) {
        loader_cli_print_usage();
    } else if(mivo_string_equal_str(cmd, "open")) {
        loader_cli_open(args, desktop);
    } else if(mivo_string_equal_str(cmd, "kill")) {
        loader_cli_kill(loader);
    } else {
        // An unknown command gets the same help as a missing one.
        loader_cli_print_usage();
    }
    mivo_string_free(cmd);
    mivo_record_close(RECORD_DESKTOP);
    mivo_record_close(RECORD_LOADER);
}
