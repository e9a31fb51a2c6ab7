// Allocator for large scratch arrays read or written at random positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace korvan::cpu {

// Blocks of 2 MiB and more are aligned to 2 MiB and offered to the kernel as
// huge pages: a random access over tens of megabytes then misses the address
// translation cache far less often. Contents are unchanged either way.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    static std::size_t round_up(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (static_cast<std::size_t>(-1) - 2 * kHugePage) / sizeof(T))
            throw std::bad_alloc();  // rounding up must not wrap
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
#ifdef MADV_HUGEPAGE
        // Mapped directly rather than through malloc: the block goes back to
        // the system when freed, and never leaves the heap holding memory.
        const std::size_t rounded = round_up(bytes);
        void* mapped = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        // Aligned inside the mapping; the unaligned ends are returned at once.
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
        if (aligned != start) munmap(mapped, aligned - start);
        if (kHugePage - (aligned - start) != 0) {
            munmap(reinterpret_cast<void*>(aligned + rounded), kHugePage - (aligned - start));
        }
        madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
        return reinterpret_cast<T*>(aligned);
#else
        void* block = std::aligned_alloc(kHugePage, round_up(bytes));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
#endif
    }

    void deallocate(T* block, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) {
            ::operator delete(block);
        } else {
#ifdef MADV_HUGEPAGE
            munmap(block, round_up(bytes));
#else
            std::free(block);
#endif
        }
    }

    // Elements are default-initialised: a scratch array is written in full
    // before it is read, so zeroing it first would only be a second pass
    // over it.
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(place)) U;
        } else {
            ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
        }
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace korvan::cpu
