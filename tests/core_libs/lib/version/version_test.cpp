#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "version/version.h"

namespace fs = std::filesystem;

TEST(Version, RecordConstants) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, 22);
    EXPECT_TRUE(std::regex_match(v->build_date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")))
        << v->build_date;
    for(const char* text :
        {v->git_hash, v->git_branch, v->version, v->firmware_origin, v->git_origin}) {
        ASSERT_NE(text, nullptr);
    }
    EXPECT_STRNE(v->git_hash, "");
    EXPECT_STRNE(v->version, "");
}

TEST(Version, AccessorsReadTheGivenRecordOrTheRunningOne) {
    const Version own = {
        .magic = VERSION_MAGIC,
        .major = 1,
        .minor = 1,
        .git_hash = "abc1234",
        .git_branch = "release/7",
        .build_date = "2031-04-05",
        .version = "7.0.1",
        .target = 9,
        .build_is_dirty = true,
        .firmware_origin = "Vendor",
        .git_origin = "https://example.org/orlume.git",
    };
    EXPECT_STREQ(version_get_githash(&own), "abc1234");
    EXPECT_STREQ(version_get_gitbranch(&own), "release/7");
    EXPECT_STREQ(version_get_builddate(&own), "2031-04-05");
    EXPECT_STREQ(version_get_version(&own), "7.0.1");
    EXPECT_EQ(version_get_target(&own), 9);
    EXPECT_TRUE(version_get_dirty_flag(&own));
    EXPECT_STREQ(version_get_firmware_origin(&own), "Vendor");
    EXPECT_STREQ(version_get_git_origin(&own), "https://example.org/orlume.git");
    EXPECT_STREQ(version_get_gitbranchnum(&own), "0");

    const Version* running = version_get();
    EXPECT_EQ(version_get_githash(nullptr), running->git_hash);
    EXPECT_EQ(version_get_gitbranch(nullptr), running->git_branch);
    EXPECT_EQ(version_get_builddate(nullptr), running->build_date);
    EXPECT_EQ(version_get_version(nullptr), running->version);
    EXPECT_EQ(version_get_target(nullptr), 22);
    EXPECT_EQ(version_get_dirty_flag(nullptr), running->build_is_dirty);
    EXPECT_EQ(version_get_firmware_origin(nullptr), running->firmware_origin);
    EXPECT_EQ(version_get_git_origin(nullptr), running->git_origin);
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
}

// The generator against real repositories built by the test, with git
// itself as the oracle.
class VersionGenerator : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orlume-version-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        repo_ = root_ / "repo";
        fs::create_directories(repo_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static std::string run(const std::string& command) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if(pipe == nullptr)
            return output;
        char buffer[256];
        while(fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        EXPECT_EQ(pclose(pipe), 0) << command;
        while(!output.empty() && (output.back() == '\n' || output.back() == '\r'))
            output.pop_back();
        return output;
    }

    std::string git(const std::string& arguments) {
        return run(std::string(VERSION_TEST_GIT) + " -C " + repo_.string() +
                   " -c user.name=Test -c user.email=test@example.org " + arguments +
                   " 2>/dev/null");
    }

    void make_repo() {
        git("init -q -b main");
        write_file("a.txt", "one\n");
        git("add a.txt");
        git("commit -q -m first");
    }

    void write_file(const std::string& name, const std::string& content) {
        std::ofstream(repo_ / name) << content;
    }

    // Runs the generator and returns its macros by name.
    std::map<std::string, std::string> generate(const std::string& extra = "",
                                                const std::string& environment = "") {
        const fs::path output = root_ / "out" / "version_build.h";
        run(environment + " " + VERSION_TEST_CMAKE + " -DSOURCE_DIR=" + repo_.string() +
            " -DOUTPUT=" + output.string() + " -DGIT_EXECUTABLE=" + VERSION_TEST_GIT + " " + extra +
            " -P " + VERSION_TEST_SCRIPT);
        std::ifstream in(output);
        std::map<std::string, std::string> macros;
        std::string line;
        const std::regex define("#define (VERSION_BUILD_[A-Z_]+) (.*)");
        std::smatch match;
        while(std::getline(in, line)) {
            if(std::regex_match(line, match, define))
                macros[match[1]] = match[2];
        }
        return macros;
    }

    fs::path root_;
    fs::path repo_;
};

TEST_F(VersionGenerator, CleanRepositoryOnABranch) {
    make_repo();
    git("checkout -q -b feature/lights");
    git("tag 2.3.4");
    git("remote add origin https://example.org/orlume.git");
    const auto macros = generate("-DFIRMWARE_ORIGIN=Factory", "SOURCE_DATE_EPOCH=1709208000");

    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_HASH"), "\"" + git("rev-parse --short HEAD") + "\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_BRANCH"), "\"feature/lights\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_DATE"), "\"2024-02-29\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_VERSION"), "\"2.3.4\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_IS_DIRTY"), "false");
    EXPECT_EQ(macros.at("VERSION_BUILD_FIRMWARE_ORIGIN"), "\"Factory\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_ORIGIN"), "\"https://example.org/orlume.git\"");
}

TEST_F(VersionGenerator, ChangedTrackedFileMakesTheBuildDirty) {
    make_repo();
    write_file("untracked.txt", "x\n");
    EXPECT_EQ(generate().at("VERSION_BUILD_IS_DIRTY"), "false");
    write_file("a.txt", "two\n");
    EXPECT_EQ(generate().at("VERSION_BUILD_IS_DIRTY"), "true");
}

TEST_F(VersionGenerator, CredentialsInTheRemoteAreNotCopied) {
    make_repo();
    git("remote add origin https://builder:s3cret@example.org/orlume.git");
    const auto macros = generate();
    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_ORIGIN"), "\"https://example.org/orlume.git\"");
}

TEST_F(VersionGenerator, VersionOverrideAndQuoting) {
    make_repo();
    const auto macros = generate("\"-DFIRMWARE_VERSION=1.0 \\\"rc\\\"\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_VERSION"), "\"1.0 \\\"rc\\\"\"");
}

TEST_F(VersionGenerator, NoRepositoryOrNoCommit) {
    auto macros = generate();
    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_HASH"), "\"unknown\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_BRANCH"), "\"unknown\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_VERSION"), "\"0.0.0\"");
    EXPECT_EQ(macros.at("VERSION_BUILD_IS_DIRTY"), "false");
    EXPECT_EQ(macros.at("VERSION_BUILD_FIRMWARE_ORIGIN"), "\"Local\"");

    git("init -q -b main");
    macros = generate();
    EXPECT_EQ(macros.at("VERSION_BUILD_GIT_HASH"), "\"unknown\"");
}

TEST_F(VersionGenerator, UnchangedValuesLeaveTheHeaderAlone) {
    make_repo();
    generate("", "SOURCE_DATE_EPOCH=1709208000");
    const fs::path output = root_ / "out" / "version_build.h";
    const auto before = fs::last_write_time(output);
    fs::last_write_time(output, before - std::chrono::hours(1));
    const auto aged = fs::last_write_time(output);
    generate("", "SOURCE_DATE_EPOCH=1709208000");
    EXPECT_EQ(fs::last_write_time(output), aged);
    write_file("a.txt", "changed\n");
    generate("", "SOURCE_DATE_EPOCH=1709208000");
    EXPECT_NE(fs::last_write_time(output), aged);
}
