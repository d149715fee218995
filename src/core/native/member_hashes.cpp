#include "core/native/member_hashes.hpp"

#include "core/native/seen.hpp"
#include "core/py/pyutil.hpp"

// Exported by the interpreter (declared in its internal headers): a dict
// store with the key's hash given.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key, PyObject *item, Py_hash_t hash);

namespace vkl {

bool MemberHashes::take(const nb::object *members, size_t n) {
    seen_.forget();
    type_ = nullptr;
    size_t first = 0;
    while (first < n && !members[first].is_valid())
        ++first;
    if (first == n)
        return false;
    PyTypeObject *t = Py_TYPE(members[first].ptr());
    // Marked before hashing (__hash__ is Python code, which may change the
    // class meanwhile: then the mark no longer holds).  A class that cannot
    // be watched could change unseen: nothing is kept, nothing hashed.
    seen::Seen mark;
    if (!mark.mark((PyObject *) t))
        return false;
    // Hashed into a vector of their own: __hash__ is Python code, during
    // which another thread may use (or take) the hashes kept here.
    std::vector<Py_hash_t> hashes(n, -1);
    for (size_t k = first; k < n; ++k) {
        if (!members[k].is_valid())
            continue;
        if (Py_TYPE(members[k].ptr()) != t)
            return false;
        Py_hash_t h = PyObject_Hash(members[k].ptr());
        if (h == -1)
            raise_pending();
        hashes[k] = h;
    }
    if (!mark.holds((PyObject *) t))
        return false;
    hash_ = std::move(hashes);
    type_ = t;
    first_ = first;
    seen_ = std::move(mark);
    return true;
}

int dict_set_known_hash(PyObject *d, PyObject *key, PyObject *value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(d, key, value, hash);
}

} // namespace vkl
