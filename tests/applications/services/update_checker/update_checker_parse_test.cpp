// The update directory parser over fixture directories on a storage
// service: which channel and which entry win, which files match.
#include <gtest/gtest.h>

#include <string>

#include "storage_test_env.h"
#include "update_checker/update_checker.h"
#include "update_directory_cases.h"

namespace {

using update_directory::kCases;
using update_directory::ParseCase;

// Runs update_checker_parse_directory once for each entry of kCases, over a file named after the
// case. The board and the storage service come up once for the suite and are shared, so the
// distinct file names keep the cases apart.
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
    // A null json writes no file, so the parser is given a path this case has not filled.
    if(c.json != nullptr)
        storage_test::write_file(path, c.json);
    bool ok = false;
    std::string version, url;
    storage_test::run_as("update_checker", [&] {
        UpdateCheckerFound found = {mivo_string_alloc(), mivo_string_alloc(), mivo_string_alloc()};
        ok = update_checker_parse_directory(path.c_str(), c.channel, update_directory::kTarget,
                                            &found);
        // The texts are copied out here because the strings are freed before the lambda ends.
        version = mivo_string_get_cstr(found.version);
        url = mivo_string_get_cstr(found.url);
        mivo_string_free(found.version);
        mivo_string_free(found.url);
        mivo_string_free(found.sha256);
        return 0;
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(url, c.url);
}

INSTANTIATE_TEST_SUITE_P(Directories, UpdateDirectoryParse, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in this
                             // name, and it must be unique.
                             return std::string(info.param.name);
                         });

} // namespace
