/*
 * Checks that creating a nested folder makes each missing parent in turn, accepts what already
 * exists and stops at the first folder that cannot be made. The result is seen on the host file
 * system, while the order of creation is read from the captured log.
 */
#include "toolbox/path.h"
#include "toolbox/path_create_dir.h"

#include "mivo_core_test.h"
#include "storage/storage.h"
#include "toolbox_files_env.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using storage_test::run_as;

namespace {

// The folders the log says were created, in order.
std::vector<std::string> created(const std::string& log) {
    static const std::string marker = "Created directory: ";
    std::vector<std::string> out;
    std::istringstream lines(log);
    for(std::string line; std::getline(lines, line);) {
        // The marker may stand anywhere in the line, so whatever the log puts before it is
        // ignored.
        size_t at = line.find(marker);
        if(at == std::string::npos)
            continue;
        line = line.substr(at + marker.size());
        while(!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

FS_Error create(Storage* storage, const std::string& path) {
    // The result of run_as is an integer, so the error code is cast on the way in and back on the
    // way out.
    return static_cast<FS_Error>(run_as("test", [&] {
        return static_cast<int32_t>(path_recursive_create_dir(storage, path.c_str()));
    }));
}

TEST_F(ToolboxFilesTest, RecursiveCreateDirMakesParentsOutermostFirst) {
    mivo_log_set_level(MivoLogLevelDebug);
    mivo_test::LogCapture log;
    EXPECT_EQ(create(storage, dir + "/a/b/c/"), FSE_OK);
    EXPECT_TRUE(fs::is_directory(storage_test::host_path(dir + "/a/b/c")));
    EXPECT_EQ(created(log.text()),
              (std::vector<std::string>{dir + "/a", dir + "/a/b", dir + "/a/b/c"}));
    // Dropping the earlier lines makes the next check see only what the second call logs, which
    // must be no creation at all.
    log.clear();
    EXPECT_EQ(create(storage, dir + "/a/b"), FSE_OK);
    EXPECT_TRUE(created(log.text()).empty());
}

TEST_F(ToolboxFilesTest, RecursiveCreateDirLeavesVolumeRootsAlone) {
    EXPECT_EQ(create(storage, "/ext"), FSE_OK);
    EXPECT_EQ(create(storage, "/ext/"), FSE_OK);
    EXPECT_EQ(create(storage, "/bkp"), FSE_OK);
}

TEST_F(ToolboxFilesTest, RecursiveCreateDirReportsTheFailingParent) {
    std::ofstream(storage_test::host_path(dir + "/file")) << "x";
    mivo_test::LogCapture log;
    // "file" is a regular file, so "file/sub" is the first folder that cannot be made, and the log
    // must name it rather than the full path asked for.
    EXPECT_EQ(create(storage, dir + "/file/sub/deeper"), FSE_EXIST);
    EXPECT_NE(log.text().find("Failed to create directory: " + dir + "/file/sub"),
              std::string::npos)
        << log.text();
    // The read-only backup volume refuses, and nothing is made.
    EXPECT_NE(create(storage, "/bkp/x/y"), FSE_OK);
    EXPECT_FALSE(fs::exists(storage_test::host_path("/bkp/x")));
    // A bare name is its own dirname: this must end, not recurse forever.
    EXPECT_NE(create(storage, "name"), FSE_OK);
}

} // namespace
