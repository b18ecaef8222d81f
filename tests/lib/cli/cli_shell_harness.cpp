/*
 * Runs a shell on one end of a pipe and plays the terminal on the other. Bytes go in through
 * send() or type(), and output comes back through read_available(), on which read_until() and
 * sync() are built; what read_until() reads past its marker waits in pending_ for the next read.
 * start() has to come before input and reads. On destruction the user side is closed, which makes
 * the shell leave, and the shell is then joined and freed.
 */
#include "cli_shell_harness.h"
#include "cli_test_support.h"

#include "cli_shell_i.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "wait_until_ticked.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cli_test {
namespace {

void motd(void*) {
    mivo_thread_stdout_write(kMotd, 4);
}

} // namespace

ShellHarness::ShellHarness(CliRegistry* registry, const char* prompt) : registry_(registry) {
    PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    user_ = pipe.alices_side;
    shell_ = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry_, nullptr);
    if(prompt)
        cli_shell_set_prompt(shell_, prompt);
    // The shell frees its own side when it exits, so the harness frees user_ and nothing else of
    // the pipe.
    cli_shell_free_pipe_on_exit(shell_);
    // The shell cuts "<prompt>>: " to 31 characters.
    prompt_text_ = (std::string(prompt ? prompt : "") + ">: ").substr(0, 31);
}

ShellHarness::~ShellHarness() {
    if(user_)
        close_user_side();
    // Waits with ticks before joining, so that a manual clock keeps moving while the shell winds
    // down.
    EXPECT_TRUE(wait_stopped());
    cli_shell_join(shell_);
    cli_shell_free(shell_);
}

void ShellHarness::close_user_side() {
    pipe_free(user_);
    user_ = nullptr;
}

std::string ShellHarness::start() {
    cli_shell_start(shell_);
    return read_until("\r\n" + prompt_text_);
}

void ShellHarness::send(const std::string& bytes) {
    EXPECT_EQ(pipe_send(user_, bytes.data(), bytes.size()), bytes.size());
}

void ShellHarness::type(const std::string& bytes) {
    for(char c : bytes) {
        send(std::string(1, c));
        // Wait (without moving a manual clock) until the shell took the byte.
        mivo_test::wait_until([this] {
            host_kernel_settle();
            // All of the pipe's space being free again means that the byte has been taken out.
            return pipe_spaces_available(user_) == kPipeSize;
        });
        ASSERT_EQ(pipe_spaces_available(user_), kPipeSize) << "shell did not take the byte";
    }
    // Taking the last byte out is not yet acting on it; this lets the shell finish.
    host_kernel_settle();
}

std::string ShellHarness::read_available() {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[512];
    while(size_t n = pipe_bytes_available(user_)) {
        // Asks for no more than is there, so the receive has no reason to wait.
        if(n > sizeof(buffer))
            n = sizeof(buffer);
        const size_t got = pipe_receive(user_, buffer, n);
        out.append(buffer, got);
        if(got == 0)
            break;
    }
    return out;
}

std::string ShellHarness::read_until(const std::string& marker, unsigned limit_ms) {
    std::string out;
    mivo_test::wait_until_ticked(
        [&] {
            out += read_available();
            return out.size() >= marker.size() && out.find(marker) != std::string::npos;
        },
        limit_ms);
    const size_t at = out.find(marker);
    EXPECT_NE(at, std::string::npos)
        << "no " << testing::PrintToString(marker) << " in " << testing::PrintToString(out);
    if(at == std::string::npos)
        return out;
    // With the marker ">: " and the output "a>: b", "a>: " is returned and "b" is kept for the
    // next read.
    pending_ = out.substr(at + marker.size());
    return out.substr(0, at + marker.size());
}

ShellHarness::Sync ShellHarness::sync() {
    MivoString* text = mivo_string_alloc_set_str("sync");
    cli_shell_notification_print(shell_, text);
    mivo_string_free(text);
    // Drops the closing ">: ", so the prompt "cli" gives the tag "cli"; an empty prompt leaves no
    // tag and the shell's default word is expected.
    const std::string tag = prompt_text_.substr(0, prompt_text_.size() - 3);
    const std::string marker = "\033[1G\033[96m[" +
                               (tag.empty() ? std::string("notification") : tag) +
                               "]\033[0m sync\033[0m\033[0K\r\n";
    // Read once without waiting: the notification has to be in the pipe when the print call
    // returns.
    std::string all = read_available();
    Sync result{};
    const size_t at = all.find(marker);
    EXPECT_NE(at, std::string::npos) << testing::PrintToString(all);
    if(at == std::string::npos)
        return result;
    result.output = all.substr(0, at);
    result.after = all.substr(at + marker.size());
    // Redraw: ESC[1G prompt line ESC[0K ESC[<column>G
    const std::string head = "\033[1G" + prompt_text_;
    EXPECT_EQ(result.after.compare(0, head.size(), head), 0)
        << testing::PrintToString(result.after);
    const size_t line_end = result.after.find("\033[0K\033[", head.size());
    EXPECT_NE(line_end, std::string::npos);
    if(line_end == std::string::npos)
        return result;
    result.line = result.after.substr(head.size(), line_end - head.size());
    // Six characters, ESC[0K and ESC[, stand before the column number; stoul stops at the "G"
    // behind it.
    const size_t column = std::stoul(result.after.substr(line_end + 6));
    // Columns count from 1. With the six-character prompt "cli>: ", column 9 means cursor 2,
    // behind the second character of the line.
    result.cursor = column - prompt_text_.size() - 1;
    return result;
}

bool ShellHarness::wait_stopped(unsigned limit_ms) {
    MivoThread* thread = shell_->thread;
    return mivo_test::wait_until_ticked(
        [&] { return mivo_thread_get_state(thread) == MivoThreadStateStopped; }, limit_ms);
}

const std::vector<CliString>& ShellHarness::history() const {
    // One copy shared by all harnesses: the next call overwrites what an earlier reference shows.
    static std::vector<CliString> copy;
    CliShellLine* line = static_cast<CliShellLine*>(shell_->components[CliShellComponentLine]);
    const CliStringList& h = cli_shell_line_get_history(line);
    copy.assign(h.begin(), h.end());
    return copy;
}

} // namespace cli_test
