/*
 * Parses a tar command line, checks it, and packs or unpacks through a TarArchive, reporting with
 * printf. tar_command cuts the subcommand and the first path off args and uses what remains as the
 * second path. Only a known subcommand with both paths on a volume opens the storage record and
 * reaches compress or extract, whose result picks the closing RET line. Both helpers own their
 * archive object for one run and free it whether or not the open succeeded.
 */
#include "tar_command.h"

#include "core/kernel.h"
#include "core/record.h"
#include "tar/tar_archive.h"
#include "toolbox/path.h"
#include "toolbox/path_create_dir.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

struct Subcommand {
    const char* name;
    const char* description;
};

constexpr Subcommand subcommands[] = {
    {"c", "Compress directory to tar archive, <path> is the destination path, <args> is the "
          "source directory"},
    {"x", "Extract files from tar archive, <path> is the tar file path, <args> is the "
          "destination directory"},
};

void print_usage() {
    printf("Usage:\r\n");
    printf("tar <cmd> <path> <args>\r\n");
    printf("The path must start with /bkp or /ext\r\n");
    printf("Cmd list:\r\n");
    for(const Subcommand& s : subcommands) {
        printf("\t%s%s - %s\r\n", s.name, std::strlen(s.name) <= 8 ? "\t\t" : "\t", s.description);
    }
}

bool on_volume(const char* path) {
    // The slash after the volume name is part of the test, so "/ext/a.tar" passes while "/ext"
    // alone and "/extra/a.tar" do not.
    return std::strncmp(path, "/ext/", 5) == 0 || std::strncmp(path, "/bkp/", 5) == 0;
}

const char* outcome(bool ok) {
    return ok ? "\33[32msuccess\33[0m" : "\33[31mfailed\33[0m";
}

bool compress(Storage* storage, const char* archive_path, const char* folder) {
    if(!storage_dir_exists(storage, folder)) {
        printf("\033[31mError: Destination directory does not exist: %s\r\n\033[0m", folder);
        return false;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    bool ok = false;
    if(!tar_archive_open(archive, archive_path, TarOpenModeWrite)) {
        printf("\033[31mError: Failed to open archive for writing\r\n\033[0m");
    } else {
        printf("Compressing directory %s to %s\r\n", folder, archive_path);
        uint32_t start = mivo_get_tick();
        ok = tar_archive_add_dir(archive, folder, "");
        // tar_archive_finalize stands left of && so that it runs even after a failed add; the
        // other order would skip it. Success needs both.
        ok = tar_archive_finalize(archive) && ok;
        printf("Compression %s in %lu ms \r\n", outcome(ok),
               static_cast<unsigned long>(mivo_get_tick() - start));
    }
    tar_archive_free(archive);
    return ok;
}

bool extract(Storage* storage, const char* archive_path, const char* folder) {
    // The folder is created before the archive is opened, so a failed open leaves it behind.
    if(path_recursive_create_dir(storage, folder) != FSE_OK) {
        printf("\033[31mError: Failed to create directory: %s\r\n\033[0m", folder);
        return false;
    }
    TarArchive* archive = tar_archive_alloc(storage);
    bool ok = false;
    if(!tar_archive_open(archive, archive_path, TarOpenModeRead)) {
        printf("\033[31mError: Failed to open archive for reading\r\n\033[0m");
    } else {
        printf("Extracting archive %s to %s\r\n", archive_path, folder);
        uint32_t start = mivo_get_tick();
        ok = tar_archive_unpack_to(archive, folder, nullptr);
        printf("Decompression %s in %lu ms \r\n", outcome(ok),
               static_cast<unsigned long>(mivo_get_tick() - start));
    }
    tar_archive_free(archive);
    return ok;
}

} // namespace

extern "C" void tar_command(PipeSide* pipe, MivoString* args, void* context) {
    (void)pipe;
    (void)context;
    MivoString* cmd = mivo_string_alloc();
    MivoString* path = mivo_string_alloc();
    // Both reads consume args from the front: "c /ext/a.tar /ext/dir" gives cmd "c" and path
    // "/ext/a.tar", leaving "/ext/dir" in args. If nothing is left, the empty second path fails
    // on_volume below.
    if(!args_read_string_and_trim(args, cmd) ||
       !args_read_probably_quoted_string_and_trim(args, path)) {
        print_usage();
        printf("RET: 1\r\n");
    } else {
        const char* sub = mivo_string_get_cstr(cmd);
        const char* first = mivo_string_get_cstr(path);
        const char* second = mivo_string_get_cstr(args);
        bool known = std::strcmp(sub, "c") == 0 || std::strcmp(sub, "x") == 0;
        if(!known) {
            print_usage();
            printf("RET: 1\r\n");
        } else if(!on_volume(first) || !on_volume(second)) {
            // When both paths are wrong, only the first is reported.
            if(!on_volume(first)) {
                printf("\033[31mError: Destination path must start with %s or %s: %s\r\n\033[0m",
                       "/ext", "/bkp", first);
            } else {
                printf("\033[31mError: Source path must start with %s or %s: %s\r\n\033[0m", "/ext",
                       "/bkp", second);
            }
            printf("Example: tar %s /ext/backup.tar /ext/mydir\r\n", sub);
            printf("RET: 1\r\n");
        } else {
            Storage* storage = mivo::record_open(records::storage);
            // The whole subcommand was compared above, so its first letter is enough to tell the
            // two apart here.
            bool ok =
                sub[0] == 'c' ? compress(storage, first, second) : extract(storage, first, second);
            mivo_record_close(RECORD_STORAGE);
            printf(ok ? "RET: 0\r\n" : "RET: 1\r\n");
        }
    }
    mivo_string_free(path);
    mivo_string_free(cmd);
}
