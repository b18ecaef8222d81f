// The root listings need no storage: here the "storage" record holds no
// service at all, so any use of it halts the test.
#include "storage_command_runner.h"

#include "core/record.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

namespace {

class StorageCommandRoot : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // No card either (this also links the environment's disk glue).
        storage_test::card().present = false;
        static bool created = false;
        if(!created)
            mivo_record_create("storage", nullptr);
        created = true;
    }
};

TEST_F(StorageCommandRoot, ListOfTheRootNamesBothVolumes) {
    EXPECT_EQ(storage_command_test::run("list /"), "\t[D] bkp\r\n\t[D] ext\r\n");
}

TEST_F(StorageCommandRoot, StatOfTheRoot) {
    EXPECT_EQ(storage_command_test::run("stat /"), "Storage\r\n");
}

TEST_F(StorageCommandRoot, UsageNeedsNoStorage) {
    EXPECT_EQ(storage_command_test::run("nothing /").rfind("Usage:\r\n", 0), 0u);
}

using StorageCommandRootDeathTest = StorageCommandRoot;

// Shows the fixture would catch a listing that asks the service.
TEST_F(StorageCommandRootDeathTest, ListOfAVolumeUsesTheService) {
    EXPECT_DEATH(storage_command_test::run("list /ext"), "");
}

} // namespace
