// The transport's connection helpers: its connection lock, the port's close
// under the port lock, the wake-up of a blocked reader and the stop of every
// polling thread at interpreter exit.
#pragma once

#include "usb/state.hpp"

namespace vkl::usb {

constexpr double JOIN_TIMEOUT_S = 1.0;

// ser.close() while holding the transport's port lock (when it has one).
// Returns 0, or -1 with an exception set.
int close_port(State &S, PyObject *self, PyObject *ser);

// ---- connection lock --------------------------------------------------------------
// connect, disconnect, close and enter_bootloader of one transport run one at
// a time.  On the transport's own polling thread (a receive callback calling
// back) they run without it: another thread may hold it while waiting for
// this very thread to end.

nb::object current_thread(State &S);
bool on_polling_thread(State &S, nb::handle self);

class ConnectionGuard {
public:
    ConnectionGuard(State &S, nb::handle self) : S_(S) {
        if (on_polling_thread(S, self))
            return;
        lock_ = nb::getattr(self, S.n_connection_lock);
        lock_.attr(S.n_acquire)(); // blocks with the interpreter released
    }
    // Passed by the unwind that ends a thread at interpreter exit (connect,
    // disconnect and close wait for other threads), it leaves the lock alone:
    // no Python without the interpreter lock.
    ~ConnectionGuard() {
        if (!lock_.is_valid() || !holds_interpreter())
            return;
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), S_.n_release.ptr());
        if (!r)
            PyErr_Clear();
        Py_XDECREF(r);
        PyErr_SetRaisedException(exc);
    }
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

private:
    State &S_;
    nb::object lock_;
};

// Before a new connection: disconnect, and wait until the polling thread that
// was running has ended (or, called on that very thread, close the port).
void end_previous_worker(State &S, nb::handle self);

// Truth of self.is_connected.
bool connected(State &S, nb::handle self);

// Make a read in progress on the polling thread return now instead of at its
// time-out, once the run flag is clear.
void wake_reader(State &S, nb::handle self);

// Stop every polling thread still running when the interpreter exits.
void stop_all_at_exit(State &S);

} // namespace vkl::usb
