/*
 * Runs the shell command's subcommands on top of the client functions. The first word of the
 * arguments selects a row in a table, and that row's handler gets the rest, which only remove
 * looks at. Create copies from the co-processor to the file and restore goes the other way, while
 * verify reads both and compares them. Handlers report through coloured text and a RET line.
 */
#include "crypto_backup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/cli_args.h"

namespace {

struct Subcommand {
    const char* name;
    const char* help;
    void (*handler)(MivoString* args);
};

void green(const char* format, const char* path) {
    printf("\033[32m");
    printf(format, path);
    printf("\r\n\033[0m");
}

// The format may hold at most one %s, filled with the path. Plain text is passed as the path with
// "%s" as the format, so a percent sign in it would be printed as it is.
void red(const char* format, const char* path = CRYPTO_BACKUP_FILE_PATH) {
    printf("\033[31m");
    printf(format, path);
    printf("\r\n\033[0m");
}

// Zero means success, as with a process exit code.
void ret(bool ok) {
    printf(ok ? "RET: 0\r\n" : "RET: 1\r\n");
}

// Owns one 20480-byte heap block and frees it on every return path. Copying is deleted because two
// owners would free the same block twice.
struct Buffer {
    Buffer() : data(static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE))) {}
    ~Buffer() {
        free(data);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* data;
};

void crypto_backup_client_create(MivoString*) {
    Buffer buffer;
    if(!crypto_backup_client_read_917_user_data(buffer.data, CRYPTO_BACKUP_USER_DATA_SIZE))
        return;
    // Fails when a backup already exists, so the old file has to be removed before a new one can
    // be created.
    if(!crypto_backup_client_file_write(buffer.data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
        red("Error: Failed to create to %s");
        ret(false);
        return;
    }
    green("Data successfully created to %s", CRYPTO_BACKUP_FILE_PATH);
    ret(true);
}

void crypto_backup_client_remove(MivoString* args) {
    // What is left of the arguments must be exactly "Yes"; with anything else, or nothing, the
    // file stays and the warning is printed.
    if(!mivo_string_equal_str(args, "Yes")) {
        red("%s", "Deleting this file in the future may result in the device not functioning "
                  "properly.");
        ret(false);
        return;
    }
    if(!crypto_backup_client_file_delete()) {
        red("Error: Failed to remove file %s");
        ret(false);
        return;
    }
    green("File %s removed successfully", CRYPTO_BACKUP_FILE_PATH);
    ret(true);
}

void crypto_backup_client_restore(MivoString*) {
    Buffer buffer;
    // The whole file is read before the co-processor is contacted, so a missing or short backup
    // stops here, ahead of the wipe.
    if(!crypto_backup_client_file_read(buffer.data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
        red("Error: Failed to read data from %s");
        ret(false);
        return;
    }
    if(!crypto_backup_client_write_917_user_data(buffer.data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
        red("Error: Failed to restore data to %s");
        ret(false);
        return;
    }
    green("Data successfully restored to %s", CRYPTO_BACKUP_FILE_PATH);
    ret(true);
}

// Needs two buffers, 40960 bytes together. A failed read prints its own error and then the general
// one below; a single differing byte gives only the general one.
void crypto_backup_client_verify(MivoString*) {
    Buffer device;
    Buffer file;
    bool ok = true;
    if(!crypto_backup_client_read_917_user_data(device.data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
        red("%s", "Error: Failed to read user data");
        ok = false;
    } else if(!crypto_backup_client_file_read(file.data, CRYPTO_BACKUP_USER_DATA_SIZE)) {
        red("%s", "Error: Failed to read data from file");
        ok = false;
    } else {
        ok = memcmp(device.data, file.data, CRYPTO_BACKUP_USER_DATA_SIZE) == 0;
    }
    if(!ok) {
        red("Error: Data verification failed to %s");
        ret(false);
        return;
    }
    green("Data verification successful to %s", CRYPTO_BACKUP_FILE_PATH);
    ret(true);
}

// Both the lookup and the usage text walk this table, so a new row is enough to add a subcommand.
constexpr Subcommand crypto_backup_client_cli_commands[] = {
    {"create", "create user_data NWP", crypto_backup_client_create},
    {"remove", "remove user_data NWP", crypto_backup_client_remove},
    {"restore", "restore user_data NWP", crypto_backup_client_restore},
    {"verify", "verify user_data NWP", crypto_backup_client_verify},
};

void print_usage() {
    printf("Usage:\r\n");
    printf("crypto_backup <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    for(const Subcommand& row : crypto_backup_client_cli_commands)
        printf("\t%s%s - %s\r\n", row.name, strlen(row.name) <= 8 ? "\t\t" : "\t", row.help);
}

} // namespace

extern "C" void crypto_backup_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    MivoString* word = mivo_string_alloc();
    const Subcommand* chosen = nullptr;
    // Moves the first word out of args: "remove Yes" gives the word "remove" and leaves "Yes" for
    // the handler. No word or an unknown one leads to the usage text.
    if(args_read_string_and_trim(args, word)) {
        for(const Subcommand& row : crypto_backup_client_cli_commands) {
            if(mivo_string_equal_str(word, row.name))
                chosen = &row;
        }
    }
    if(chosen == nullptr) {
        print_usage();
    } else {
        chosen->handler(args);
    }
    mivo_string_free(word);
}
