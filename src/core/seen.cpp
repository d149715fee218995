// The guard "as I last saw it" (see seen.hpp): the watchers and the records
// of the objects they watch.
#include "core/seen.hpp"

#include "core/python_activity.hpp"

#include <unordered_map>

namespace vkl::seen {

namespace {

// The record of each object watched now, by address: an entry lives as long
// as a Seen shares its record (its destructor takes it out), and a freed
// dictionary's entry is taken out as it goes.  Never destroyed: records may
// outlive static destructors at exit.
std::unordered_map<const PyObject *, Watched *> &table() {
    static auto *t = new std::unordered_map<const PyObject *, Watched *>();
    return *t;
}

int dict_watcher = -1, type_watcher = -1;
bool watchers_tried = false;

void changed(PyObject *o) {
    auto &t = table();
    if (auto it = t.find(o); it != t.end())
        ++it->second->changes;
}

int on_dict(PyDict_WatchEvent event, PyObject *d, PyObject *, PyObject *) {
    auto &t = table();
    auto it = t.find(d);
    if (it == t.end())
        return 0;
    ++it->second->changes;
    if (event == PyDict_EVENT_DEALLOCATED) {
        it->second->obj = nullptr;
        t.erase(it);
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
    dict_watcher = PyDict_AddWatcher(on_dict);
    if (dict_watcher < 0)
        PyErr_Clear();
    type_watcher = PyType_AddWatcher(on_type);
    if (type_watcher < 0)
        PyErr_Clear();
}

} // namespace

Watched::~Watched() {
    auto &t = table();
    if (obj)
        if (auto it = t.find(obj); it != t.end() && it->second == this)
            t.erase(it);
    // (Not after the interpreter is gone: a record kept by a static object.)
    if (held && Py_IsInitialized() && PyGILState_Check())
        Py_DECREF(held);
}

bool Seen::mark(PyObject *o) {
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
    auto &t = table();
    auto it = t.find(o);
    if (it != t.end())
        w_ = it->second->weak_from_this().lock(); // shared with the other Seen of `o`
    if (!w_) {
        w_ = std::make_shared<Watched>();
        w_->obj = o;
        if (is_type) {
            Py_INCREF(o);
            w_->held = o;
        }
        t[o] = w_.get();
    }
    at_ = w_->changes;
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

} // namespace vkl::seen
