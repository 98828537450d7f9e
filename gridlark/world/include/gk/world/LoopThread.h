#ifndef GK_WORLD_LOOPTHREAD_H
#define GK_WORLD_LOOPTHREAD_H

#include <cassert>
#include <thread>

namespace gk::server {

// Checks a class's "called on the event loop's thread only" contract in
// builds with assertions: the first checked call names the thread, and
// every later one must come from it. Without assertions it costs nothing.
class LoopThread {
public:
    void check() {
#ifndef NDEBUG
        const std::thread::id self = std::this_thread::get_id();
        if (owner_ == std::thread::id()) owner_ = self;
        assert(owner_ == self && "called off the event loop's thread");
#endif
    }

private:
#ifndef NDEBUG
    std::thread::id owner_;
#endif
};

}  // namespace gk::server

#endif
