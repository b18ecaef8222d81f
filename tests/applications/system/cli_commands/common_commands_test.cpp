// free, free_blocks, echo, log and top, each run as the shell runs it: on a
// thread of its own with a pipe as its standard input and output.
#include "cli_commands/cli_commands.h"
#include "command_runner.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "mivo_core_test.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using cli_commands_test::CommandRunner;
using cli_commands_test::run_command;

// Checks what the handlers print, byte for byte with CR LF line ends, along with their effect on
// the log level. The level is shared by the test and the command's thread, so SetUp puts it back
// to Info before each case. Commands that end by themselves go through run_command. Those that run
// on are held in a CommandRunner: the test waits for a marker, acts, sends Ctrl+C or closes its
// end, then calls finish before it looks at what the command left behind.
class CommonCommands : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        cli_commands_test::start_system();
        mivo_log_set_level(MivoLogLevelInfo);
    }
};

TEST_F(CommonCommands, EchoPrintsItsArgumentsAndALineEnd) {
    // The two spaces between the words must survive, so the arguments are printed as received and
    // not split and joined again.
    EXPECT_EQ(run_command(cli_command_echo, "hello  there"), "hello  there\r\n");
    EXPECT_EQ(run_command(cli_command_echo, ""), "\r\n");
    // The percent signs must come out as text. Used as a format string, this argument would ask
    // for values nobody passed.
    EXPECT_EQ(run_command(cli_command_echo, "100%s %d"), "100%s %d\r\n");
}

TEST_F(CommonCommands, FreePrintsTheSixFigures) {
    const std::string out = run_command(cli_command_free);
    // regex_match has to cover the whole output, so the order of the six lines is fixed and
    // nothing may stand before or after them. Groups 1 to 4 are free, total, minimum and largest
    // block.
    const std::regex lines("Free heap size: (\\d+)\r\n"
                           "Total heap size: (\\d+)\r\n"
                           "Minimum heap size: (\\d+)\r\n"
                           "Maximum heap block: (\\d+)\r\n"
                           "Pool free: (\\d+)\r\n"
                           "Maximum pool block: (\\d+)\r\n");
    std::smatch match;
    // Has to be an ASSERT: without a match the groups are empty and std::stoull below would throw.
    ASSERT_TRUE(std::regex_match(out, match, lines)) << testing::PrintToString(out);
    // The total is compared exactly with the live value. The figures that move with allocations
    // are compared only with each other, within one output.
    EXPECT_EQ(std::stoull(match[2]), memmgr_get_total_heap());
    // The lowest free size ever seen can't exceed the free size now, and neither can the largest
    // single block.
    EXPECT_LE(std::stoull(match[3]), std::stoull(match[1]));
    EXPECT_LE(std::stoull(match[4]), std::stoull(match[1]));
}

TEST_F(CommonCommands, FreeBlocksListsTheFreeHeapBlocks) {
    const std::string out = run_command(cli_command_free_blocks);
    ASSERT_FALSE(out.empty());
    // The + demands at least one row and the full match forbids anything else, such as a heading
    // or a sum.
    EXPECT_TRUE(std::regex_match(out, std::regex("(A 0x[0-9a-f]+ S \\d+\r\n)+")))
        << testing::PrintToString(out);
}

// Compared as a whole, so the order of the levels counts too. The dashes are not ASCII; they match
// byte for byte only while both sources use the same encoding.
const char kLevelList[] =
    "<log> — start logging using the current level from the system settings\r\n"
    "<log error> — only critical errors and other important messages\r\n"
    "<log warn> — non-critical errors and warnings including <log error>\r\n"
    "<log info> — non-critical information including <log warn>\r\n"
    "<log default> — the default system log level (equivalent to <log info>)\r\n"
    "<log debug> — debug information including <log info> (may impact system performance)\r\n"
    "<log trace> — system traces including <log debug> (may impact system performance)\r\n";

TEST_F(CommonCommands, LogWithAnUnknownLevelListsTheLevelsAndDoesNotAttach) {
    CommandRunner runner(cli_command_log, "loud");
    // Nothing was read before, so finish returns the complete output: the list and no banner.
    EXPECT_EQ(runner.finish(), kLevelList);
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);
    // An error passes at level Info, so if the command had left a log handler attached, this line
    // would turn up in the pipe.
    MIVO_LOG_E("CliTest", "after the command");
    EXPECT_EQ(runner.read_available(), "");
}

TEST_F(CommonCommands, LogQuestionMarkListsTheLevels) {
    EXPECT_EQ(run_command(cli_command_log, "?"), kLevelList);
}

TEST_F(CommonCommands, LogStreamsAtTheGivenLevelUntilCtrlCAndRestoresTheLevel) {
    CommandRunner runner(cli_command_log, "debug");
    // read_until also returns what came before the marker, so equality shows that the banner is
    // the first thing printed.
    EXPECT_EQ(runner.read_until("Press CTRL+C to stop...\r\n"),
              "Current log level: debug\r\n"
              "Use <log ?> to list available log levels\r\n"
              "Press CTRL+C to stop...\r\n");
    // Read after the banner has arrived, so the command must have changed the level before it
    // finished printing the banner.
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelDebug);
    // Debug lies below the Info level set by SetUp; the line gets through only because the command
    // raised the level.
    MIVO_LOG_D("CliTest", "streamed line");
    const std::string line = runner.read_until("streamed line");
    // The marker is the message itself, and the tag is printed ahead of it, so it is already in
    // the returned text.
    EXPECT_NE(line.find("[CliTest]"), std::string::npos) << line;
    runner.send("\x03");
    // The level is restored on the command's thread; checking it before finish returns would be a
    // race.
    runner.finish();
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);
    MIVO_LOG_E("CliTest", "after the command");
    EXPECT_EQ(runner.read_available(), "");
}

TEST_F(CommonCommands, LogWithoutALevelKeepsTheCurrentOne) {
    // Warn differs from the Info of SetUp, so a command that fell back to a fixed default would be
    // noticed.
    mivo_log_set_level(MivoLogLevelWarn);
    // A lone space must count as no argument and not as an unknown level.
    CommandRunner runner(cli_command_log, " ");
    EXPECT_EQ(runner.read_until("\r\n"), "Current log level: warn\r\n");
    // A broken pipe is the other way out besides Ctrl+C, and the level must survive it as well.
    runner.close_user_side();
    runner.finish();
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelWarn);
}

// A terminal that does not read must not hold up the threads that log.
TEST_F(CommonCommands, LogDropsLinesWhenTheTerminalDoesNotRead) {
    CommandRunner runner(cli_command_log, "", 512);
    // Takes the banner out of the small pipe, so that its 512 bytes are free for log lines.
    runner.read_until("Press CTRL+C to stop...\r\n");
    // The message text alone is at least 37 characters, so 200 lines make over 7400 bytes for a
    // pipe of 512. If a full pipe blocked the logging thread, this loop would not end.
    for(int i = 0; i < 200; i++)
        MIVO_LOG_I("CliTest", "line %d of a terminal that never reads", i);
    const std::string out = runner.read_available();
    EXPECT_LE(out.size(), 512u);
    EXPECT_NE(out.find("line 0 of"), std::string::npos);
    EXPECT_EQ(out.find("line 199 of"), std::string::npos);
    runner.send("\x03");
    runner.finish();
}

// Serves both as the text to find and, through sizeof minus the closing zero, as the distance to
// skip to reach the first row.
const char kTopHeader[] = "AppID             Name                 State       Prio  Stack start "
                          " Stack  Stack Min    Heap  %CPU\033[0K\r\n";

TEST_F(CommonCommands, TopZeroPrintsOneScreenWithoutCursorHomeAndEnds) {
    const std::string out = run_command(cli_command_top, "0");
    // rfind with position 0 tests for a prefix. The same form is used for the refreshed screens
    // below.
    ASSERT_EQ(out.rfind("Threads: ", 0), 0u) << testing::PrintToString(out);
    EXPECT_EQ(out.find("\033[1;1H"), std::string::npos);
    // Group 1 is the thread count, compared with the rows further down, and group 2 the heap
    // total. The sequence ESC[0K clears the rest of each line, so remains of a longer earlier line
    // vanish.
    const std::regex head("Threads: (\\d+), ISR Time: 0\\.00%, Uptime: \\d+h\\d+m\\d+s\033\\[0K\r\n"
                          "Heap: total (\\d+), free \\d+, minimum \\d+, max block \\d+"
                          "\033\\[0K\r\n\033\\[0K\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, head)) << testing::PrintToString(out);
    // regex_search accepts a match anywhere; this pins it to the start.
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(std::stoull(match[2]), memmgr_get_total_heap());
    const size_t header_at = out.find(kTopHeader);
    ASSERT_NE(header_at, std::string::npos) << testing::PrintToString(out);
    // One row per thread, then the clear to the end of the screen.
    const std::string rows = out.substr(header_at + sizeof(kTopHeader) - 1);
    // The first two columns have fixed widths of 17 and 20 characters and may contain spaces; the
    // remaining ones are told apart by their form. A row that breaks the layout is not counted and
    // shows up as a wrong count.
    const std::regex row(
        "[^\r\n]{17} [^\r\n]{20} [A-Za-z?]+ *\\s+\\d+   0x[0-9a-f]{8,} +\\d+ +\\d+ "
        "+\\d+ +\\d+\\.\\d\033\\[0K\r\n");
    size_t count = 0;
    auto it = std::sregex_iterator(rows.begin(), rows.end(), row);
    for(; it != std::sregex_iterator(); ++it)
        count++;
    EXPECT_EQ(count, std::stoul(match[1]));
    EXPECT_TRUE(rows.ends_with("\033[0J")) << testing::PrintToString(rows);
    // The command's own thread, under the default name CommandRunner gives it, must be among the
    // rows.
    EXPECT_NE(rows.find("CmdTest"), std::string::npos);
    EXPECT_NE(rows.find("system            (-_-)"), std::string::npos);
    EXPECT_NE(rows.find("system            TimersSrv"), std::string::npos);
}

TEST_F(CommonCommands, TopWithAnIntervalRefreshesUntilCtrlC) {
    CommandRunner runner(cli_command_top, " 20 ");
    // Each screen ends with this clear sequence, so one read_until takes exactly one screen and
    // the next read starts at the following one.
    std::string out = runner.read_until("\033[0J");
    // Unlike the single screen of "top 0", a refreshed one begins by moving the cursor home, so it
    // is drawn over the one before.
    EXPECT_EQ(out.rfind("\033[1;1HThreads: ", 0), 0u);
    out = runner.read_until("\033[0J");
    EXPECT_EQ(out.rfind("\033[1;1HThreads: ", 0), 0u);
    runner.send("\x03");
    runner.finish();
}

TEST_F(CommonCommands, TopEndsWhenTheTerminalGoes) {
    CommandRunner runner(cli_command_top, "");
    runner.read_until("\033[0J");
    // The first screen is already out, so the command meets the broken pipe while it is
    // refreshing. That finish returns is the check here.
    runner.close_user_side();
    runner.finish();
}

TEST_F(CommonCommands, TopRefusesAnIntervalThatIsNotANumber) {
    EXPECT_EQ(run_command(cli_command_top, "fast"),
              "top: illegal option -- fast\r\nusage: top [interval_ms]");
}

} // namespace
