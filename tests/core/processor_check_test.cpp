// The import-time processor check, built like the module's start-up code
// (for the baseline processor) with the AVX2 variant selected. Argument: the
// feature the processor is expected to lack, or "none".
#include <cstdio>
#include <cstring>
#include <string_view>

#include "processor_check.h"

using korvan::missing_avx2_feature;

static_assert(missing_avx2_feature(true, true) == nullptr);
static_assert(std::string_view(missing_avx2_feature(false, true)) == "AVX2");
static_assert(std::string_view(missing_avx2_feature(true, false)) == "FMA");
static_assert(std::string_view(missing_avx2_feature(false, false)) == "AVX2");

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const char* missing = korvan::missing_processor_feature();
    const char* got = missing != nullptr ? missing : "none";
    if (std::strcmp(got, argv[1]) != 0) {
        std::printf("processor check: lacks %s, expected %s\n", got, argv[1]);
        return 1;
    }
    return 0;
}
