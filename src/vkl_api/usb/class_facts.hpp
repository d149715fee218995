// The transport's class facts kept under the guard: what the class holds
// under the names its send path and its reader read, whether an instance's
// dictionary shadows them, and whether a module namespace still holds the
// protocol's own functions; each answered again only once what it was read
// from has changed.
#pragma once

#include <type_traits>

#include "core/native/seen.hpp"
#include "core/py/pyutil.hpp"

#include <nanobind/nanobind.h>

namespace vkl::usb {
namespace nb = nanobind;

struct State;

// What the transport's class holds under the names its send path and its
// reader read (see class_facts).
struct Facts {
    bool send_own = false;          // send_VKL is ours
    bool id_own = false;            // check_vkl_id_range is VKL's own
    bool payload_own = false;       // check_vkl_payload_size is VKL's own
    bool max_payload_plain = false; // _MAX_PAYLOAD_SIZE is no descriptor: reading it runs no code
    bool ser_plain = false;         // _ser is no data descriptor: an instance's entry is what reading it gives
    int start = -1, trailer = -1;   // _MSG_START_BYTE and _CRC_MAGIC_NUMBER when plain byte values
};
// Facts of the class last asked about, while it is as they were learnt.
using ClassFacts = seen::Learnt<Facts>;
// Whether a transport's instance dictionary holds none of the names whose
// class values the send path takes from Facts, and the port it holds, while
// it is as it was read (the port held until it is read anew).
struct DictFacts {
    bool none = false;
    nb::object ser; // its `_ser` (null: none)
};
using DictView = seen::Learnt<DictFacts>;
// Whether a module namespace holds the protocol's own function under a
// name, while it is as it was read.
using NamespaceEntry = seen::Learnt<bool>;

// What the class `t` holds of the names in Facts, learnt again only when it
// changed since, or when another class is asked about.
Facts class_facts(State &S, PyTypeObject *t);

// One look at a transport for a send: its class's facts, and its instance
// dictionary with whether that holds none of the names whose class values
// the send path takes from Facts.  Taken again once Python code may have
// run (a replaced check or flag builder may change either).
struct TransportLook {
    TransportLook(State &S, PyObject *self) : S_(S), self_(self) { renew(); }
    TransportLook(const TransportLook &) = delete;
    TransportLook &operator=(const TransportLook &) = delete;
    // self.<name> is what the class holds under it: attributes are read the
    // ordinary way and the instance holds nothing under `name`.
    bool from_class(PyObject *name) const;
    // Run `f`, code that may run Python (a check, builder, attribute or
    // conversion of the caller's), and look at the transport again once it
    // has run: that code may have changed anything the look knew.  The one
    // way the send path runs such code while it keeps a look.
    template <class F> auto after_python(F &&f) -> decltype(f()) {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            renew();
        } else {
            auto r = f();
            renew();
            return r;
        }
    }

    Facts facts;
    bool generic = false; // attributes are read the ordinary way
    nb::object dict;      // the instance dictionary (null: none)
    bool none = false;    // it holds none of the names of Facts
    nb::object ser;       // self._ser when that is the dictionary's entry (null: to be read)

private:
    void renew();
    State &S_;
    PyObject *self_; // (the caller holds it for the look's life)
};
// Does the namespace `d` hold `orig` under `name`?
bool namespace_holds(NamespaceEntry &e, PyObject *d, PyObject *name, nb::handle orig);

} // namespace vkl::usb
