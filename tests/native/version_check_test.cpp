// Table test of the import-time interpreter version matcher, for the X.Y the
// build was compiled with.
#include <cstdio>
#include <string>

#include "version_check.h"

namespace {

// Feeds version strings derived from the compiled-in X.Y to python_version_matches and compares
// each answer with the expected one. A mismatch is printed and counted, and any count makes the
// exit status 1.
struct Case {
    std::string version;  // std::string so that embedded NULs are part of the case
    bool matches;
};

// Steps the minor number as an integer, not as a character, so 3.9 plus 1 gives 3.10.
std::string minor_neighbour(const std::string& compiled, int step) {
    const std::size_t dot = compiled.find('.');
    return compiled.substr(0, dot + 1) + std::to_string(std::stoi(compiled.substr(dot + 1)) + step);
}

}  // namespace

int main() {
    const std::string compiled = korvan::python_version;
    // The embedded NUL needs the explicit length 2, or the string would end before it. The matcher
    // receives c_str(), so it sees just X.Y there and must accept it, while a visible extra digit
    // must fail.
    const Case cases[] = {
        {compiled + ".7 (main, Dec  8 2023, 14:22:46) [GCC 12.2.0]", true},
        {compiled + ".0rc1", true},
        {compiled, true},
        {compiled + std::string("\0"
                                "9",
                                2),
         true},
        {compiled + "+", true},
        {compiled + "0", false},
        {compiled + "9.1", false},
        {compiled.substr(0, compiled.size() - 1), false},
        {minor_neighbour(compiled, 1) + ".1 (main)", false},
        {minor_neighbour(compiled, -1) + ".13", false},
        {"2" + compiled.substr(compiled.find('.')) + ".0", false},
        {" " + compiled + ".7", false},
        {"", false},
    };
    int failures = 0;
    for (const Case& c : cases) {
        if (korvan::python_version_matches(c.version.c_str()) != c.matches) {
            std::printf("wrong result for \"%s\": expected %s\n", c.version.c_str(), c.matches ? "match" : "mismatch");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
