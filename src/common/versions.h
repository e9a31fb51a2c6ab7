// The package version, stated in pyproject.toml, and the Python minor version
// both modules are compiled for (the interpreter the build found), both
// passed in by the build.
#pragma once

namespace korvan {

inline constexpr const char* package_version = KORVAN_VERSION;
inline constexpr const char* python_version = KORVAN_PYTHON_VERSION;

}  // namespace korvan
