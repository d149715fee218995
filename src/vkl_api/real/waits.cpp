/*
 * Blocking request operations. Each one sends a command and then polls an attribute the receive
 * path sets, sleeping between checks until it changes or the timeout passes. time and sleep are
 * read from the module globals on every call. get_parameters sends at most the module's
 * per-request limit and requests the rest through a nested call.
 */
#include "real/waits.hpp"

#include "real/commands.hpp"
#include "real/lists.hpp"

namespace vkl::real {

nb::object now(State &S) { return module_global(S.g, S.n_time)(); }
void pause(State &S, nb::handle seconds) {
    nb::object sleep = module_global(S.g, S.n_sleep);
    // As with log_to, at interpreter exit the thread ends inside the sleep.
    ends_here_at_exit([&] { sleep(seconds); });
}

// Uses Python subtraction and comparison, so any numeric types work: a start of 10.0, a now of
// 10.3 and a timeout of 0.5 give true.
bool before_deadline(State &S, nb::handle start, nb::handle timeout) {
    nb::object t = now(S);
    nb::object elapsed = steal_or_raise(PyNumber_Subtract(t.ptr(), start.ptr()));
    return truth(steal_or_raise(PyObject_RichCompare(elapsed.ptr(), timeout.ptr(), Py_LT)));
}

void log_to(State &S, nb::handle self, nb::handle level, const std::string &text) {
    nb::object logger = get_attr(self, S.n_logger);
    nb::str msg(text.data(), text.size());
    // (As pyutil's log: at interpreter exit the thread ends in the logging call.)
    ends_here_at_exit([&] { call_method(logger, level, msg); });
}

namespace {

nb::object slice_to(nb::handle seq, nb::handle stop) {
    nb::object s = steal_or_raise(PySlice_New(nullptr, stop.ptr(), nullptr));
    return steal_or_raise(PyObject_GetItem(seq.ptr(), s.ptr()));
}
nb::object slice_from(nb::handle seq, nb::handle start) {
    nb::object s = steal_or_raise(PySlice_New(start.ptr(), nullptr, nullptr));
    return steal_or_raise(PyObject_GetItem(seq.ptr(), s.ptr()));
}

} // namespace

nb::object get_parameters(State &S, nb::handle self, nb::handle parameters_arg, nb::handle timeout_arg) {
    nb::list parameters = arg_list(parameters_arg, "parameters");
    nb::object timeout = nb::float_(arg_float(timeout_arg));
    nb::object limit = module_global(S.g, S.n_max_parameters_per_request);
    nb::object more = nb::list();
    nb::object batch = parameters;
    nb::object length = nb::int_(PyList_GET_SIZE(parameters.ptr())), start;
    nb::list payload;
    // Over the limit, the first `limit` parameters go now and the rest through a nested call; with
    // a limit of 10, 25 parameters take three requests of 10, 10 and 5.
    if (truth(steal_or_raise(PyObject_RichCompare(length.ptr(), limit.ptr(), Py_GT)))) {
        more = slice_from(parameters, limit);
        batch = slice_to(parameters, limit);
    }
    payload = id_payload(S, S.a_get_parameters, batch);
    // Cleared before sending, so a reply to an earlier request is not taken for this one.
    set_attr(self, S.n_got_parameters, Py_False);
    send(S, self, payload);
    start = now(S);
    while (before_deadline(S, start, timeout)) {
        if (truth(get_attr(self, S.n_got_parameters)))
            break;
        pause(S, S.poll_parameters);
    }
    // Rechecked after the loop, so a reply that arrives during the last pause still counts.
    if (!truth(get_attr(self, S.n_got_parameters))) {
        log_to(S, self, S.n_error, "Timeout while waiting for response");
        // On timeout the remaining batches are never requested.
        return nb::dict();
    }
    if (truth(more)) {
        // One nested call per batch, bounded like nested calls of Python code:
        // a RecursionError rather than an exhausted C stack for a huge list.
        static thread_local int depth = 0;
        // depth counts nested batches on this thread; Leave restores it even when the nested call
        // raises.
        if (depth >= Py_GetRecursionLimit())
            raise(PyExc_RecursionError, "maximum recursion depth exceeded in get_parameters");
        if (Py_EnterRecursiveCall(" in get_parameters"))
            raise_pending();
        struct Leave {
            ~Leave() {
                --depth;
                if (holds_interpreter())
                    Py_LeaveRecursiveCall();
            }
        } leave;
        ++depth;
        call_method_kw(self, S.n_get_parameters, more, S.kw_timeout, timeout);
    }
    // The parameters dict accumulates across batches, so entries from earlier replies stay in it.
    return get_attr(self, S.n_parameters);
}

nb::object get_items_blocking(State &S, nb::handle self, nb::handle items_arg, nb::handle timeout_arg) {
    nb::list items = arg_list(items_arg, "items");
    nb::object timeout = nb::float_(arg_float(timeout_arg)), kept, start, answer;
    nb::list payload;
    // Items beyond the per-request maximum are dropped without notice.
    kept = slice_to(items, module_global(S.g, S.n_max_feedback_items_per_request));
    payload = id_payload(S, S.a_get_items, kept);
    // Cleared so that only a fresh non-zero-priority message from can_callback, which replaces
    // low_feedback, ends the wait.
    set_attr(self, S.n_low_feedback, nb::dict());
    send(S, self, payload, true);
    start = now(S);
    while (before_deadline(S, start, timeout)) {
        answer = get_attr(self, S.n_low_feedback);
        if (truth(answer))
            return answer;
        pause(S, S.poll_items);
    }
    log_to(S, self, S.n_error, "Timeout while waiting for response");
    return nb::dict();
}

nb::object send_ping(State &S, nb::handle self, nb::handle timeout_arg) {
    nb::object timeout = nb::float_(arg_float(timeout_arg)), start;
    // Set again by can_callback when a beacon record arrives.
    set_attr(self, S.n_got_pong, Py_False);
    send_action(S, self, S.a_ping);
    start = now(S);
    while (before_deadline(S, start, timeout)) {
        if (truth(get_attr(self, S.n_got_pong)))
            return nb::bool_(true);
        pause(S, S.poll_parameters);
    }
    return nb::bool_(false);
}

} // namespace vkl::real
