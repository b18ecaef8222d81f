#include "storage/storage_cli.h"

#include "core/kernel.h"
#include "core/record.h"
#include "core/scoped.h"
#include "core/thread.h"
#include "mivo_hal_nvm.h"
#include "power/power.h"
#include "storage/storage.h"
#include "storage/storage_dir_walk.h"
#include "tar/tar_archive.h"
#include "toolbox/md5_calc.h"
#include "toolbox/strint.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr char kCtrlC = 0x03;
constexpr size_t kReadPiece = 128;
constexpr size_t kWriteBuffer = 512;
// read_chunks sends a block in pieces of this size, so a large block
// never needs a buffer of its own size.
constexpr size_t kChunkPiece = 512;
constexpr size_t kWriteChunkPiece = 1024;
constexpr size_t kNameLength = 256;

// The command's own small RAII helpers: everything opened is closed on
// every path out of a subcommand.
struct StorageRecord : mivo::OpenRecord<Storage> {
    StorageRecord() : OpenRecord(records::storage) {}
};

class FileHandle {
  public:
    explicit FileHandle(Storage* storage) : file_(storage_file_alloc(storage)) {}
    ~FileHandle() {
        storage_file_free(file_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    File* get() const {
        return file_;
    }

  private:
    File* file_;
};

using mivo::String;

void print_error(FS_Error error) {
    printf("Storage error: %s\r\n", storage_error_get_desc(error));
}

void print_file_error(File* file) {
    print_error(storage_file_get_error(file));
}

// A write that fell short with no error of its own (a full volume) still
// failed: it must not read as "OK".
void print_short_write_error(File* file) {
    FS_Error error = storage_file_get_error(file);
    print_error(error == FSE_OK ? FSE_INTERNAL : error);
}

// Raw bytes go straight to the pipe, after whatever text is still buffered.
bool send_raw(PipeSide* pipe, const void* data, size_t size) {
    mivo_thread_stdout_flush();
    return pipe_send(pipe, data, size) == size;
}

// One byte from the other end; false once the pipe is closed.
bool receive_byte(PipeSide* pipe, char* c) {
    mivo_thread_stdout_flush();
    return pipe_receive(pipe, c, 1) == 1;
}

// The whole remaining text as an unsigned decimal number, digits only.
bool parse_decimal(const char* text, uint32_t* value) {
    if(*text == '\0')
        return false;
    for(const char* c = text; *c != '\0'; c++) {
        if(*c < '0' || *c > '9')
            return false;
    }
    char* end = nullptr;
    uint32_t parsed = 0;
    if(strint_to_uint32(text, &end, &parsed, 10) != StrintParseNoError)
        return false;
    if(end == nullptr || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

void print_entry(const char* name, const FileInfo& info) {
    if(file_info_is_dir(&info)) {
        printf("\t[D] %s\r\n", name);
    } else {
        printf("\t[F] %s %" PRIu64 "b\r\n", name, info.size);
    }
}

void print_usage();

void command_list(PipeSide*, const char* path, MivoString*) {
    if(std::strcmp(path, "/") == 0) {
        printf("\t[D] bkp\r\n");
        printf("\t[D] ext\r\n");
        return;
    }
    StorageRecord storage;
    FileHandle dir(storage.get());
    if(!storage_dir_open(dir.get(), path)) {
        print_file_error(dir.get());
        return;
    }
    std::vector<char> name(kNameLength);
    FileInfo info{};
    bool any = false;
    while(storage_dir_read(dir.get(), &info, name.data(), static_cast<uint16_t>(name.size()))) {
        print_entry(name.data(), info);
        any = true;
    }
    // The end of the listing reads as "not exist"; anything else broke it.
    FS_Error error = storage_file_get_error(dir.get());
    if(error != FSE_OK && error != FSE_NOT_EXIST) {
        print_error(error);
    } else if(!any) {
        printf("\tEmpty\r\n");
    }
    storage_dir_close(dir.get());
}

void walk_tree(Storage* storage, const char* path) {
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, true);
    if(!dir_walk_open(walk, path)) {
        print_error(dir_walk_get_error(walk));
    } else {
        String entry;
        FileInfo info{};
        bool any = false;
        DirWalkResult result;
        while((result = dir_walk_read(walk, entry.get(), &info)) == DirWalkOK) {
            print_entry(entry.c_str(), info);
            any = true;
        }
        if(result == DirWalkError) {
            print_error(dir_walk_get_error(walk));
        } else if(!any) {
            printf("\tEmpty\r\n");
        }
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
}

void command_tree(PipeSide*, const char* path, MivoString*) {
    StorageRecord storage;
    if(std::strcmp(path, "/") == 0) {
        printf("\t[D] bkp\r\n");
        walk_tree(storage.get(), STORAGE_BKP_PATH_PREFIX);
        printf("\t[D] ext\r\n");
        walk_tree(storage.get(), STORAGE_EXT_PATH_PREFIX);
    } else {
        walk_tree(storage.get(), path);
    }
}

void command_stat(PipeSide*, const char* path, MivoString*) {
    if(std::strcmp(path, "/") == 0) {
        printf("Storage\r\n");
        return;
    }
    StorageRecord storage;
    if(std::strcmp(path, STORAGE_EXT_PATH_PREFIX) == 0 ||
       std::strcmp(path, STORAGE_BKP_PATH_PREFIX) == 0) {
        uint64_t total = 0;
        uint64_t free_space = 0;
        bool read_only = false;
        FS_Error error =
            storage_common_fs_info(storage.get(), path, &total, &free_space, &read_only);
        if(error != FSE_OK) {
            print_error(error);
        } else {
            printf("Storage%s, %" PRIu64 "KiB total, %" PRIu64 "KiB free\r\n",
                   read_only ? ", read-only" : "", total / 1024, free_space / 1024);
        }
        return;
    }
    FileInfo info{};
    FS_Error error = storage_common_stat(storage.get(), path, &info);
    if(error != FSE_OK) {
        print_error(error);
    } else if(file_info_is_dir(&info)) {
        printf("Directory\r\n");
    } else {
        printf("File, size: %" PRIu64 "b\r\n", info.size);
    }
}

// Card texts are fixed-size fields: never read past them.
std::string_view field(const char* text, size_t size) {
    return std::string_view(text, strnlen(text, size));
}

void command_info(PipeSide*, const char* path, MivoString*) {
    StorageRecord storage;
    SDInfo info{};
    FS_Error error = storage_sd_info(storage.get(), path, &info);
    if(error != FSE_OK) {
        print_error(error);
        return;
    }
    const std::string_view label = field(info.label, sizeof(info.label));
    const std::string_view oem = field(info.oem_id, sizeof(info.oem_id));
    const std::string_view product = field(info.product_name, sizeof(info.product_name));
    const uint32_t used = info.kb_total >= info.kb_free ? info.kb_total - info.kb_free : 0;
    printf("Label: %.*s\r\nType: %s\r\nTotal: %" PRIu32 "KiB\r\nFree: %" PRIu32
           "KiB\r\nUsed: %" PRIu32 "KiB\r\nID: %02x%.*s %.*s v%i.%i\r\nSN: %04" PRIx32
           " %02i/%i\r\n",
           static_cast<int>(label.size()), label.data(), sd_api_get_fs_type_text(info.fs_type),
           info.kb_total, info.kb_free, used, static_cast<unsigned>(info.manufacturer_id),
           static_cast<int>(oem.size()), oem.data(), static_cast<int>(product.size()),
           product.data(), static_cast<int>(info.product_revision_major),
           static_cast<int>(info.product_revision_minor), info.product_serial_number,
           static_cast<int>(info.manufacturing_month), static_cast<int>(info.manufacturing_year));
}

void command_timestamp(PipeSide*, const char* path, MivoString*) {
    StorageRecord storage;
    uint32_t timestamp = 0;
    if(storage_common_timestamp(storage.get(), path, &timestamp) != FSE_OK) {
        printf("Invalid arguments\r\n");
    } else {
        printf("Timestamp %" PRIu32 "\r\n", timestamp);
    }
}

void command_md5(PipeSide*, const char* path, MivoString*) {
    StorageRecord storage;
    FileHandle file(storage.get());
    String digest;
    FS_Error error = FSE_OK;
    if(md5_string_calc_file(file.get(), path, digest.get(), &error)) {
        printf("%s\r\n", digest.c_str());
    } else {
        // A failed read may leave the handle's error at OK: still a failure.
        print_error(error == FSE_OK ? FSE_INTERNAL : error);
    }
}

void command_read(PipeSide* pipe, const char* path, MivoString*) {
    StorageRecord storage;
    FileHandle file(storage.get());
    if(!storage_file_open(file.get(), path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        print_file_error(file.get());
        return;
    }
    printf("Size: %" PRIu64 "\r\n", storage_file_size(file.get()));
    std::vector<uint8_t> buffer(kReadPiece);
    bool failed = false;
    for(;;) {
        const size_t got = storage_file_read(file.get(), buffer.data(), buffer.size());
        if(got > 0 && !send_raw(pipe, buffer.data(), got))
            break;
        if(got < buffer.size()) {
            failed = storage_file_get_error(file.get()) != FSE_OK;
            break;
        }
    }
    printf("\r\n");
    if(failed)
        print_file_error(file.get());
    storage_file_close(file.get());
}

void command_write(PipeSide* pipe, const char* path, MivoString*) {
    StorageRecord storage;
    FileHandle file(storage.get());
    if(!storage_file_open(file.get(), path, FSAM_WRITE, FSOM_OPEN_APPEND)) {
        print_file_error(file.get());
        return;
    }
    printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
    std::vector<char> buffer;
    buffer.reserve(kWriteBuffer);
    auto flush_buffer = [&]() {
        if(buffer.empty())
            return true;
        const size_t written = storage_file_write(file.get(), buffer.data(), buffer.size());
        const bool ok = written == buffer.size();
        buffer.clear();
        if(!ok)
            print_short_write_error(file.get());
        return ok;
    };
    char c = 0;
    while(receive_byte(pipe, &c)) {
        if(c == kCtrlC) {
            flush_buffer();
            break;
        }
        send_raw(pipe, &c, 1);
        buffer.push_back(c);
        if(buffer.size() == kWriteBuffer && !flush_buffer())
            break;
    }
    printf("\r\n");
    storage_file_close(file.get());
}

void command_copy_or_rename(const char* path, MivoString* args, bool rename) {
    String new_path;
    if(!args_read_probably_quoted_string_and_trim(args, new_path.get())) {
        print_usage();
        return;
    }
    StorageRecord storage;
    FS_Error error = rename ? storage_common_rename(storage.get(), path, new_path.c_str())
                            : storage_common_copy(storage.get(), path, new_path.c_str());
    if(error != FSE_OK)
        print_error(error);
}

void command_copy(PipeSide*, const char* path, MivoString* args) {
    command_copy_or_rename(path, args, false);
}

void command_rename(PipeSide*, const char* path, MivoString* args) {
    command_copy_or_rename(path, args, true);
}

void command_remove(PipeSide*, const char* path, MivoString*) {
    StorageRecord storage;
    FS_Error error = storage_common_remove(storage.get(), path);
    if(error != FSE_OK)
        print_error(error);
}

void command_mkdir(PipeSide*, const char* path, MivoString*) {
    StorageRecord storage;
    FS_Error error = storage_common_mkdir(storage.get(), path);
    if(error != FSE_OK)
        print_error(error);
}

bool print_extracted(const char* name, bool is_directory, void*) {
    printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
    return true;
}

void command_extract(PipeSide*, const char* path, MivoString* args) {
    String destination;
    if(!args_read_probably_quoted_string_and_trim(args, destination.get())) {
        print_usage();
        return;
    }
    StorageRecord storage;
    TarArchive* archive = tar_archive_alloc(storage.get());
    if(!tar_archive_open(archive, path, tar_archive_get_mode_for_path(path))) {
        printf("Failed to open archive\r\n");
    } else {
        printf("Unpacking to %s\r\n", destination.c_str());
        tar_archive_set_file_callback(archive, print_extracted, nullptr);
        const uint32_t start = mivo_get_tick();
        const bool ok = tar_archive_unpack_to(archive, destination.c_str(), nullptr);
        printf("Decompression %s in %" PRIu32 " ticks \r\n", ok ? "success" : "failed",
               mivo_get_tick() - start);
    }
    tar_archive_free(archive);
}

// y or Y: true; n or N: false; every other byte is ignored. answered stays
// false when the pipe closed first.
bool ask_yes_no(PipeSide* pipe, bool* answered) {
    char c = 0;
    while(receive_byte(pipe, &c)) {
        if(c == 'y' || c == 'Y') {
            *answered = true;
            return true;
        }
        if(c == 'n' || c == 'N') {
            *answered = true;
            return false;
        }
    }
    *answered = false;
    return false;
}

void command_format(PipeSide* pipe, const char* path, MivoString*) {
    printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n", path);
    bool answered = false;
    const bool yes = ask_yes_no(pipe, &answered);
    if(!answered)
        return;
    if(!yes) {
        printf("Cancelled.\r\n");
        return;
    }
    printf("Formatting, please wait...\r\n");
    StorageRecord storage;
    FS_Error error = storage_sd_format(storage.get(), path);
    if(error != FSE_OK) {
        print_error(error);
    } else {
        printf("Patition was successfully formatted.\r\n");
    }
}

void command_mkfs(PipeSide* pipe, const char* path, MivoString*) {
    printf("Creating filesystem on \"%s\". All data will be lost and device will be rebooted! "
           "Are you sure (y/n)?\r\n",
           path);
    bool answered = false;
    const bool yes = ask_yes_no(pipe, &answered);
    if(!answered)
        return;
    if(!yes) {
        printf("Cancelled.\r\n");
        return;
    }
    printf("Creating filesystem, please wait...\r\n");
    FS_Error error;
    {
        StorageRecord storage;
        error = storage_sd_make_filesystem(storage.get(), path);
    }
    if(error != FSE_OK) {
        print_error(error);
        return;
    }
    printf("Filesystem was successfully created.\r\n");
    mivo_hal_nvm_reset();
    printf("Rebooting...\r\n");
    mivo_thread_stdout_flush();
    mivo_delay_ms(100);
    // Through the power service, which resets the co-processor first.
    power_reboot(mivo::record_open(records::power), PowerRebootNormal);
}

void command_read_chunks(PipeSide* pipe, const char* path, MivoString* args) {
    uint32_t block = 0;
    if(!parse_decimal(mivo_string_get_cstr(args), &block)) {
        print_usage();
        return;
    }
    StorageRecord storage;
    FileHandle file(storage.get());
    if(!storage_file_open(file.get(), path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        print_file_error(file.get());
        return;
    }
    const uint64_t size = storage_file_size(file.get());
    printf("Size: %" PRIu64 "\r\n", size);
    std::vector<uint8_t> buffer(std::min<size_t>(kChunkPiece, block == 0 ? 1 : block));
    uint64_t remaining = block == 0 ? 0 : size;
    bool stop = false;
    while(remaining > 0 && !stop) {
        printf("\r\nReady?\r\n");
        char ack = 0;
        if(!receive_byte(pipe, &ack))
            break;
        uint64_t in_block = std::min<uint64_t>(block, remaining);
        while(in_block > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), in_block));
            const size_t got = storage_file_read(file.get(), buffer.data(), want);
            if(got > 0 && !send_raw(pipe, buffer.data(), got)) {
                stop = true;
                break;
            }
            in_block -= got;
            remaining -= got;
            if(got < want) {
                // The file ended early or the read failed: the size line
                // promised more than there is, so say why.
                printf("\r\n");
                FS_Error error = storage_file_get_error(file.get());
                print_error(error == FSE_OK ? FSE_INTERNAL : error);
                stop = true;
                break;
            }
        }
    }
    printf("\r\n");
    storage_file_close(file.get());
}

void command_write_chunk(PipeSide* pipe, const char* path, MivoString* args) {
    uint32_t size = 0;
    if(!parse_decimal(mivo_string_get_cstr(args), &size)) {
        print_usage();
        return;
    }
    StorageRecord storage;
    FileHandle file(storage.get());
    if(!storage_file_open(file.get(), path, FSAM_WRITE, FSOM_OPEN_APPEND)) {
        print_file_error(file.get());
        return;
    }
    printf("Ready\r\n");
    mivo_thread_stdout_flush();
    std::vector<uint8_t> buffer(std::min<size_t>(kWriteChunkPiece, size == 0 ? 1 : size));
    uint32_t remaining = size;
    while(remaining > 0) {
        const size_t piece = std::min<size_t>(buffer.size(), remaining);
        // Only a piece that arrived whole is appended: the bytes of a piece
        // cut short by a closed pipe never reach the file.
        if(pipe_receive(pipe, buffer.data(), piece) != piece)
            break;
        if(storage_file_write(file.get(), buffer.data(), piece) != piece) {
            print_short_write_error(file.get());
            break;
        }
        remaining -= static_cast<uint32_t>(piece);
    }
    storage_file_close(file.get());
}

typedef void (*StorageCliHandler)(PipeSide* pipe, const char* path, MivoString* args);

struct StorageCliCommand {
    const char* name;
    StorageCliHandler handler;
    const char* description;
};

constexpr StorageCliCommand storage_cli_commands[] = {
    {"write_chunk", command_write_chunk,
     "read data from cli and append it to file, <args> should contain how many bytes you want to "
     "write"},
    {"read_chunks", command_read_chunks,
     "read data from file and print file size and content to cli, <args> should contain how many "
     "bytes you want to read in block"},
    {"list", command_list, "list files and dirs"},
    {"md5", command_md5, "md5 hash of the file"},
    {"stat", command_stat, "info about file or dir"},
    {"info", command_info, "get FS info"},
    {"tree", command_tree, "list files and dirs, recursive"},
    {"read", command_read, "read text from file and print file size and content to cli"},
    {"write", command_write, "read text from cli and append it to file, stops by ctrl+c"},
    {"copy", command_copy, "copy file to new file, <args> must contain new path"},
    {"remove", command_remove, "delete the file or directory"},
    {"rename", command_rename, "move file to new file, <args> must contain new path"},
    {"mkdir", command_mkdir, "creates a new directory"},
    {"timestamp", command_timestamp, "last modification timestamp"},
    {"extract", command_extract, "extract tar archive to destination"},
    {"format", command_format, "format filesystem on specified partition"},
    {"mkfs", command_mkfs, "create filesystem, path must be \"/\""},
};

void print_usage() {
    printf("Usage:\r\n");
    printf("storage <cmd> <path> <args>\r\n");
    printf("The path must start with /bkp or /ext\r\n");
    printf("Cmd list:\r\n");
    for(const StorageCliCommand& command : storage_cli_commands) {
        printf("\t%s%s - %s\r\n", command.name, std::strlen(command.name) <= 8 ? "\t\t" : "\t",
               command.description);
    }
}

} // namespace

extern "C" void storage_cli_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)context;
    String cmd;
    String path;
    if(!args_read_string_and_trim(args, cmd.get()) ||
       !args_read_probably_quoted_string_and_trim(args, path.get())) {
        print_usage();
        return;
    }
    for(const StorageCliCommand& command : storage_cli_commands) {
        if(std::strcmp(cmd.c_str(), command.name) == 0) {
            command.handler(pipe, path.c_str(), args);
            return;
        }
    }
    print_usage();
}
