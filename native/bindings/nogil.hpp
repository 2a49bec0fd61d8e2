// Letting go of the GIL, and calls that may let go of it, safe while the interpreter exits.
//
// Before 3.14, CPython ends a thread that wants the GIL back once the interpreter
// finalizes (a daemon thread at exit) with pthread_exit: a forced unwind through our
// frames. Their destructors would release Python objects without the GIL, and a noexcept
// frame on the way (a destructor taking the GIL back) aborts the process. Such a thread is
// parked instead where it asked, as 3.14 does: it holds no GIL and nothing of ours is
// unwound; it ends with the process.
#pragma once
#include <Python.h>

#include <chrono>
#include <thread>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define RM_FORCED_UNWIND 1
#endif

namespace rm {

[[noreturn]] inline void park_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// f() for a C API call that may take the GIL back or run Python code (which may hand the
// GIL over and ask for it back). f must throw nothing of its own.
template <class F>
auto exit_safe(F&& f) noexcept -> decltype(f()) {
#ifdef RM_FORCED_UNWIND
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
#else
    return f();
#endif
}

// Lets go of the GIL for its scope: only pure C++ may run in it.
class NoGil {
public:
    NoGil() noexcept : state_(PyEval_SaveThread()) {}
    ~NoGil() {
        exit_safe([this] { PyEval_RestoreThread(state_); });
    }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace rm
