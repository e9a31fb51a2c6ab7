// The package version and the Python version both modules are built for,
// stated in pyproject.toml alone and passed in by the build.
#pragma once

namespace korvan {

inline constexpr const char* package_version = KORVAN_VERSION;
inline constexpr const char* python_version = KORVAN_PYTHON_VERSION;

namespace versions_detail {

constexpr int leading_number(const char* text) {
    int value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + (*text - '0');
    return value;
}

constexpr const char* after_dot(const char* text) {
    while (*text != '.')
        ++text;
    return text + 1;
}

}  // namespace versions_detail

// True for the major and minor version that python_version states.
constexpr bool is_supported_python(int major, int minor) {
    return major == versions_detail::leading_number(python_version) &&
           minor == versions_detail::leading_number(versions_detail::after_dot(python_version));
}

}  // namespace korvan
