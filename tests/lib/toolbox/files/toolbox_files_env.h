// Shared set-up of the file helpers' tests: the storage service over a test
// board, a folder per test under /ext, and host-side access to it.
#pragma once

#include "storage_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

class ToolboxFilesTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        storage_test::prepare_board();
        storage = storage_test::start_service();
    }
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for(char& c : name) {
            if(c == '/')
                c = '_';
        }
        dir = "/ext/" + name;
        std::filesystem::remove_all(storage_test::host_path(dir));
        std::filesystem::create_directories(storage_test::host_path(dir));
    }
    /** Writes size random bytes to dir/name on the host; returns the storage path. */
    std::string make_file(const std::string& name, size_t size, uint32_t seed = 1) {
        std::mt19937 rng(seed);
        std::string data(size, '\0');
        for(char& c : data)
            c = static_cast<char>(rng());
        std::ofstream(storage_test::host_path(dir + "/" + name), std::ios::binary) << data;
        last_data = data;
        return dir + "/" + name;
    }
    static inline Storage* storage = nullptr;
    std::string dir;
    std::string last_data;
};
