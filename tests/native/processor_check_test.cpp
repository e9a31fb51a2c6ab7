// The start-up processor check, built like the module's start-up code (for
// the baseline processor), against the flags that Linux lists in
// /proc/cpuinfo: it lists avx2 and fma only when it also saves the YMM
// registers.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "processor_check.h"

using korvan::ProcessorFeatures;
using korvan::runs_avx2_kernels;

// avx, avx2, fma, OSXSAVE, XCR0
static_assert(runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0x7}));
static_assert(runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0xe7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, false, true, true, 0x7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, false, true, 0x7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{false, true, true, true, 0x7}));
// The system does not save the YMM registers, or does not use XSAVE at all.
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0x3}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, true, true, 0x5}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{true, true, true, false, 0x7}));
static_assert(!runs_avx2_kernels(ProcessorFeatures{}));

namespace {

// Whether the first "flags" line of /proc/cpuinfo lists both avx2 and fma.
bool listed_avx2_and_fma() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            bool avx2 = false;
            bool fma = false;
            for (std::string word; words >> word;) {
                avx2 |= word == "avx2";
                fma |= word == "fma";
            }
            return avx2 && fma;
        }
    }
    return false;
}

}  // namespace

int main() {
    const bool runs = runs_avx2_kernels(korvan::probe_processor());
    if (runs != listed_avx2_and_fma()) {
        std::printf("processor check: runs AVX2 %s, /proc/cpuinfo says %s\n", runs ? "yes" : "no", runs ? "no" : "yes");
        return 1;
    }
    return 0;
}
