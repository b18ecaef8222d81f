/*
 * Gives a test binary its main, which either runs the selected cases in this process or, when
 * case_per_process is set, lists them through a child and starts the binary again for each one.
 * These children run one after another, with the caller's other arguments and a filter naming a
 * single case. Their wait statuses decide the summary and the exit code.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "case_per_process.h"

extern char** environ;

namespace mivo_test {

// A static inside the function exists from the first call on, so a static initialiser in another
// source file can set it before main reads it.
bool& case_per_process() {
    static bool set = false;
    return set;
}

} // namespace mivo_test

namespace {

// Set in the children, so that none of them splits again.
constexpr const char* kChildMark = "ORLUME_TEST_CASE_CHILD";

/** Runs argv; returns its wait status, or -1 when it could not start. */
int spawn_and_wait(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for(const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if(stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if(rc != 0)
        return -1;
    int status = 0;
    // A signal can interrupt waitpid, so the wait is repeated.
    while(waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

/** The full names of the cases the arguments select, as --gtest_list_tests
 *  prints them. */
std::vector<std::string> selected_cases(const std::vector<std::string>& args) {
    std::vector<std::string> list = args;
    list.push_back("--gtest_list_tests");
    FILE* out = std::tmpfile();
    if(out == nullptr || spawn_and_wait(list, fileno(out)) != 0) {
        std::fprintf(stderr, "cannot list the cases of %s\n", args[0].c_str());
        std::exit(1);
    }
    // The child wrote through the same open file and moved the shared offset, so reading has to go
    // back to the start.
    std::rewind(out);
    std::vector<std::string> names;
    std::string suite;
    char line[4096];
    while(std::fgets(line, sizeof(line), out) != nullptr) {
        std::string text(line);
        // Notes after # are cut off: "Suite/0.  # TypeParam = int" followed by "  Case" gives
        // Suite/0.Case.
        text = text.substr(0, text.find_first_of("#\r\n"));
        while(!text.empty() && text.back() == ' ')
            text.pop_back();
        if(text.empty())
            continue;
        if(text[0] != ' ')
            suite = text;
        else
            names.push_back(suite + text.substr(text.find_first_not_of(' ')));
    }
    std::fclose(out);
    return names;
}

bool selects_one_case(const std::string& filter) {
    // Suite.Case passes, whereas Suite.*, A.x:A.y or an exclusion with - still has to be split.
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

int run_each_case_in_a_child(const std::vector<std::string>& original) {
    std::vector<std::string> args;
    // The caller's filter goes to the listing alone; a repeat count is dropped, so each case runs
    // once.
    for(const std::string& arg : original)
        if(arg.rfind("--gtest_filter=", 0) != 0 && arg.rfind("--gtest_repeat=", 0) != 0)
            args.push_back(arg);
    const std::string filter = GTEST_FLAG_GET(filter);
    std::vector<std::string> listing = args;
    listing.push_back("--gtest_filter=" + filter);
    const std::vector<std::string> cases = selected_cases(listing);
    setenv(kChildMark, "1", 1);
    std::printf("[==========] %zu cases, each in a process of its own\n", cases.size());
    // Otherwise buffered text could come out after the children's output.
    std::fflush(stdout);
    std::vector<std::string> failed;
    for(const std::string& name : cases) {
        std::vector<std::string> one = args;
        one.push_back("--gtest_filter=" + name);
        const int status = spawn_and_wait(one);
        // A child killed by a signal has no exit code and counts as failed too.
        if(status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(name);
    }
    std::printf("[==========] %zu cases, each in a process of its own: %zu passed, %zu failed\n",
                cases.size(), cases.size() - failed.size(), failed.size());
    for(const std::string& name : failed)
        std::printf("[  FAILED  ] %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

} // namespace

// Firmware code runs many threads; a forked child must re-run the test
// binary rather than inherit a half-copied process.
int main(int argc, char** argv) {
    // Copied first, since InitGoogleTest removes the flags it recognises from argv and the
    // children need them.
    const std::vector<std::string> original(argv, argv + argc);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    if(mivo_test::case_per_process() && std::getenv(kChildMark) == nullptr &&
       !GTEST_FLAG_GET(list_tests) && GTEST_FLAG_GET(internal_run_death_test).empty() &&
       !selects_one_case(GTEST_FLAG_GET(filter)))
        return run_each_case_in_a_child(original);
    return RUN_ALL_TESTS();
}
