/*
 * Works on path text alone, without asking storage whether anything exists. Results go into
 * strings or buffers of the caller. The dirname, append and concat functions clean the path first,
 * while the filename and extension functions take it as it stands.
 */
#include "toolbox/path.h"

#include "core/check.h"

#include <cstring>
#include <string_view>

namespace {

constexpr const char* blanks = " \t\r\n";

// The result may be MIVO_STRING_FAILURE, which callers must rule out before using it as a
// position.
size_t last_slash(const MivoString* s) {
    return mivo_string_search_rchar(s, '/', 0);
}

} // namespace

extern "C" void path_cleanup(MivoString* path) {
    mivo_string_trim(path, blanks);
    size_t size = mivo_string_size(path);
    // The size test ends the loop for a path of nothing but "/", which becomes empty.
    while(size > 0 && mivo_string_get_char(path, size - 1) == '/')
        size--;
    mivo_string_left(path, size);
}

extern "C" void path_extract_filename(const MivoString* path, MivoString* name,
                                      bool trim_extension) {
    size_t slash = last_slash(path);
    mivo_string_set(name, path);
    if(slash != MIVO_STRING_FAILURE)
        mivo_string_right(name, slash + 1);
    if(trim_extension) {
        size_t dot = mivo_string_search_rchar(name, '.', 0);
        // A dot at position 0 is left alone, since cutting there would turn ".cfg" into an empty
        // name.
        if(dot != MIVO_STRING_FAILURE && dot > 0)
            mivo_string_left(name, dot);
    }
}

extern "C" void path_extract_filename_no_ext(const char* path, MivoString* name) {
    mivo_check(path != nullptr);
    std::string_view p(path);
    size_t start = p.rfind('/');
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t dot = p.rfind('.');
    // A dot before start belongs to a directory: in "/a.b/file" the dot is at 2 and start is 5, so
    // the name runs to the end.
    size_t end = (dot == std::string_view::npos || dot < start) ? p.size() : dot;
    mivo_string_set_str(name, path);
    mivo_string_mid(name, start, end - start);
}

extern "C" void path_extract_extension(const MivoString* path, char* extension,
                                       size_t extension_size) {
    mivo_check(extension != nullptr && extension_size > 0);
    size_t slash = last_slash(path);
    size_t dot = mivo_string_search_rchar(path, '.', 0);
    if(slash == MIVO_STRING_FAILURE || dot == MIVO_STRING_FAILURE || dot < slash)
        return;
    const char* text = mivo_string_get_cstr(path) + dot;
    size_t n = std::strlen(text);
    // One byte stays reserved for the terminator: ".json" into a buffer of 4 gives ".js".
    if(n > extension_size - 1)
        n = extension_size - 1;
    std::memcpy(extension, text, n);
    extension[n] = '\0';
}

extern "C" void path_extract_dirname(const char* path, MivoString* dirname) {
    mivo_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = last_slash(dirname);
    // Without a "/" the cleaned name itself remains, a case that path_recursive_create_dir tests
    // for.
    if(slash != MIVO_STRING_FAILURE)
        mivo_string_left(dirname, slash);
}

extern "C" void path_append(MivoString* path, const char* suffix) {
    mivo_check(suffix != nullptr);
    path_cleanup(path);
    MivoString* tail = mivo_string_alloc_set_str(suffix);
    // Blanks go first so that the "/" behind them is reached: "/ext/" and " /a/b/ " give
    // "/ext/a/b".
    mivo_string_trim(tail, blanks);
    mivo_string_trim(tail, "/");
    mivo_string_push_back(path, '/');
    mivo_string_cat(path, tail);
    mivo_string_free(tail);
}

extern "C" void path_concat(const char* path, const char* suffix, MivoString* out) {
    mivo_string_set_str(out, path);
    path_append(out, suffix);
}
