// Hands a call to the thread of a QObject through its event queue: the one
// way a worker thread (the engine's, GStreamer's, the joystick scan) gives
// work to the Qt thread.
//
// Qt orders the posting thread's writes before the call under its own
// futex-based QMutex. Debian's Qt is not built with ThreadSanitizer, which
// therefore never sees that ordering and reports every such call as a race
// on what the call captured. Under ThreadSanitizer the call is wrapped so
// that the posting thread releases a token once the call (with its captures)
// is built and the call acquires it before it runs, or before it is thrown
// away unrun; elsewhere this is the plain queued invokeMethod.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <type_traits>
#include <utility>

#include "overlay/protocol/thread_order.h"

#ifdef ORVIX_THREAD_ORDER_SHOWN
namespace queued_call_detail {

// Part of each posted call. Its own address is the key: the receiving side
// reaches it from the call it runs without reading anything the posting
// thread wrote. Every copy releases once it is complete; the copy Qt keeps
// acquires before it runs and before it goes, so what the posting thread
// wrote before posting (the captures, Qt's slot object) is ordered before
// whatever the receiving thread does with them, and what the call did is
// ordered before its end on whichever thread that is.
class Token {
public:
    Token() { release(); }
    Token(const Token&) { release(); }
    Token(Token&&) noexcept { release(); }
    Token& operator=(const Token&) = delete;
    Token& operator=(Token&&) = delete;
    ~Token() { acquire(); }

    void acquire() const { orvix::thread_order::acquire(this); }
    void release() const { orvix::thread_order::release(this); }
};

template <typename F>
struct Call {
    F function;
    // Declared last: built after the function (so its release covers it)
    // and destroyed before it (so its acquire precedes the captures' ends).
    Token token;

    // Qt may free the call on the posting thread once it has run (the
    // last reference to it is then the poster's): the release after the
    // call orders what it did before that.
    void operator()() {
        token.acquire();
        function();
        token.release();
    }
};

}  // namespace queued_call_detail
#endif

// Queues `function` to run on `receiver`'s thread; dropped unrun when the
// receiver is destroyed first.
template <typename F>
void queuedCall(QObject* receiver, F&& function) {
#ifdef ORVIX_THREAD_ORDER_SHOWN
    using Call = queued_call_detail::Call<std::decay_t<F>>;
    QMetaObject::invokeMethod(receiver, Call{std::forward<F>(function), {}}, Qt::QueuedConnection);
#else
    QMetaObject::invokeMethod(receiver, std::forward<F>(function), Qt::QueuedConnection);
#endif
}
