/**
 * @file case_per_process.h
 * For test programs whose cases each bring up a part that lives as long as
 * the process, as on the device: the co-processor link (it is not brought
 * in sync again with the next case's co-processor program, and a link that
 * gave up stays stopped), or a service whose start-up is what is tested.
 *
 *   ORLUME_TEST_CASE_PER_PROCESS();   // once, at namespace scope
 *
 * Run whole (any selection of more than one case), such a program runs
 * each selected case in a child process of its own, one after another,
 * with the same arguments and environment, and fails when any child fails.
 * A single case (as CTest runs them) runs in the process itself.
 */
#pragma once

namespace mivo_test {

/** Set by ORLUME_TEST_CASE_PER_PROCESS; read by the tests' main. */
bool& case_per_process();

struct CasePerProcessMark {
    CasePerProcessMark() {
        case_per_process() = true;
    }
};

} // namespace mivo_test

#define ORLUME_TEST_CASE_PER_PROCESS()                                                             \
    static const ::mivo_test::CasePerProcessMark orlume_test_case_per_process_mark {}
