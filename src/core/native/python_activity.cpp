#include "core/native/python_activity.hpp"
#include "core/native/seen.hpp"

namespace vkl::pyact {

uint64_t frames = 0;

namespace {

// PEP 523 frame evaluation: _PyInterpreterState_GetEvalFrameFunc,
// _PyInterpreterState_SetEvalFrameFunc (Include/cpython/pystate.h) and
// _PyEval_EvalFrameDefault (Include/cpython/ceval.h) are CPython's unstable,
// underscore-named interface for this; they exist unchanged from 3.9 to 3.13.
// Ours counts and hands the frame on to whatever evaluator was in place when
// counting started (the default one, or a debugger's, a profiler's), so
// nothing else changes while it is installed.  It is installed only while a
// scope is open, so code outside native runs never pays for it.
_PyFrameEvalFunction g_prev = nullptr; // what ours chains to
PyInterpreterState *g_interp = nullptr; // where ours was installed
int g_depth = 0;
// Ours is in the interpreter's chain: installed by a scope and not removed
// since (a scope that closed with another evaluator on top of ours left
// both, as the other may chain to ours).
bool g_installed = false;
FrameCount *g_innermost = nullptr; // the open scopes, innermost first through outer_
bool g_in_before = false;          // a before_python callback is running
PyObject *g_probe = nullptr;       // a Python function of no work (see reaches_ours)

} // namespace

// A frame, or our own code, is about to run inside the open scopes.
void run_before_python() {
    ++frames;
    if (!g_in_before) {
        g_in_before = true;
        for (FrameCount *c = g_innermost; c; c = c->outer_)
            if (c->before_python_)
                c->before_python_(c->ctx_);
        g_in_before = false;
    }
}

// (No entry<> wrapper here: the evaluator it chains to owns the frame and
// must always be handed it.  Nothing before can throw: the scopes' hooks
// take their own failures out, as materialize_before_python does.)
PyObject *count_frame(PyThreadState *ts, struct _PyInterpreterFrame *f, int throwflag) {
    run_before_python();
    return g_prev(ts, f, throwflag);
}

void before_own_code() {
    if (g_innermost)
        run_before_python();
}

namespace {

// Whether a frame evaluated now still reaches ours: another tool's evaluator
// installed on top of ours while a scope was open, and chaining to it, is
// still there.  (Another thread's frames run meanwhile count too: then ours
// is taken as reached, and this run takes the generic road.)
bool reaches_ours() {
    if (!g_probe) {
        PyObject *globals = PyDict_New();
        if (globals && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0)
            g_probe = PyRun_String("lambda: None", Py_eval_input, globals, globals);
        Py_XDECREF(globals);
        if (!g_probe) {
            PyErr_Clear();
            return true; // cannot tell: assume the chain is not ours to extend
        }
    }
    uint64_t before = frames;
    PyObject *r = PyObject_CallNoArgs(g_probe);
    if (!r) {
        PyErr_Clear();
        return true;
    }
    Py_DECREF(r);
    return frames != before;
}

} // namespace

FrameCount::FrameCount(void (*before_python)(void *), void *ctx) : before_python_(before_python), ctx_(ctx) {
    PyInterpreterState *interp = PyInterpreterState_Get();
    if (g_depth == 0) {
        _PyFrameEvalFunction cur = _PyInterpreterState_GetEvalFrameFunc(interp);
        if (cur == count_frame) {
            // Ours, left in place by a scope that found another evaluator
            // on top, which has since gone and put ours back: it still
            // chains to what it did.
            if (interp != g_interp)
                return;
        } else {
            // Ours may still sit below another tool's evaluator, which
            // chains to it: installing ours on top would make a loop, and
            // frames are counted only as far as that one hands them on, so
            // counting is off while it is there (the callers then assume
            // that Python may run).  Once it is gone, the next scope
            // installs ours anew (not this one: the probe ran Python code,
            // after which its caller's checks no longer hold).
            if (g_installed) {
                if (!reaches_ours())
                    g_installed = false;
                return;
            }
            g_prev = cur;
            g_interp = interp;
            _PyInterpreterState_SetEvalFrameFunc(interp, count_frame);
        }
        g_installed = true;
    } else if (interp != g_interp || _PyInterpreterState_GetEvalFrameFunc(interp) != count_frame) {
        return; // replaced under an open scope (or another interpreter's): frames here would go uncounted
    }
    ++g_depth;
    active_ = true;
    outer_ = g_innermost;
    g_innermost = this;
}

FrameCount::~FrameCount() { close(); }

void FrameCount::close() {
    if (!active_)
        return;
    active_ = false;
    // Scopes close innermost first; unlink this one wherever it is.
    for (FrameCount **p = &g_innermost; *p; p = &(*p)->outer_)
        if (*p == this) {
            *p = outer_;
            break;
        }
    if (--g_depth > 0)
        return;
    // Closed by the unwind that ends this thread at interpreter exit: the
    // interpreter is not ours to touch any more; ours stays installed (it
    // only counts, and chains on).
    if (!PyThreadState_GetUnchecked())
        return;
    PyInterpreterState *interp = g_interp;
    if (_PyInterpreterState_GetEvalFrameFunc(interp) == count_frame) {
        _PyInterpreterState_SetEvalFrameFunc(interp, g_prev);
        g_installed = false;
    }
    // else: the newer evaluator may chain to ours: both are left, and the
    // next scope looks again (see the constructor).
}

bool make_stores_notify(PyObject *obj, PyObject *dict) {
    // CPython 3.13.0 stores attributes of an object whose dictionary still
    // shares the object's inline values without telling the dictionary's
    // watchers (fixed in 3.13.1, python/cpython#125608).  Giving the object
    // its own dictionary back detaches the inline values (the dictionary
    // keeps its identity and contents), after which every store goes through
    // the dictionary and is seen.
    if (Py_Version >= 0x030D0100 || !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES))
        return true;
    if (!PyDict_CheckExact(dict))
        return false;
    // Still sharing: a split table whose values are the ones placed right
    // after the object's fixed part (CPython 3.13's layout of inline values).
    // A wrong guess here only costs one more detaching call.
    auto *d = (PyDictObject *) dict;
    if (d->ma_values == nullptr || (char *) d->ma_values != (char *) obj + Py_TYPE(obj)->tp_basicsize)
        return true;
    // Through the class's own `__dict__` descriptor (the interpreter's, not
    // one a class put there): only it detaches; PyObject_GenericSetDict just
    // stores the pointer.
    static PyObject *name = PyUnicode_InternFromString("__dict__");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    PyObject *descr = seen::class_lookup(Py_TYPE(obj), name);
    bool own = descr && Py_TYPE(descr) == &PyGetSetDescr_Type;
    Py_XDECREF(descr);
    if (!own || PyObject_SetAttr(obj, name, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

} // namespace vkl::pyact
