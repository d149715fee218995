#include "core/native/serial_native.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace vkl::serial_native {

namespace {

// The port methods that must be pyserial's own for the native road, in the
// order of PosixPort::own_methods.
constexpr nb::object PosixPort::*kOwnMethods[] = {&PosixPort::n_read, &PosixPort::n_write,
                                                  &PosixPort::n_cancel_read};
static_assert(std::size(kOwnMethods) == std::extent_v<decltype(PosixPort::own_methods)>);

const NameRow<PosixPort> kNames[] = {
    {&PosixPort::n_read, "read"},
    {&PosixPort::n_write, "write"},
    {&PosixPort::n_cancel_read, "cancel_read"},
    {&PosixPort::n_is_open, "is_open"},
    {&PosixPort::n_fd, "fd"},
    {&PosixPort::n_abort_read, "pipe_abort_read_r"},
    {&PosixPort::n_abort_write, "pipe_abort_write_r"},
    {&PosixPort::n_timeout, "_timeout"},
    {&PosixPort::n_write_timeout, "_write_timeout"},
    {&PosixPort::n_serial, "serial"},
    {&PosixPort::n_serialutil, "serialutil"},
    {&PosixPort::n_portstr, "portstr"},
};

constexpr const char *DEVICE_GONE = "device reports readiness to read but returned no data "
                                    "(device disconnected or multiple access on port?)";

// Does the class still hold pyserial's own methods (and no class-level
// is_open)?  Learnt again only when the class changed since.
bool posix_class_untouched(PosixPort &p) {
    PyTypeObject *t = (PyTypeObject *) p.cls.ptr();
    return p.class_facts
        .of((PyObject *) t,
            [&] {
                PosixPort::ClassFacts f;
                for (auto &[ser, link] : p.links)
                    link->facts.forget(); // read under what the class was
                p.shared_link->facts.forget();
                for (size_t i = 0; i < std::size(kOwnMethods); ++i) {
                    nb::object m = nb::steal(PyObject_GetAttr((PyObject *) t, (p.*kOwnMethods[i]).ptr()));
                    if (!m) {
                        PyErr_Clear();
                        return f;
                    }
                    if (m.ptr() != p.own_methods[i].ptr())
                        return f;
                }
                nb::object io = nb::steal(PyObject_GetAttr((PyObject *) t, p.n_is_open.ptr()));
                if (io)
                    return f;
                PyErr_Clear();
                nb::object wt = nb::steal(seen::class_lookup(t, p.n_write_timeout.ptr()));
                f.write_timeout_plain = !wt;
                f.untouched = true;
                return f;
            })
        .untouched;
}

// A descriptor held in the port's instance dict: its number, or -1 when it is
// not a plain non-negative int (a port being closed, say).
int dict_fd(PyObject *d, PyObject *name) {
    PyObject *v = dict_get(d, name);
    long x = -1;
    if (v && PyLong_CheckExact(v)) {
        x = PyLong_AsLong(v);
        if (x == -1 && PyErr_Occurred())
            PyErr_Clear();
    }
    return x >= 0 && x <= INT_MAX ? (int) x : -1;
}

// After a wait made without the interpreter: does the port object still hold
// the opening `o`?  Its dict, looked at again, shows the numbers `o` was
// made of (the same opening is kept only while they still name its files):
// closed, closed and opened again (new pipes, whatever their numbers), or a
// number that another thread closed and the system handed to another file:
// no.  Reads the dict's entries only, running no code.
bool still_current(PosixPort &p, PyObject *ser, const serial_port::Opening *o) {
    const PortView *v = nullptr;
    return genuine_port(p, ser, &v) == Genuine::Open && v->opening.get() == o;
}

// The port's name as the system's file name, for the check that an
// opening's descriptor is of that device (empty when it is not plain text).
std::string device_name(PosixPort &p, PyObject *d) {
    PyObject *name = dict_get(d, p.n_portstr.ptr());
    if (!name || !PyUnicode_CheckExact(name))
        return {};
    PyObject *b = PyUnicode_EncodeFSDefault(name);
    if (!b) {
        PyErr_Clear();
        return {};
    }
    std::string r(PyBytes_AS_STRING(b), (size_t) PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return r.find('\0') == std::string::npos ? r : std::string();
}

// The opening an open port's dict shows, into `v`: the link's, while its
// numbers are the dict's and still name its files; else the numbers taken
// anew, checked to be the port's device and pipes.  Numbers that are not
// plain (a port being closed: the serial library's own methods then fail on
// them as they do) leave `v` empty; plain numbers that fail the checks are
// refused.
void opening_of(PosixPort &p, PortLink &link, PyObject *d, PortView &v) {
    serial_port::Opening::Numbers n{dict_fd(d, p.n_fd.ptr()), dict_fd(d, p.n_abort_write.ptr()),
                                    dict_fd(d, p.n_abort_read.ptr())};
    if (n.fd < 0 || n.write_cancel < 0 || n.read_cancel < 0)
        return;
    const auto &held = link.facts.last().view.opening;
    if (held && held->numbers() == n && held->numbers_name_them()) {
        v.opening = held;
        return;
    }
    try {
        std::string device = device_name(p, d);
        if (!device.empty())
            v.opening = serial_port::Opening::adopt(n, device.c_str());
        if (!v.opening)
            v.refused = device.empty() ? EBADF : errno;
    } catch (const std::bad_alloc &) {
        v.refused = ENOMEM; // (the write or read then raises MemoryError)
    }
}

// The weak references' callback: the port object `key` is going.
void drop_link(PosixPort &p, PyObject *key) {
    if (p.last_ser == key) {
        p.last_ser = nullptr;
        p.last_link = nullptr;
    }
    auto it = p.links.find(key);
    if (it == p.links.end())
        return;
    std::unique_ptr<PortLink> gone = std::move(it->second);
    p.links.erase(it);
}

// A time-out attribute of the port in seconds; negative for None (no limit).
int port_timeout(PyObject *ser, PyObject *name, double *out) {
    nb::object v = nb::steal(PyObject_GetAttr(ser, name));
    if (!v)
        return -1;
    if (v.ptr() == Py_None) {
        *out = -1.0;
        return 0;
    }
    double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred())
        return -1;
    *out = x < 0 ? 0.0 : x;
    return 0;
}

// "<what> failed: [Errno n] text", as the serial library words an OSError.
int raise_failed(PosixPort &p, const char *what, int err) {
    std::string msg = std::string(what) + " failed: [Errno " + std::to_string(err) + "] " + std::strerror(err);
    return raise_serial(p, "SerialException", msg.c_str());
}

// A write or read on numbers refused: the error it ends with.
int raise_refused(PosixPort &p, const char *what, int e) {
    if (e == ENOMEM) {
        PyErr_NoMemory();
        return -1;
    }
    return raise_failed(p, what, e);
}

// bytes from whatever the port's read returned.
PyObject *as_bytes(PyObject *o) {
    if (PyBytes_Check(o))
        return Py_NewRef(o);
    return PyBytes_FromObject(o);
}

// A plain time-out value in seconds (negative for None); false for anything
// whose conversion might run code or fail (an attribute read then decides).
bool plain_timeout(PyObject *v, double *out) {
    if (v == Py_None) {
        *out = -1.0;
        return true;
    }
    double x;
    if (PyFloat_CheckExact(v)) {
        x = PyFloat_AS_DOUBLE(v);
    } else if (PyLong_CheckExact(v)) {
        x = PyLong_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    *out = x < 0 ? 0.0 : x;
    return true;
}

} // namespace

nb::dict road_counts(const PosixPort &p) {
    nb::dict d;
    d["native_writes"] = p.roads.native_writes;
    d["port_writes"] = p.roads.port_writes;
    d["native_reads"] = p.roads.native_reads;
    d["port_reads"] = p.roads.port_reads;
    return d;
}

void init_posix_port(PosixPort &p, nb::handle module_globals) {
    p.globals = nb::borrow<nb::dict>(module_globals);
    intern_names(p, kNames);
    p.shared_link = std::make_unique<PortLink>();
    // pyserial's POSIX port class and its own methods as imported; without it
    // (another platform) every port takes its own methods.
    try {
        nb::object posix = nb::module_::import_("serial.serialposix");
        nb::object cls = posix.attr("Serial");
        if (PyType_Check(cls.ptr())) {
            for (size_t i = 0; i < std::size(kOwnMethods); ++i)
                p.own_methods[i] = cls.attr(p.*kOwnMethods[i]);
            p.cls = cls;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
    }
}

PortLink &find_link(PosixPort &p, PyObject *ser) {
    PortLink *link;
    auto it = p.links.find(ser);
    if (it != p.links.end()) {
        link = it->second.get();
    } else if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(ser))) {
        return *p.shared_link; // (not cached: its address may be another object's later)
    } else {
        // The link goes with its port object.  Where it cannot be made
        // (memory short), the shared link serves: frames still pass one at
        // a time, with those of other such ports.
        try {
            auto made = std::make_unique<PortLink>();
            nb::object cb = nb::cpp_function([&p](nb::handle ref) {
                // The referent is gone: its link is found by its reference.
                for (auto &[key, l] : p.links)
                    if (l->weakref.ptr() == ref.ptr()) {
                        drop_link(p, key);
                        return;
                    }
            });
            made->weakref = nb::steal(PyWeakref_NewRef(ser, cb.ptr()));
            if (!made->weakref.is_valid()) {
                PyErr_Clear();
                return *p.shared_link;
            }
            link = made.get();
            p.links.emplace(ser, std::move(made));
        } catch (const std::exception &) {
            PyErr_Clear();
            return *p.shared_link;
        }
    }
    p.last_ser = ser;
    p.last_link = link;
    return *link;
}

namespace {

// What the port object's dict `d` says of it, learnt anew.
PortFacts learn_port(PosixPort &p, PortLink &link, PyObject *d) {
    PortFacts f;
    if (!dict_get(d, p.n_read.ptr()) && !dict_get(d, p.n_write.ptr()) && !dict_get(d, p.n_cancel_read.ptr())) {
        PyObject *io = dict_get(d, p.n_is_open.ptr());
        if (io == Py_True)
            f.g = Genuine::Open;
        else if (io == Py_False)
            f.g = Genuine::Closed;
    }
    if (f.g == Genuine::Open) {
        opening_of(p, link, d, f.view);
        PyObject *wt = p.class_facts.last().write_timeout_plain ? dict_get(d, p.n_write_timeout.ptr()) : nullptr;
        f.view.have_timeout = wt && plain_timeout(wt, &f.view.timeout);
    }
    return f;
}

// The port object's state, learnt anew into its link where its dict
// changed since the last look.
const PortFacts kNoFacts;
const PortFacts &look(PosixPort &p, PyObject *ser, PortLink &link) {
    PyObject *d = instance_dict(ser);
    if (!d)
        return kNoFacts;
    const PortFacts &f = link.facts.of_instance_dict(ser, d, [&] { return learn_port(p, link, d); });
    Py_DECREF(d);
    return f;
}

bool genuine_class(PosixPort &p, PyObject *ser) {
    if (!p.cls.is_valid() || (PyObject *) Py_TYPE(ser) != p.cls.ptr())
        return false;
    const PosixPort::ClassFacts *f = p.class_facts.held(p.cls.ptr());
    return f ? f->untouched : posix_class_untouched(p);
}

} // namespace

Genuine genuine_port(PosixPort &p, PyObject *ser, const PortView **view) {
    if (!genuine_class(p, ser))
        return Genuine::No;
    const PortFacts &f = look(p, ser, link_of(p, ser));
    if (f.g == Genuine::Open && view)
        *view = &f.view;
    return f.g;
}

void forget_opening(PosixPort &p, PyObject *ser) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(ser)))
        return;
    auto it = p.links.find(ser);
    if (it == p.links.end())
        return;
    it->second->facts.clear();
}

PyObject *serial_class(PosixPort &p, const char *name) {
    PyObject *serial = PyDict_GetItemWithError(p.globals.ptr(), p.n_serial.ptr());
    if (!serial) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", p.n_serial.ptr());
        return nullptr;
    }
    nb::object su = nb::steal(PyObject_GetAttr(serial, p.n_serialutil.ptr()));
    if (!su)
        return nullptr;
    return PyObject_GetAttrString(su.ptr(), name);
}

int raise_serial(PosixPort &p, const char *name, const char *text) {
    nb::object cls = nb::steal(serial_class(p, name));
    if (!cls)
        return -1;
    nb::object exc = nb::steal(text ? PyObject_CallFunction(cls.ptr(), "s", text) : PyObject_CallNoArgs(cls.ptr()));
    if (!exc)
        return -1;
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    return -1;
}

// ---- the worker's reads ------------------------------------------------------

// The port was closed under the reader: its unread input is gone.
void PortReader::closed() {
    opening_.reset();
    ahead_.clear();
    quiet_since_cancel_check_ = false;
}

// Move up to `n` read-ahead bytes of `ser` to `out`; returns the count.
size_t PortReader::take(PyObject *ser, size_t n, std::string &out) {
    if (owner_.ptr() != ser || !ahead_.size())
        return 0;
    size_t k = n < ahead_.size() ? n : ahead_.size();
    out.append((const char *) ahead_.data(), k);
    ahead_.consume(k);
    return k;
}

int PortReader::read(PyObject *ser, size_t n, std::string &out) {
    const PortView *view = nullptr;
    Genuine g = genuine_port(port_, ser, &view);
    if (g == Genuine::Closed) {
        ++port_.roads.native_reads;
        return raise_serial(port_, "PortNotOpenError", nullptr);
    }
    size_t got = 0;
    if (g == Genuine::Open) {
        int r = read_native(ser, *view, n, got, out);
        if (r <= 0) {
            ++port_.roads.native_reads; // answered there, with bytes, nothing or an error
            return r;
        }
    }
    got += take(ser, n - got, out);
    if (got == n) {
        ++port_.roads.native_reads;
        return 0;
    }
    ++port_.roads.port_reads;
    return read_through(ser, n - got, out);
}

// Returns 0 done, -1 error, 1 when the descriptors are not usable (the
// port's own read then decides).
int PortReader::read_native(PyObject *ser, const PortView &view, size_t n, size_t &got, std::string &out) {
    // Numbers that are not the port's are not read; where its device went,
    // the read fails as one of a device that hung up does.
    if (!view.opening && view.refused == ENODEV)
        return raise_serial(port_, "SerialException", DEVICE_GONE);
    if (!view.opening)
        return view.refused ? raise_refused(port_, "read", view.refused) : 1;
    if (owner_.ptr() != ser) {
        ahead_.clear();
        opening_.reset();
        owner_ = nb::borrow(ser);
    }
    if (opening_ != view.opening) {
        // A port opened anew: what was read ahead of its last opening went
        // with that opening, as the kernel's buffer did.
        ahead_.clear();
        quiet_since_cancel_check_ = false;
        opening_ = view.opening;
    }
    // As with the serial library, a cancel pending when the read begins
    // ends it before it takes anything.  Looked for unless the reader
    // held the interpreter throughout since it last looked and ran no
    // Python code: then no cancel can have been made before this read.
    if (!quiet_since_cancel_check_) {
        switch (serial_port::take_cancel(*opening_)) {
        case serial_port::Pending::Closed:
            closed();
            return 0;
        case serial_port::Pending::Cancelled:
            return 0;
        case serial_port::Pending::None:
            quiet_since_cancel_check_ = true;
            break;
        }
    }
    got += take(ser, n - got, out);
    if (got == n)
        return 0;
    double timeout;
    if (port_timeout(ser, port_.n_timeout.ptr(), &timeout) < 0)
        return -1;
    double deadline = timeout < 0 ? 0.0 : serial_port::now() + timeout;
    for (bool first = true;; first = false) {
        serial_port::FillResult res;
        if (first) {
            // What the line holds already is taken without giving up the
            // interpreter: frames that arrived while the last batch was
            // dispatched join it instead of waiting for the next turn.
            res = serial_port::fill(*opening_, ahead_, 0.0);
            if (res.kind == serial_port::Fill::Timeout && timeout != 0)
                continue;
        } else {
            double left = timeout < 0 ? -1.0 : deadline - serial_port::now();
            if (left < 0 && timeout >= 0)
                left = 0.0;
            quiet_since_cancel_check_ = false;
            Py_BEGIN_ALLOW_THREADS
            res = serial_port::wait_readable(*opening_, left);
            Py_END_ALLOW_THREADS
            res = after_wait(ser, res);
        }
        switch (res.kind) {
        case serial_port::Fill::Data:
            got += take(ser, n - got, out);
            break;
        case serial_port::Fill::Closed:
            closed();
            return 0;
        case serial_port::Fill::Cancelled:
            quiet_since_cancel_check_ = false;
            return 0;
        case serial_port::Fill::Timeout:
            return 0;
        case serial_port::Fill::Ready: // (after_wait answers it)
        case serial_port::Fill::Again:
            break;
        case serial_port::Fill::NoData:
            return raise_serial(port_, "SerialException", DEVICE_GONE);
        case serial_port::Fill::Failed:
            return raise_failed(port_, "read", res.error);
        }
        if (got == n || (timeout >= 0 && serial_port::now() >= deadline))
            return 0;
    }
}

// The reader is back from a wait made without the interpreter, in which any
// thread may have closed the port, opened it again, or opened a file that got
// one of its old descriptor numbers.  What the wait found is acted on (the
// cancel pipe drained, the port read) only when the port object still holds
// the opening waited on; otherwise the read ends as at the port's close, and
// the next one starts from the port as it then stands.
serial_port::FillResult PortReader::after_wait(PyObject *ser, serial_port::FillResult waited) {
    if (waited.kind != serial_port::Fill::Ready && waited.kind != serial_port::Fill::Again)
        return waited;
    if (!still_current(port_, ser, opening_.get()))
        return {serial_port::Fill::Closed};
    if (waited.kind == serial_port::Fill::Again)
        return waited;
    // The descriptors are non-blocking (the port's own setting): this
    // returns at once, as the first look at the line does.
    return serial_port::fill(*opening_, ahead_, 0.0);
}

int PortReader::read_through(PyObject *ser, size_t n, std::string &out) {
    nb::object count = nb::steal(PyLong_FromSize_t(n));
    if (!count)
        return -1;
    nb::object r = nb::steal(PyObject_CallMethodOneArg(ser, port_.n_read.ptr(), count.ptr()));
    if (!r)
        return -1;
    nb::object b = nb::steal(as_bytes(r.ptr()));
    if (!b)
        return -1;
    out.append(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
    return 0;
}

// ---- the frame writer --------------------------------------------------------

namespace {

// A write found, after a wait, that its port no longer holds the opening it
// was writing to: it writes nothing more and fails as pyserial's write does
// when the port is closed under it.  That write's next step is
// os.write(self.fd, ...) with the None that close() left there (the error of
// that conversion); while close() is still inside os.close(self.fd), the
// dict showing the old number and the port's pipes still open, it is
// os.write's EBADF.  A port already opened again gets nothing of this write
// either: the write ends as it would have at the close in between.
int raise_closed_under(PosixPort &p, PyObject *ser, const serial_port::Opening &o) {
    PyObject *d = instance_dict(ser);
    bool closing = false;
    if (d) {
        closing = dict_get(d, p.n_is_open.ptr()) == Py_True && dict_fd(d, p.n_fd.ptr()) == o.numbers().fd &&
                  dict_fd(d, p.n_abort_write.ptr()) == o.numbers().write_cancel && o.write_cancel_named();
        Py_DECREF(d);
    } else {
        PyErr_Clear();
    }
    if (closing)
        return raise_failed(p, "write", EBADF);
    if (PyLong_AsInt(Py_None) == -1 && PyErr_Occurred())
        return -1;
    return raise_serial(p, "PortNotOpenError", nullptr); // (not reached: None converts to no int)
}

// The frame through the opening `o` of `ser`, as pyserial's write(frame):
// `timeout` its write time-out (negative: None), counted from `start`.
int write_through(PosixPort &p, PyObject *ser, const std::shared_ptr<serial_port::Opening> &opening,
                  double timeout, double start, const uint8_t *data, size_t len) {
    const serial_port::Opening &o = *opening;
    // `opening` is the link's while this thread keeps the interpreter lock;
    // what a wait without it relies on is owned first.
    std::shared_ptr<serial_port::Opening> kept;
    const bool infinite = timeout < 0, non_blocking = timeout == 0;
    const double deadline = infinite ? 0.0 : start + timeout;
    auto left = [&] {
        double l = deadline - serial_port::now();
        return l < 0 ? 0.0 : l;
    };
    auto expired = [&] { return !infinite && serial_port::now() >= deadline; };
    // Waits look once without blocking first: the port nearly always takes
    // the frame at once, and then the interpreter is never given up.
    // Returns wait_writable's answers, or GONE when the port no longer holds
    // the opening this write began on.
    constexpr int GONE = 4;
    auto wait = [&](bool cancellable, double limit, size_t drain) {
        int r = serial_port::wait_writable(o, cancellable, 0.0, drain);
        if (r != 0 || limit == 0.0)
            return r == 3 ? GONE : r;
        if (!kept)
            kept = opening;
        {
            // The writer's callers (the bindings, the physical actuator
            // through the send entry) are not ours to unwind at exit: the
            // thread ends where it takes the lock back (see Unlocked).
            Unlocked away;
            r = serial_port::wait_writable(o, cancellable, limit, 0);
        }
        // Any thread may have closed the port meanwhile, or opened it again:
        // nothing more goes to this opening unless the port still holds it.
        if (r == 3 || !still_current(p, ser, &o))
            return GONE;
        if (r == 2)
            serial_port::drain_pipe(o.write_cancel(), drain);
        return r;
    };
    while (len > 0) {
        ssize_t n = serial_port::write_some(o, data, len);
        if (n < 0) {
            int e = errno;
            if (!serial_port::transient(e))
                return raise_failed(p, "write", e);
            // The port's buffer is full: the serial library tries again until
            // the time-out, ignoring the cancel pipe meanwhile.
            int r = wait(false, infinite || non_blocking ? -1.0 : left(), 0);
            if (r == GONE)
                return raise_closed_under(p, ser, o);
            if (r < 0 && !serial_port::transient(errno))
                return raise_failed(p, "write", errno);
        } else {
            if (non_blocking)
                return 0;
            if (expired())
                return raise_serial(p, "SerialTimeoutException", "Write timeout");
            int r = wait(true, infinite ? -1.0 : left(), infinite ? 1 : 1000);
            if (r == GONE)
                return raise_closed_under(p, ser, o);
            if (r == 2)
                return 0;
            if (r < 0) {
                if (!serial_port::transient(errno))
                    return raise_failed(p, "write", errno);
            } else if (r == 0) {
                return raise_serial(p, "SerialTimeoutException", "Write timeout");
            } else {
                data += n;
                len -= (size_t) n;
            }
        }
        if (!non_blocking && expired())
            return raise_serial(p, "SerialTimeoutException", "Write timeout");
    }
    return 0;
}

} // namespace

// ---- a frame's turn at its port ------------------------------------------------

FrameTurn::FrameTurn(PosixPort &p, PyObject *ser) : Turn(link_of(p, ser)), p_(p), ser_(ser) { look_again(); }

void FrameTurn::look_again() {
    const PortFacts &f = genuine_class(p_, ser_) ? look(p_, ser_, link_) : kNoFacts;
    g_ = f.g;
    view_ = &f.view;
}

// The native write's time-out, read before the turn is waited for (the
// attribute read of a time-out that is not a plain value may run code).
int FrameTurn::read_timeout() {
    if (port_timeout(ser_, p_.n_write_timeout.ptr(), &timeout_) < 0)
        return -1;
    timed_ = true;
    if (timeout_ > 0)
        start_ = serial_port::now();
    return 0;
}

// The port's numbers are not its own: nothing goes to them.  Where its
// device went, the write fails as one to a device that hung up does.
int FrameTurn::refuse() {
    int e = view_->refused;
    return raise_refused(p_, "write", e == ENODEV ? EIO : e);
}

int FrameTurn::wait_turn() {
    // Frames ahead: wait for them without the interpreter lock (their
    // writers may need it to finish).  A native write's wait counts against
    // its time-out (but for 0, which waits for room as long as it takes);
    // others wait until the frames ahead are out (each of those is bounded
    // by its own time-out).
    // The turn is tried again only with the interpreter lock back: a sender
    // that has it meanwhile goes first, as it would have without the gate,
    // rather than wait for the lock with the turn held.
    std::shared_ptr<serial_port::Opening> bound = native() ? view_->opening : nullptr;
    const bool limited = timed_ && timeout_ > 0;
    const auto deadline = frame_gate::Gate::after(limited ? timeout_ - (serial_port::now() - start_) : 0.0);
    while (!held_) {
        bool free;
        {
            Unlocked away;
            free = link_.gate.wait_free(me_, limited ? &deadline : nullptr);
        }
        if (!free)
            return raise_serial(p_, "SerialTimeoutException", "Write timeout");
        held_ = link_.gate.try_take(me_);
    }
    // Anything may have changed while this thread waited.  A frame bound
    // for an opening goes to that one or nowhere: where the port was closed
    // (or opened anew) meanwhile, it fails as a write the close caught.
    look_again();
    if (bound && !(native() && view_->opening == bound))
        return raise_closed_under(p_, ser_, *bound);
    return resolve_timeout();
}

CloseTurn::CloseTurn(PosixPort &p, PyObject *ser) : Turn(link_of(p, ser)) {
    const void *me = this_thread();
    if (link_.gate.try_take(me, true)) {
        held_ = true;
        return;
    }
    const auto deadline = frame_gate::Gate::after(kCloseWaitS);
    Unlocked away;
    held_ = link_.gate.take_first(me, &deadline);
}

int FrameTurn::write_native(const uint8_t *data, size_t len) {
    ++p_.roads.native_writes;
    return write_through(p_, ser_, view_->opening, timeout_, start_, data, len);
}

} // namespace vkl::serial_native
