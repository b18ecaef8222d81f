// The update directory parser over fixture directories on a storage
// service: which channel and which entry win, which files match.
#include <gtest/gtest.h>

#include <string>

#include "storage_test_env.h"
#include "update_checker/update_checker.h"

namespace {

// One fixture directory and what the parser should make of it. version and url are compared for
// failing cases too, where both must stay empty.
struct ParseCase {
    const char* name;
    const char* json; // nullptr: no file
    const char* channel;
    bool ok;
    const char* version;
    const char* url;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Position in the file decides, not the version number: 0.9 listed after 1.0 wins. A second
// channel with the same id is not looked at, even when the first has no versions. A version given
// as the number 1 instead of a text does not count. "empty_file" writes a file of no bytes, while
// "no_file" writes none at all.
const ParseCase kCases[] = {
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

// The storage service is started once for the whole suite; the cases keep apart by using a file
// named after each case.
class UpdateDirectoryParse : public testing::TestWithParam<ParseCase> {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage_test::start_service();
    }
};

TEST_P(UpdateDirectoryParse, FindsTheLastMatchOfTheChannel) {
    const ParseCase& c = GetParam();
    const std::string path = std::string("/ext/update/") + c.name + ".json";
    // With null nothing is written, so the parser meets a path that does not exist.
    if(c.json != nullptr)
        storage_test::write_file(path, c.json);
    bool ok = false;
    // The results are copied into these while the thread runs, because the strings the parser
    // fills are freed before the thread ends.
    std::string version, url;
    storage_test::run_as("update_checker", [&] {
        // The caller allocates all three strings before the call and frees them after it, whether
        // or not a match was found. The sha256 is filled but not compared here.
        UpdateCheckerFound found = {mivo_string_alloc(), mivo_string_alloc(), mivo_string_alloc()};
        // The target goes in as the number 7, while the fixtures spell it "f7"; the entry for "f8"
        // must therefore be passed over, as must the "radio" type.
        ok = update_checker_parse_directory(path.c_str(), c.channel, 7, &found);
        version = mivo_string_get_cstr(found.version);
        url = mivo_string_get_cstr(found.url);
        mivo_string_free(found.version);
        mivo_string_free(found.url);
        mivo_string_free(found.sha256);
        return 0;
    });
    // The result alone would not tell which entry won, so version and url are checked as well: in
    // "later_version_wins" both entries would give true, and only "0.9" with "u2" is right.
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(url, c.url);
}

INSTANTIATE_TEST_SUITE_P(Directories, UpdateDirectoryParse, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             // Case names end up in the test names, so they have to be unique and
                             // free of blanks and dashes.
                             return std::string(info.param.name);
                         });

} // namespace
