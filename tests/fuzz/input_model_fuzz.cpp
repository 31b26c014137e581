// Runs the model of the path from keyboard to read on timelines drawn from
// the fuzzer's bytes, and stops at the first that breaks an invariant: the
// invariants over many more timelines than the test command's fixed seeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/posix/input_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) {
        return 0;
    }
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        seed = seed << 8 | data[i];
    }
    inputmodel::Options options;
    options.escapeBoundOnly = (data[8] & 1) != 0;
    const inputmodel::Verdict verdict = inputmodel::runTimeline(seed, options);
    if (!verdict.ok) {
        std::fprintf(stderr, "%s\n", verdict.failure.c_str());
        std::abort();
    }
    return 0;
}
