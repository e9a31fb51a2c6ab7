// Lets a long numeric loop be abandoned between pieces of work (Ctrl-C, say)
// without the loop knowing where the request comes from.
#pragma once

#include <functional>

namespace korvan {

// Called by a long loop between pieces of work, on the loop's own thread. It
// may throw to abandon the loop; the loop keeps nothing it built.
using Checkpoint = std::function<void()>;

}  // namespace korvan
