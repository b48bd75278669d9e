#pragma once
// Work that may keep its thread waiting (a busy database, a free connection, a password hash)
// runs through a hook the application hands in, so that its thread pool can make up for the
// waiting thread. The store itself knows nothing of threads beyond that.
#include <functional>

namespace store {

// Runs the work; a hook that does nothing else is the same as no hook.
using BlockingHook = std::function<void(const std::function<void()>& work)>;

inline void runBlocking(const BlockingHook& hook, const std::function<void()>& work) {
    if (hook)
        hook(work);
    else
        work();
}

}  // namespace store
