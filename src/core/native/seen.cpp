// The guard "as I last saw it" (see seen.hpp): the watchers and the records
// of the objects they watch.
#include "core/native/seen.hpp"

#include "core/native/python_activity.hpp"
#include "core/py/entry.hpp"
#include "core/py/threads.hpp"

#include <cstdint>
#include <vector>

namespace vkl::seen {

namespace {

// The record of each object watched now, by address: an entry lives as long
// as a Seen shares its record (its destructor takes it out), and a freed
// dictionary's entry is taken out as it goes.  Open addressing with linear
// probes: the watcher looks an object up on every change of a watched
// dictionary (several per simulated tick), where a node-based map costs a
// cache miss or two.  Never destroyed: records may outlive static
// destructors at exit.
class Table {
public:
    Watched *find(const PyObject *o) const {
        if (!cap_)
            return nullptr;
        for (size_t i = home(o);; i = (i + 1) & (cap_ - 1)) {
            const Slot &s = slot_[i];
            if (s.key == o)
                return s.w;
            if (!s.key)
                return nullptr;
        }
    }
    void put(const PyObject *o, Watched *w) {
        if ((used_ + 1) * 2 > cap_)
            grow();
        Slot *free = nullptr;
        for (size_t i = home(o);; i = (i + 1) & (cap_ - 1)) {
            Slot &s = slot_[i];
            if (s.key == o) {
                s.w = w;
                return;
            }
            if (s.key == kGone && !free)
                free = &s;
            if (!s.key) {
                if (!free) {
                    free = &s;
                    ++used_;
                }
                break;
            }
        }
        free->key = o;
        free->w = w;
    }
    void erase(const PyObject *o, const Watched *w) {
        if (!cap_)
            return;
        for (size_t i = home(o);; i = (i + 1) & (cap_ - 1)) {
            Slot &s = slot_[i];
            if (!s.key)
                return;
            if (s.key == o) {
                if (s.w == w)
                    s = Slot{kGone, nullptr};
                return;
            }
        }
    }

private:
    static inline const PyObject *const kGone = (const PyObject *) 1; // a freed slot; probes go on past it
    struct Slot {
        const PyObject *key = nullptr;
        Watched *w = nullptr;
    };
    size_t home(const PyObject *o) const {
        return (size_t) ((((uintptr_t) o >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & (cap_ - 1);
    }
    void grow() {
        std::vector<Slot> old = std::move(slot_);
        size_t live = 0;
        for (const Slot &s : old)
            live += s.key && s.key != kGone;
        cap_ = 64;
        while (cap_ < (live + 1) * 4)
            cap_ *= 2;
        slot_.assign(cap_, Slot{});
        used_ = 0;
        for (const Slot &s : old)
            if (s.key && s.key != kGone)
                put(s.key, s.w);
    }
    std::vector<Slot> slot_;
    size_t cap_ = 0, used_ = 0; // used_: slots not empty (tombstones included)
};

Table &table() {
    static auto *t = new Table();
    return *t;
}

int dict_watcher = -1, type_watcher = -1;
bool watchers_tried = false;

void changed(PyObject *o) {
    if (Watched *w = table().find(o))
        ++w->changes;
}

int on_dict(PyDict_WatchEvent event, PyObject *d, PyObject *, PyObject *) {
    Watched *w = table().find(d);
    if (!w)
        return 0;
    ++w->changes;
    if (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_CLONED)
        ++w->additions;
    if (event == PyDict_EVENT_DEALLOCATED) {
        w->obj = nullptr;
        table().erase(d, w);
    }
    return 0;
}

int on_type(PyTypeObject *t) {
    changed((PyObject *) t);
    return 0;
}

// Registered on first use; an interpreter with none left gives no guard.
void add_watchers() {
    if (watchers_tried)
        return;
    watchers_tried = true;
    dict_watcher = PyDict_AddWatcher(entry<on_dict>);
    if (dict_watcher < 0)
        PyErr_Clear();
    type_watcher = PyType_AddWatcher(entry<on_type>);
    if (type_watcher < 0)
        PyErr_Clear();
}

} // namespace

Watched::~Watched() {
    if (obj)
        table().erase(obj, this);
    // (Past the interpreter's end, a record kept by a static object lets
    // nothing go: see core/exit_safe.hpp.)
    Py_XDECREF(held);
}

bool Seen::mark_anew(PyObject *o) {
    w_.reset();
    add_watchers();
    const bool is_type = PyType_Check(o);
    if (is_type) {
        // Watching gives the class a version tag when it can have one; only
        // a class with a tag (and so its bases) reports its next change.
        if (type_watcher < 0 || PyType_Watch(type_watcher, o) < 0 ||
            !PyUnstable_Type_AssignVersionTag((PyTypeObject *) o)) {
            PyErr_Clear();
            return false;
        }
    } else if (!PyDict_CheckExact(o) || dict_watcher < 0 || PyDict_Watch(dict_watcher, o) < 0) {
        PyErr_Clear();
        return false;
    }
    if (Watched *w = table().find(o))
        w_ = w->weak_from_this().lock(); // shared with the other Seen of `o`
    if (!w_) {
        w_ = std::make_shared<Watched>();
        w_->obj = o;
        w_->is_dict = !is_type;
        if (is_type) {
            Py_INCREF(o);
            w_->held = o;
        }
        table().put(o, w_.get());
    }
    at_ = w_->changes;
    additions_at_ = w_->additions;
    return true;
}

bool Seen::mark_instance_dict(PyObject *owner, PyObject *d) {
    if (!pyact::make_stores_notify(owner, d)) {
        PyErr_Clear();
        w_.reset();
        return false;
    }
    return mark(d);
}

PyObject *class_lookup(PyTypeObject *t, PyObject *name) {
    PyObject *mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro))
        return nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base))
            return nullptr;
        PyObject *d = PyType_GetDict((PyTypeObject *) base);
        if (!d) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject *found = nullptr;
        int r = PyDict_GetItemRef(d, name, &found);
        Py_DECREF(d);
        if (r < 0)
            PyErr_Clear();
        if (r != 0)
            return found;
    }
    return nullptr;
}

bool class_finds(PyTypeObject *t, PyObject *name, PyObject *expected) {
    PyObject *found = class_lookup(t, name);
    Py_XDECREF(found); // compared only
    return found == expected;
}

} // namespace vkl::seen
