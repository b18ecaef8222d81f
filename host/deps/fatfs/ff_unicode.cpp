// Up-case conversion of the FatFs stand-in: how a volume compares names.
#include "ff.h"
#include "ff_upcase_table.h"

#include <algorithm>
#include <iterator>

extern "C" DWORD ff_wtoupper(DWORD uni) {
    if(uni > 0xFFFF)
        return uni;
    const auto* runs = ff_host::upcase_runs;
    const auto* end = runs + std::size(ff_host::upcase_runs);
    // The last run that starts at or before the code point.
    const auto* run = std::upper_bound(
        runs, end, uni, [](DWORD cp, const ff_host::UpcaseRun& r) { return cp < r.first; });
    if(run == runs)
        return uni;
    --run;
    if(uni > run->last || (uni - run->first) % run->step != 0)
        return uni;
    return static_cast<DWORD>(static_cast<int32_t>(uni) + run->delta);
}
