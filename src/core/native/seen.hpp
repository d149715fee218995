// "This class / this dictionary is as I last saw it": the one guard that
// native roads keep what they learnt of a class or a dictionary under.
//
//   seen::Seen s;
//   if (!s.holds(t)) {            // first use, or `t` changed since
//       ... full checks of t ...
//       s.mark(t);                // what was just checked is what holds
//   }
//
// It rests on the interpreter's documented watchers only:
//   * a class is watched by a type watcher (PyType_Watch).  The interpreter
//     calls it when the class, or any class in its MRO, is changed
//     (PyType_Modified: attribute stores, `__bases__`), as long as the class
//     has a version tag; `mark` calls PyType_Watch again, which gives the
//     class (and so its bases) a tag, so the next change is reported.
//     Assigning `obj.__class__` changes no class: callers compare Py_TYPE.
//   * a dictionary is watched by a dictionary watcher (PyDict_Watch): every
//     entry added, replaced or removed, a clear, a clone and its freeing are
//     reported.  A dictionary's freeing ends its record, so a new one at the
//     same address is never taken for it.  Attribute stores of an object
//     that keeps its attributes inline reach no watcher on 3.13.0: mark an
//     instance dictionary with `mark_instance_dict`, which gives its object
//     the dictionary back first (pyact::make_stores_notify).
// Each watched object has one record of its changes (a counter bumped by the
// watcher), shared by every Seen of it and alive while one is; a Seen keeps
// the count it saw.  A Seen never reads its object: the address is only
// compared (a class's record also holds a reference to the class, so that
// its address cannot be reused while it is kept).  Memory safety never rests
// on a watcher: a missed event could only make a guard answer "unchanged".
//
// With the interpreter lock held.  Each extension module linking this keeps
// its own watchers (two of the interpreter's eight of each kind at most).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

namespace vkl::seen {

// One watched object's record of changes (shared by the Seen of it).
struct Watched : std::enable_shared_from_this<Watched> {
    PyObject *obj = nullptr; // compared only; nullptr once a dictionary is freed
    PyObject *held = nullptr; // a class: a reference, so that its address stays its own
    uint64_t changes = 0;
    uint64_t additions = 0; // a dictionary's: keys added (or all replaced)
    bool is_dict = false;
    ~Watched();
};

class Seen {
public:
    // `o` is the object last marked, and no change of it has been reported since.
    bool holds(const PyObject *o) const noexcept { return w_ && w_->obj == o && w_->changes == at_; }
    // `obj` is of exactly the class `t`, and `t` is the class last marked,
    // unchanged since: what was learnt of an object through its class holds.
    // (The object's type is compared because assigning `obj.__class__`
    // changes no class and so reaches no watcher.)
    bool holds_class_of(PyObject *obj, const PyTypeObject *t) const noexcept {
        return Py_TYPE(obj) == t && holds((const PyObject *) t);
    }
    // For a dictionary: `o` is the one last marked, and it has gained no key
    // since (values may have been replaced, keys removed): a record of
    // which names it lacks stands.
    bool keys_hold(const PyObject *o) const noexcept {
        return w_ && w_->obj == o && w_->additions == additions_at_;
    }
    // Watch `o` (a class or an exact dictionary) and take it as seen now.
    // False, with no exception set, when it cannot be watched (no watcher
    // left, a class that gets no version tag): holds() then stays false.
    bool mark(PyObject *o) {
        // Marked again: a dictionary stays watched; a class once changed must
        // be watched anew (see above).
        if (w_ && w_->obj == o && (w_->changes == at_ || w_->is_dict)) {
            at_ = w_->changes;
            additions_at_ = w_->additions;
            return true;
        }
        return mark_anew(o);
    }
    // A class's instance dictionary `d` of `owner` (its own, made already):
    // its attribute stores are made to reach `d` first.
    bool mark_instance_dict(PyObject *owner, PyObject *d);
    // The changes of `o` since it was marked are exactly `n` of the caller's
    // own (stores it just made, knowing what they stored): taken as seen.
    bool take_own(const PyObject *o, uint64_t n) noexcept {
        if (!w_ || w_->obj != o || w_->changes != at_ + n)
            return false;
        at_ += n;
        return true;
    }
    void forget() noexcept { w_.reset(); }

private:
    bool mark_anew(PyObject *o);
    std::shared_ptr<Watched> w_;
    uint64_t at_ = 0, additions_at_ = 0;
};

// Facts learnt of a class or a dictionary, kept while it is as it was when
// they were learnt: the one shape of a cache kept under a Seen.  The facts
// are filled only by of(), which watches the object before `learn` reads it,
// so that a change made meanwhile (by code the reads run) is one more change
// and the facts are learnt anew next time; a `learn` that fails leaves
// nothing that holds.  (An object that cannot be watched is learnt anew
// every time.)
//
//   seen::Learnt<Facts> facts;
//   const Facts &f = facts.of(t, [&] { Facts f; ...read t...; return f; });
template <class T>
class Learnt {
public:
    template <class Learn>
    const T &of(PyObject *o, Learn &&learn) {
        if (seen_.holds(o))
            return facts_;
        return learn_anew(nullptr, o, learn);
    }
    // The same for the instance dictionary `d` of `owner` (see
    // Seen::mark_instance_dict).
    template <class Learn>
    const T &of_instance_dict(PyObject *owner, PyObject *d, Learn &&learn) {
        if (seen_.holds(d))
            return facts_;
        return learn_anew(owner, d, learn);
    }
    // The facts learnt, while `o` is as it was then (else null).
    const T *held(const PyObject *o) const noexcept { return seen_.holds(o) ? &facts_ : nullptr; }
    // The last facts learnt, whatever holds now.
    const T &last() const noexcept { return facts_; }
    void forget() noexcept { seen_.forget(); }
    // Forgotten, and what was learnt let go.
    void clear() {
        seen_.forget();
        facts_ = T{};
    }

private:
    template <class Learn>
    const T &learn_anew(PyObject *owner, PyObject *o, Learn &learn) {
        if (owner)
            seen_.mark_instance_dict(owner, o);
        else
            seen_.mark(o);
        struct Undo {
            Seen &s;
            bool done = false;
            ~Undo() {
                if (!done)
                    s.forget();
            }
        } undo{seen_};
        facts_ = learn();
        undo.done = true;
        return facts_;
    }
    Seen seen_;
    T facts_{};
};

// A class or dictionary found to pass a check, while it is as it was then:
// the check runs after the object is watched (a change on the way shows),
// and one that fails keeps nothing.
class Verified {
public:
    bool holds(const PyObject *o) const noexcept { return seen_.holds(o); }
    bool holds_class_of(PyObject *obj, const PyTypeObject *t) const noexcept { return seen_.holds_class_of(obj, t); }
    template <class Check>
    bool verify(PyObject *o, Check &&check) {
        if (seen_.holds(o))
            return true;
        seen_.mark(o);
        if (check())
            return true;
        seen_.forget();
        return false;
    }
    void forget() noexcept { seen_.forget(); }

private:
    Seen seen_;
};

// What looking `name` up on the class `t` finds through its MRO's class
// dictionaries, descriptors not called (the interpreter's own lookup of a
// class attribute): a new reference, nullptr (no error set) when nothing.
// For full checks whose result a Seen of `t` then keeps; it runs no code.
PyObject *class_lookup(PyTypeObject *t, PyObject *name);
// Whether that lookup finds `expected` (nullptr: nothing of that name).
bool class_finds(PyTypeObject *t, PyObject *name, PyObject *expected);

} // namespace vkl::seen
