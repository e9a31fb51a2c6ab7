// Table test of the import-time interpreter version matcher.
#include <cstdio>
#include <string>

#include "version_check.h"

namespace {

struct Case {
    std::string version;  // std::string so that embedded NULs are part of the case
    bool matches;
};

const Case cases[] = {
    {"3.11.7 (main, Dec  8 2023, 14:22:46) [GCC 12.2.0]", true},
    {"3.11.0rc1", true},
    {"3.11", true},
    {std::string("3.11\0"
                 "9",
                 6),
     true},
    {"3.11+", true},
    {"3.110", false},
    {"3.119.1", false},
    {"3.1", false},
    {"3.12.1 (main)", false},
    {"3.10.13", false},
    {"2.11.0", false},
    {" 3.11.7", false},
    {"", false},
};

}  // namespace

int main() {
    int failures = 0;
    for (const Case& c : cases) {
        if (korvan::python_version_matches(c.version.c_str()) != c.matches) {
            std::printf("wrong result for \"%s\": expected %s\n", c.version.c_str(), c.matches ? "match" : "mismatch");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
