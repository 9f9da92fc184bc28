// Shows ThreadSanitizer an order between threads that a library keeps out of
// its sight. Debian's GLib, GStreamer and Qt are not built with it: GLib's
// futex-based mutexes, its thread pools and Qt's event queue order one
// thread's work before another's without a lock or an atomic that
// ThreadSanitizer sees, so what our code does on both sides looks like a
// race. Outside a ThreadSanitizer build these do nothing.
#pragma once

// Defined in a ThreadSanitizer build, where the calls below are shown to it.
#if defined(__SANITIZE_THREAD__)
#define ORVIX_THREAD_ORDER_SHOWN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVIX_THREAD_ORDER_SHOWN 1
#endif
#endif

#ifdef ORVIX_THREAD_ORDER_SHOWN
#include <sanitizer/tsan_interface.h>
#endif

namespace orvix::thread_order {

// What this thread did so far happens before whatever a thread does after a
// later acquire(key); `key` is any address both sides know.
inline void release(const void* key) {
#ifdef ORVIX_THREAD_ORDER_SHOWN
    __tsan_release(const_cast<void*>(key));
#else
    (void)key;
#endif
}

// What other threads did before their release(key) happens before what this
// thread does from now on.
inline void acquire(const void* key) {
#ifdef ORVIX_THREAD_ORDER_SHOWN
    __tsan_acquire(const_cast<void*>(key));
#else
    (void)key;
#endif
}

// A callback's run on a thread that a library handed the work to: it
// acquires `key` as it begins and releases it as it ends, so it comes after
// the owner's release(key) before handing the work over, and before the
// owner's acquire(key) once the library gave the work back.
class CallbackScope {
public:
    explicit CallbackScope(const void* key) : key_(key) { acquire(key_); }
    ~CallbackScope() { release(key_); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const void* key_;
};

}  // namespace orvix::thread_order
