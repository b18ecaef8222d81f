// device_info and sl_cli against the co-processor program's shell over the
// real link and tunnel. The device name comes from a stand-in of the
// name service's read call. Every case runs in a process of its own (CTest):
// the link and the tunnel, like the device's, are created once per process.
#include "cli_commands/cli_commands.h"
#include "cli_intercom/cli_intercom.h"
#include "command_runner.h"
#include "coprocessor_peer.h"
#include "core/core.h"
#include "device_name/device_name.h"
#include "mivo_core_test.h"
#include "mivo_hal_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include "case_per_process.h"

// The co-processor link lives as long as the process, as on the device: a
// program run whole runs each case in a process of its own.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

using cli_commands_test::CommandRunner;
using cli_commands_test::run_command;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compares the output of device_info and sl_cli with rows built from their sources: the device
// name, the HAL and the co-processor program. SetUp has to keep its order: HAL, peer wiring, link,
// system, name record, then the tunnel service, whose record gives tunnel_. The tunnel serves one
// session at a time, so cases take it with hold_tunnel to see how the commands cope, and must give
// it back with release_tunnel. The version string is handed to the peer at its start and expected
// back in the output, which shows that it crossed the link.
constexpr const char* kVersion = "1b11.3.1.0.5.0.42";
constexpr const char* kName = "Desk 7";
const std::string kPrompt = "\r\n917>: ";

} // namespace

// Stands outside the unnamed namespace and has C linkage, so calls to device_name_get from the
// command link to it. The record pointer is ignored, which is why any address can serve as the
// record.
extern "C" void device_name_get(DeviceName* device_name, MivoString* name) {
    (void)device_name;
    mivo_string_set_str(name, kName);
}

namespace {

// Pads the key to 30 columns: "name" is followed by 26 spaces, then the colon. A row longer than
// 127 characters would be cut and lose its line end.
std::string row(const char* key, const char* value) {
    char line[128];
    std::snprintf(line, sizeof(line), "%-30s: %s\r\n", key, value);
    return line;
}

// Has the shape mivo_hal_info_get expects of its callback; the context is the string that gathers
// the rows. The unnamed bool is not used.
void collect_row(const char* key, const char* value, bool, void* context) {
    *static_cast<std::string*>(context) += row(key, value);
}

// The co-processor program's answer, each row ended.
std::string coprocessor_rows() {
    // The addresses and the name are fixed values of the peer program; only the version comes from
    // the test.
    return row("device_name", "SiWx917") + row("sl_nwp_firmware", kVersion) +
           row("wlan_mac", "02:91:70:00:00:01") + row("ble_mac", "02:91:70:00:00:02");
}

class CoprocessorCommands : public mivo_test::CoreTest {
  protected:
    CoprocessorCommands() : peer_("--nwp-version " + std::string(kVersion)) {}

    void SetUp() override {
        CoreTest::SetUp();
        intercom_test::hal_start();
        // A fatal failure in SetUp makes googletest skip the test body, so no case runs without a
        // link.
        ASSERT_TRUE(peer_.wire());
        ASSERT_NE(intercom_test::start_link(), nullptr);
        cli_commands_test::start_system();
        // Static because the record keeps the address after SetUp has returned; its value is never
        // read.
        static int device_name_stand_in;
        mivo_record_create(RECORD_DEVICE_NAME, &device_name_stand_in);
        MivoThread* thread =
            mivo_thread_alloc_service("CliIntercomSrv", 16384, cli_intercom_srv, nullptr);
        mivo_thread_set_appid(thread, "cli_intercom");
        mivo_thread_start(thread);
        // Kernel calls need a MivoThread, which the googletest thread is not. The lambdas capture
        // by reference, so run_in_thread has to wait for them to end.
        mivo_test::run_in_thread([&] {
            tunnel_ = static_cast<CliIntercom*>(mivo_record_open(RECORD_CLI_INTERCOM));
            return 0;
        });
    }

    // Asks the HAL itself, so the cases check the place and format of its rows without fixing
    // their values.
    std::string hal_rows() {
        std::string rows;
        mivo_test::run_in_thread([&] {
            mivo_hal_info_get(collect_row, '_', &rows);
            return 0;
        });
        return rows;
    }

    // Another session holding the tunnel: its pipe.
    PipeSideBundle hold_tunnel() {
        // The tunnel works on bobs_side while the test keeps alices_side; both must live until
        // release_tunnel.
        PipeSideBundle pipe = pipe_alloc(256, 1);
        mivo_test::run_in_thread([&] {
            // An EXPECT, because googletest's ASSERT macros return without a value and can't be
            // used in a lambda that returns int.
            EXPECT_EQ(cli_intercom_spawn(tunnel_, pipe.bobs_side), CliIntercomSpawnStatusOk);
            return 0;
        });
        return pipe;
    }

    void release_tunnel(PipeSideBundle pipe) {
        mivo_test::run_in_thread([&] {
            // The order matters: freeing this side breaks the pipe and so ends the session, the
            // join waits until the tunnel has let go, and only then may the side it was using be
            // freed.
            pipe_free(pipe.alices_side);
            cli_intercom_join(tunnel_);
            pipe_free(pipe.bobs_side);
            return 0;
        });
    }

    intercom_test::CoprocessorPeer peer_;
    CliIntercom* tunnel_ = nullptr;
};

TEST_F(CoprocessorCommands, DeviceInfoListsNameHalAndCoprocessorInOrder) {
    const std::string hal = hal_rows();
    // With no HAL rows the comparison below would also accept a command that leaves them out.
    ASSERT_FALSE(hal.empty());
    EXPECT_EQ(run_command(cli_command_device_info),
              row("name", kName) + hal + coprocessor_rows() + row("sl_intercom_status", "ok"));
}

TEST_F(CoprocessorCommands, DeviceInfoWithSilentCoprocessorReportsError) {
    // The peer stays connected but its shell gives no answer, so the command has to give up by
    // itself for run_command to return.
    ASSERT_EQ(peer_.command("shell mute on"), "ok");
    const std::string out = run_command(cli_command_device_info);
    EXPECT_THAT(out, StartsWith(row("name", kName) + hal_rows()));
    EXPECT_THAT(out, testing::EndsWith(row("sl_intercom_status", "error")));
    // Not one co-processor row may appear, even though the name and HAL rows were printed before
    // the failure.
    EXPECT_THAT(out, testing::Not(HasSubstr("SiWx917")));
}

TEST_F(CoprocessorCommands, DeviceInfoWhileTunnelTakenReportsError) {
    PipeSideBundle other = hold_tunnel();
    // Full equality: a taken tunnel costs the co-processor rows and turns the status to error, but
    // the local rows are still listed.
    EXPECT_EQ(run_command(cli_command_device_info),
              row("name", kName) + hal_rows() + row("sl_intercom_status", "error"));
    release_tunnel(other);
}

TEST_F(CoprocessorCommands, SlCliJoinsTheShellUntilItCloses) {
    CommandRunner runner(cli_command_sl_cli, "");
    // Equality with the bare prompt shows that the command prints nothing of its own before the
    // remote shell speaks.
    EXPECT_EQ(runner.read_until(kPrompt), kPrompt);
    runner.send("device_info\r");
    // Reading up to the next prompt takes in the complete answer and shows that the shell is ready
    // for another line.
    EXPECT_THAT(runner.read_until(kPrompt), HasSubstr("sl_nwp_firmware"));
    EXPECT_FALSE(runner.finished());
    // The far shell ends the session here, and the command must notice and return without Ctrl+C.
    runner.send("exit\r");
    runner.finish();
    EXPECT_EQ(peer_.stat("shell_spawns"), 1);
}

TEST_F(CoprocessorCommands, SlCliWhileTunnelTakenPrintsError) {
    PipeSideBundle other = hold_tunnel();
    EXPECT_EQ(run_command(cli_command_sl_cli),
              "Error! Co-processor shell is in use by another session\r\n");
    release_tunnel(other);
    // The one spawn is that of hold_tunnel; the refused command must not have started a second
    // shell.
    EXPECT_EQ(peer_.stat("shell_spawns"), 1);
}

} // namespace
