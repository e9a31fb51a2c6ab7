// Failures thrown by the backend's native code. Nothing here knows of Python:
// the binding layer maps them to Python exceptions at the call boundary.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvan::cpu {

// An input rejected by a class's own validation; reaches Python as ValueError.
class InvalidArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A result too large for this machine, refused before it is built; reaches
// Python as MemoryError with the message, which names the result's size.
class ResultTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed internal condition; reaches Python as the module's internal-failure
// exception (a BaseException), after a notice on standard error.
class InternalFailure : public std::exception {
public:
    InternalFailure(std::string condition, const char* file, int line)
        : condition_(std::move(condition)), file_(file), line_(line) {}
    const char* what() const noexcept override { return condition_.c_str(); }
    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

private:
    std::string condition_;
    const char* file_;
    int line_;
};

#define KORVAN_CHECK(condition, text)                                                       \
    do {                                                                                    \
        if (!(condition)) throw ::korvan::cpu::InternalFailure((text), __FILE__, __LINE__); \
    } while (0)

}  // namespace korvan::cpu
