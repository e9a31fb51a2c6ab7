// Lets a long loop be abandoned between chunks of work, e.g. when the user
// presses Ctrl-C, without the loop knowing where the request comes from.
#pragma once

#include <cstdint>

namespace korvan::cpu {

// Asked by a long loop every kItemsPerPoll items, always from the thread that
// called the loop (never from pool workers). On true the loop undoes what it
// changed and throws Stopped.
class StopPoller {
public:
    virtual bool should_stop() = 0;

protected:
    ~StopPoller() = default;
};

// Thrown by a loop that gave up because its poller asked it to.
struct Stopped {};

// Items between polls: rare enough to cost nothing, frequent enough that
// a stop request is acted on within milliseconds.
inline constexpr std::uint64_t kItemsPerPoll = std::uint64_t{1} << 16;

}  // namespace korvan::cpu
