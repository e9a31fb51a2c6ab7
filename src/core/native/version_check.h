// Import-time interpreter check: the module is built for exactly one minor version.
#pragma once

#include <cstring>

#include "versions.h"

namespace korvan {

// The supported version X.Y followed by anything but a digit: "X.Y.7 (main,
// ...)" matches, "X.Y0" does not.
inline bool python_version_matches(const char* version) {
    const std::size_t length = std::strlen(python_version);
    if (std::strncmp(version, python_version, length) != 0) {
        return false;
    }
    const char next = version[length];
    return next < '0' || next > '9';
}

}  // namespace korvan
