// The serial transport's native road to pyserial's own POSIX port: the test
// that a port object is that class untouched, the polling worker's reads
// (served from a read-ahead filled from the port without the interpreter
// lock), the frames' turns at a port (every road) and the frame writer's one
// write to the port, with pyserial's waiting rules, time-outs and exception
// texts.  The port is reached only through the duplicates of an opening
// (serial_port::Opening), never through a number the port object shows.
//
// Uses the interpreter's API (it reads the port's instance dict and raises
// pyserial's exceptions); the descriptor work itself is in serial_port.*.
// The code here runs on the polling worker, written against the C API's
// return-code convention.
#pragma once

#include "core/native/seen.hpp"
#include "core/plain/frame_gate.hpp"
#include "core/plain/serial_port.hpp"
#include "core/py/pyutil.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <unordered_map>

namespace vkl::serial_native {


// The state of a port object, read from its instance dict: not genuine (its
// own methods must be used), or pyserial's own class untouched, closed or open.
enum class Genuine { No, Closed, Open };
// What the writer and the reader need of an open genuine port, read in the
// same look at its instance dict: the opening its numbers were found to name
// (null when they could not be taken as the port's: its own methods then
// decide) and the write time-out when it is a plain value (seconds, negative
// for None).
struct PortView {
    std::shared_ptr<serial_port::Opening> opening;
    // Numbers that could not be taken as the port's (errno; 0 when there is
    // an opening or the dict holds no plain numbers): nothing is written to
    // or read from them, on any road; the write or read fails with it.
    int refused = 0;
    bool have_timeout = false;
    double timeout = 0.0;
};

// What the native road keeps of one port object, for as long as the object
// lives: the gate its frames pass one at a time (on every road, the port's
// own write included) and what the last look at its instance dict found,
// while that dict is as it was read (a writer sending frame after frame, and
// the reader's two reads per frame, read its entries once).
struct PortFacts {
    Genuine g = Genuine::No; // (No, Closed or Open; for the class's instances that are pyserial's own)
    PortView view;           // when g is Open
};
struct PortLink {
    // Re-entrant: a port's own write is Python code, which may send again.
    frame_gate::Gate gate;
    seen::Learnt<PortFacts> facts; // of the port object's instance dict
    nb::object weakref; // of the port object; its callback drops the link
};

// How many frames and reads took each road since the module was loaded:
// written by write_native or through the port's own write; reads answered
// without the port's own read (from the descriptor or the read-ahead) or
// that called it.
struct RoadCounts {
    uint64_t native_writes = 0, port_writes = 0, native_reads = 0, port_reads = 0;
};

// pyserial's POSIX port class as imported, its own methods, and the names the
// native road reads of a port.  Filled once when the transport module is
// imported and kept for the life of the process.
struct PosixPort {
    nb::dict globals;            // the transport module's namespace (`serial` is read there at call time)
    nb::object cls;              // serial.serialposix.Serial; null where there is none
    nb::object own_methods[3];   // its read, write and cancel_read, in the order of kOwnMethods
    // Whether the class holds them in place (and no class-level is_open),
    // and whether it holds no `_write_timeout`, so that the instance's is
    // what an attribute read gives; while the class is as it was.
    struct ClassFacts {
        bool untouched = false, write_timeout_plain = false;
    };
    seen::Learnt<ClassFacts> class_facts;
    // The links of the port objects seen, and the last one looked up.  A
    // link goes with its port object (a weak reference's callback); port
    // objects that take no weak reference share one link.
    std::unordered_map<PyObject *, std::unique_ptr<PortLink>> links;
    PyObject *last_ser = nullptr;
    PortLink *last_link = nullptr;
    std::unique_ptr<PortLink> shared_link;
    nb::object forget_link; // the weak references' callback

    // The roads taken, for the tests to ask which one ran (only ever touched
    // while the thread holds the interpreter, so plain counts suffice).
    RoadCounts roads;

    nb::object n_read, n_write, n_cancel_read, n_is_open, n_fd, n_abort_read, n_abort_write, n_timeout,
        n_write_timeout, n_serial, n_serialutil, n_portstr;
};

// The counts as a dict of their names (the transport's `_road_counts()`).
nb::dict road_counts(const PosixPort &p);

// Interns the names and takes pyserial's POSIX class, if the platform has one.
void init_posix_port(PosixPort &p, nb::handle module_globals);

// The link of the port object `ser` (made at its first use).  Valid while
// the caller holds `ser`.
PortLink &find_link(PosixPort &p, PyObject *ser);
inline PortLink &link_of(PosixPort &p, PyObject *ser) {
    return ser == p.last_ser ? *p.last_link : find_link(p, ser);
}

// The state of the port object `ser`, and for an open genuine port what the
// writer and the reader need of it in `*view` (when given): the link's, valid
// while the caller keeps the interpreter lock and runs no Python code (what
// is used across a wait is owned first).
Genuine genuine_port(PosixPort &p, PyObject *ser, const PortView **view = nullptr);

// The port's opening is over (the transport closed the port, or is about to
// open it): its duplicates are let go now rather than at the next look, so
// that nothing of ours keeps the device open (or its lock held).
void forget_opening(PosixPort &p, PyObject *ser);

// serial.serialutil.<name> through the module's `serial` at call time: a new
// reference, or null with an exception set.
PyObject *serial_class(PosixPort &p, const char *name);
// Raise serial.serialutil.<name>(text) (text null: no argument).  Returns -1.
int raise_serial(PosixPort &p, const char *name, const char *text);

// An address that is the calling thread's alone (its thread pointer where
// the compiler reads it directly), for a gate's holder to know itself by.
inline const void *this_thread() {
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__aarch64__))
    return __builtin_thread_pointer();
#else
    return (const void *) pthread_self();
#endif
}

// A port's turn, once taken, given back as its holder's scope ends.
class Turn {
public:
    explicit Turn(PortLink &link) : link_(link) {}
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() {
        if (held_)
            link_.gate.give();
    }

protected:
    PortLink &link_;
    bool held_ = false;
};

// One frame's turn at its port, for every road: frames reach a port one at
// a time, so that no other frame's bytes come between the first and the
// last of one (a write the port's buffer cuts short is finished before the
// next frame starts).  A frame waiting for its turn waits without the
// interpreter lock; the port is then looked at again, since anything may
// have changed meanwhile: what a frame is written by is what the turn looked
// at last (genuine(), view()).  Not the transport's lock, which receive
// callbacks run under: a callback or the polling thread sending waits only
// for the frames ahead of it.
class FrameTurn : public Turn {
public:
    FrameTurn(PosixPort &p, PyObject *ser);
    // Take the turn.  A frame to be written natively waits no longer than
    // its port's write time-out allows (the time-out counts from here, as
    // the port's own write counts from its start); others wait until the
    // frames ahead are out.  A frame bound for an opening goes to that one
    // or nowhere.  0 taken, -1 with an exception set (the write time-out, or
    // the port closed meanwhile, as the port's own write raises them).
    int take() {
        if (resolve_timeout() < 0)
            return -1;
        me_ = this_thread();
        if (link_.gate.try_take(me_)) {
            held_ = true;
            return 0;
        }
        return wait_turn();
    }
    Genuine genuine() const { return g_; }
    bool native() const { return g_ == Genuine::Open && view_->opening; }
    // Write the frame natively (native()) as the port's own write(frame)
    // would: one write, then waits and retries under its write time-out.
    // 0, or -1 with an exception set.
    int write_native(const uint8_t *data, size_t len);

private:
    int resolve_timeout() {
        if (timed_)
            return 0;
        if (!native())
            return g_ == Genuine::Open && view_->refused ? refuse() : 0;
        if (!view_->have_timeout)
            return read_timeout();
        timeout_ = view_->timeout;
        timed_ = true;
        if (timeout_ > 0)
            start_ = serial_port::now();
        return 0;
    }
    int read_timeout();
    int refuse();
    int wait_turn();
    void look_again();
    // What the turn looked at last (`view_`, the link's facts): valid while
    // this thread keeps the interpreter lock and runs no Python code;
    // whatever is used across a wait is owned first.
    PosixPort &p_;
    PyObject *ser_;
    Genuine g_ = Genuine::No;
    const PortView *view_ = nullptr;
    const void *me_ = nullptr;
    bool timed_ = false;
    double timeout_ = -1.0, start_ = 0.0;
};

// The transport's close of a port (`ser.close()` in its scope): frames in
// flight are finished and no other starts until the port is closed, so that
// no road's write (the port's own write included, which the serial library
// may be inside of) meets the port's number after the close freed it.  Taken
// ahead of the senders, waiting for the frame in flight without the
// interpreter lock; a frame that does not finish within kCloseWaitS (a line
// that takes nothing) is closed under, as the serial library would be.
class CloseTurn : public Turn {
public:
    static constexpr double kCloseWaitS = 0.5;
    CloseTurn(PosixPort &p, PyObject *ser);
};

// The worker's reads.  On a genuine port it takes whatever the port holds
// into a read-ahead and serves each read(n) from there, waiting (without the
// interpreter) only when the read-ahead cannot satisfy it; bytes read ahead
// belong to the port object they came from and are served to the reads made
// of that object, whichever road those take.
class PortReader {
public:
    explicit PortReader(PosixPort &p) : port_(p) {}

    // The worker ran Python code or gave up the interpreter since the last
    // read (see read_native).
    void python_may_have_run() { quiet_since_cancel_check_ = false; }

    // Append to `out` what ser.read(n) would return.  0, or -1 with an
    // exception set.
    int read(PyObject *ser, size_t n, std::string &out);

private:
    void closed();
    size_t take(PyObject *ser, size_t n, std::string &out);
    int read_native(PyObject *ser, const PortView &view, size_t n, size_t &got, std::string &out);
    serial_port::FillResult after_wait(PyObject *ser, serial_port::FillResult waited);
    int read_through(PyObject *ser, size_t n, std::string &out);

    PosixPort &port_;
    nb::object owner_; // the port object the read-ahead holds bytes of
    serial_port::ReadAhead ahead_;
    // The opening read from (and waited on); null once it closed.
    std::shared_ptr<serial_port::Opening> opening_;
    // Whether, since the cancel pipe was last found empty, this thread kept
    // the interpreter and ran no Python code (see read_native).
    bool quiet_since_cancel_check_ = false;
};

} // namespace vkl::serial_native
