// Update directories of every shape the parser must tell apart, for target
// 7 ("f7"; "f8" is another target): read from storage by the parser's test,
// served over HTTPS by the service's.
#pragma once

#include <ostream>
#include <string>

namespace update_directory {

// The JSON below spells "f7" and "f8" out as text, while for_target() builds the same two names
// from this number, so the number and the texts must change together.
constexpr unsigned kTarget = 7;

struct ParseCase {
    const char* name;
    const char* json; // nullptr: no file
    const char* channel;
    bool ok;
    const char* version;
    const char* url;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. A failing case then shows its name.
inline void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Position decides, not the size of the number: 0.9 listed after 1.0 is the expected answer. The
// first channel with the wanted id also settles the matter, so an empty "release" hides the filled
// one behind it.
inline const ParseCase kCases[] = {
    {"one_match",
     R"({"channels":[{"id":"development","versions":[{"version":"1.2.0","files":[{"target":"f7","type":"update_tar","url":"https://h/a.tar","sha256":"ab"}]}]}]})",
     "development", true, "1.2.0", "https://h/a.tar"},
    {"later_version_wins",
     R"({"channels":[{"id":"development","versions":[{"version":"1.0","files":[{"target":"f7","type":"update_tar","url":"u1","sha256":"ab"}]},{"version":"0.9","files":[{"target":"f7","type":"update_tar","url":"u2","sha256":"ab"}]}]}]})",
     "development", true, "0.9", "u2"},
    {"other_target_and_type_ignored",
     R"({"channels":[{"id":"development","versions":[{"version":"2","files":[{"target":"f8","type":"update_tar","url":"x","sha256":"ab"},{"target":"f7","type":"radio","url":"y","sha256":"ab"}]},{"version":"1","files":[{"target":"f7","type":"update_tar","url":"z","sha256":"ab"}]}]}]})",
     "development", true, "1", "z"},
    {"first_channel_of_the_id_only",
     R"({"channels":[{"id":"release","versions":[]},{"id":"release","versions":[{"version":"3","files":[{"target":"f7","type":"update_tar","url":"u","sha256":"ab"}]}]}]})",
     "release", false, "", ""},
    {"channel_missing",
     R"({"channels":[{"id":"development","versions":[{"version":"1","files":[{"target":"f7","type":"update_tar","url":"u","sha256":"ab"}]}]}]})",
     "release", false, "", ""},
    {"no_matching_file",
     R"({"channels":[{"id":"development","versions":[{"version":"1","files":[]}]}]})",
     "development", false, "", ""},
    {"version_not_text",
     R"({"channels":[{"id":"development","versions":[{"version":1,"files":[{"target":"f7","type":"update_tar","url":"u","sha256":"ab"}]}]}]})",
     "development", false, "", ""},
    {"not_json", R"(<html>404</html>)", "development", false, "", ""},
    {"empty_file", R"()", "development", false, "", ""},
    {"no_file", nullptr, "development", false, "", ""},
};

/** The case's directory for another target number. */
inline std::string for_target(const char* json, unsigned target) {
    // json must not be null here, so the "no_file" case cannot be passed in.
    std::string text = json;
    // The quotes belong to the pattern, so only a whole JSON string matches and never the start of
    // a longer one such as "f70".
    const std::string own = "\"f" + std::to_string(kTarget) + "\"";
    const std::string other = "\"f" + std::to_string(kTarget + 1) + "\"";
    const std::string own_now = "\"f" + std::to_string(target) + "\"";
    const std::string other_now = "\"f" + std::to_string(target + 1) + "\"";
    std::string out;
    // One pass that never rereads its own output. For target 8, "f7" becomes "f8" and "f8" becomes
    // "f9"; two replacements in a row would carry the first on to "f9" as well. Each branch moves
    // `at` forward itself.
    for(size_t at = 0; at < text.size();) {
        if(text.compare(at, own.size(), own) == 0) {
            out += own_now;
            at += own.size();
        } else if(text.compare(at, other.size(), other) == 0) {
            out += other_now;
            at += other.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

} // namespace update_directory
