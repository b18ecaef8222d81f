// Path rules of the FatFs stand-in: drive prefixes, FatFs name rules,
// case-insensitive lookup, and confinement to the volume folder.
#include "ff_internal.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace ff_host {

namespace {

// Up-cases UTF-8 text code point by code point, as FatFs compares names.
std::u32string fold(const std::string& s) {
    std::u32string out;
    for(size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        if(i + len > s.size())
            len = 1, cp = c; // a cut sequence compares as bytes
        for(size_t k = 1; k < len; k++) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        i += len;
        out.push_back(static_cast<char32_t>(ff_wtoupper(cp)));
    }
    return out;
}

bool is_link(const std::string& host) {
    struct stat st;
    return lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// FatFs's long-name rules for one path component.
FRESULT clean_component(std::string* name) {
    if(*name == "." || *name == "..")
        return FR_INVALID_NAME;
    while(!name->empty() && (name->back() == '.' || name->back() == ' '))
        name->pop_back();
    if(name->empty() || name->size() > FF_MAX_LFN)
        return FR_INVALID_NAME;
    for(unsigned char c : *name) {
        if(c < 0x20 || c == 0x7F || std::strchr("\"*:<>?|", c) != nullptr)
            return FR_INVALID_NAME;
    }
    return FR_OK;
}

} // namespace

bool names_equal(const std::string& a, const std::string& b) {
    return a == b || fold(a) == fold(b);
}

std::vector<Entry> list_folder(const std::string& host_folder) {
    std::vector<Entry> out;
    std::error_code ec;
    for(const auto& e : std::filesystem::directory_iterator(host_folder, ec)) {
        std::filesystem::file_status st = e.symlink_status(ec);
        if(ec)
            continue;
        // Links and special files do not exist for the firmware.
        if(!std::filesystem::is_directory(st) && !std::filesystem::is_regular_file(st))
            continue;
        out.push_back({e.path().filename().string(), std::filesystem::is_directory(st)});
    }
    // A stable order: host folders have none of their own.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        auto fa = fold(a.name), fb = fold(b.name);
        return fa != fb ? fa < fb : a.name < b.name;
    });
    return out;
}

FRESULT parse_drive(const char* path, int* vol, const char** rest) {
    if(path == nullptr)
        return FR_INVALID_NAME;
    *vol = 0;
    *rest = path;
    const char* colon = std::strchr(path, ':');
    if(colon != nullptr) {
        // Only a drive number may stand before a colon.
        if(colon - path != 1 || path[0] < '0' || path[0] > '9')
            return FR_INVALID_DRIVE;
        *vol = path[0] - '0';
        *rest = colon + 1;
    }
    if(*vol >= FF_VOLUMES)
        return FR_INVALID_DRIVE;
    return FR_OK;
}

FRESULT resolve(const char* path, Resolved* out) {
    *out = Resolved{};
    const char* rest = nullptr;
    FRESULT res = parse_drive(path, &out->vol, &rest);
    if(res != FR_OK)
        return res;

    std::vector<std::string> parts;
    std::string cur;
    for(const char* p = rest;; p++) {
        if(*p == '/' || *p == '\\' || *p == '\0') {
            if(!cur.empty())
                parts.push_back(cur); // doubled separators fold
            cur.clear();
            if(*p == '\0')
                break;
        } else {
            cur.push_back(*p);
        }
    }
    for(std::string& part : parts) {
        res = clean_component(&part);
        if(res != FR_OK)
            return res;
    }

    std::string folder = volume_folder(out->vol);
    out->host = folder;
    out->is_root = parts.empty();
    out->exists = true;
    out->is_dir = true;
    for(size_t i = 0; i < parts.size(); i++) {
        bool last = i + 1 == parts.size();
        out->parent = out->host;
        out->name = parts[i];
        const Entry* found = nullptr;
        std::vector<Entry> entries = list_folder(out->host);
        for(const Entry& e : entries) {
            if(names_equal(e.name, parts[i])) {
                found = &e;
                break;
            }
        }
        if(found == nullptr) {
            // Links are never listed, and nothing is made in their place.
            std::string candidate = out->host + "/" + parts[i];
            if(is_link(candidate))
                return FR_DENIED;
            if(!last)
                return FR_NO_PATH;
            out->host = candidate;
            out->exists = false;
            out->is_dir = false;
            return FR_OK;
        }
        out->host += "/" + found->name;
        if(!last && !found->is_dir)
            return FR_NO_PATH;
        out->is_dir = found->is_dir;
    }
    return FR_OK;
}

} // namespace ff_host
