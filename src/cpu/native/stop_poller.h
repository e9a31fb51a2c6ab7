// Lets a long loop be abandoned between chunks of work, e.g. when the user
// presses Ctrl-C, without the loop knowing where the request comes from.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvan::cpu {

// Asked by a long loop every kItemsPerPoll items, or between pieces of work as
// long, from any thread of the loop. On true the loop undoes what it changed
// and throws Stopped. A poller that can only answer on one thread tells the
// others to go on.
class StopPoller {
public:
    virtual bool should_stop() = 0;

protected:
    ~StopPoller() = default;
};

// Thrown by a loop that gave up because its poller asked it to.
struct Stopped {};

// The poller of a parallel loop: once one thread is told to stop, every
// thread is, and each gives up its remaining work.
class SharedStop final : public StopPoller {
public:
    explicit SharedStop(StopPoller& poller) : poller_(poller) {}
    SharedStop(const SharedStop&) = delete;
    SharedStop& operator=(const SharedStop&) = delete;

    bool should_stop() override {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (!poller_.should_stop()) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }

    // After the loop: throws Stopped when some thread gave up.
    void throw_if_stopped() const {
        if (stopped_.load(std::memory_order_relaxed)) throw Stopped{};
    }

private:
    StopPoller& poller_;
    std::atomic<bool> stopped_{false};
};

// Items between polls: rare enough to cost nothing, frequent enough that
// a stop request is acted on within milliseconds.
inline constexpr std::uint64_t kItemsPerPoll = std::uint64_t{1} << 16;

}  // namespace korvan::cpu
