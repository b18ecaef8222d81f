// sysctl storage_bkp_unlock against a running storage service.
#include "board_start.h"
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "mivo_core_test.h"
#include "mivo_hal_nvm.h"
#include "storage_test_env.h"

#include <gtest/gtest.h>

namespace {

using cli_commands_test::run_command;

// Starts the board, then the storage service, then the system, and clears the NVM so that each
// test begins outside debug mode.
class SysctlStorage : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        mivo_test::board_start_once({.storage = storage_test::start_on_fresh_board});
        storage = storage_test::start_service();
        cli_commands_test::start_system();
        mivo_hal_nvm_reset();
    }

    // Asks the storage service for the state of /bkp instead of relying on what the command
    // prints. If the query fails, the expectation reports it and the result is false.
    bool backup_read_only() {
        bool read_only = false;
        storage_test::run_as("test", [&] {
            EXPECT_EQ(storage_common_fs_info(storage, "/bkp", nullptr, nullptr, &read_only),
                      FSE_OK);
            return 0;
        });
        return read_only;
    }

    Storage* storage = nullptr;
};

TEST_F(SysctlStorage, UnlockAndLockInDebugMode) {
    mivo_hal_nvm_set_flag(MivoHalNvmFlagDebug);
    ASSERT_TRUE(backup_read_only());
    EXPECT_EQ(run_command(cli_command_sysctl, "storage_bkp_unlock 1"), "Backup storage unlocked.");
    EXPECT_FALSE(backup_read_only());
    // Locking again checks the way back and leaves the volume read-only, which both tests require
    // at their start.
    EXPECT_EQ(run_command(cli_command_sysctl, "storage_bkp_unlock 0"), "Backup storage locked.");
    EXPECT_TRUE(backup_read_only());
}

TEST_F(SysctlStorage, OutsideDebugModeTheBackupStaysLocked) {
    ASSERT_TRUE(backup_read_only());
    // The output is ignored on purpose; only the unchanged volume state counts here.
    run_command(cli_command_sysctl, "storage_bkp_unlock 1");
    EXPECT_TRUE(backup_read_only());
}

} // namespace
