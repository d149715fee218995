// The polling worker: the body of the transport's polling thread, a plain C
// function (not a nanobind binding) written against the C API, bound as
// VklOverUsb._polling_thread_worker with the module state as its self.
#pragma once

#include <Python.h>

namespace vkl::usb {

// The worker's C function definition (METH_O; the bound self is a capsule of
// the module's State).
extern PyMethodDef worker_def;

} // namespace vkl::usb
