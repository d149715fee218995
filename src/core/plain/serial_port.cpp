#include "core/plain/serial_port.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkl::serial_port {

namespace {

// Largest chunk taken from the kernel at once: a burst of some hundred frames.
constexpr size_t CHUNK = 16384;

// poll() with a timeout in seconds (negative: none), at the clock's precision
// where the system offers it.
int poll_s(pollfd *fds, nfds_t n, double timeout_s) {
#ifdef __linux__
    if (timeout_s < 0)
        return ppoll(fds, n, nullptr, nullptr);
    if (timeout_s == 0) { // (a look, the writer's after every frame)
        const timespec none = {0, 0};
        return ppoll(fds, n, &none, nullptr);
    }
    timespec ts;
    double whole = std::floor(timeout_s);
    ts.tv_sec = (time_t) whole;
    ts.tv_nsec = (long) ((timeout_s - whole) * 1e9);
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_nsec = 999999999L;
    return ppoll(fds, n, &ts, nullptr);
#else
    int ms = timeout_s < 0 ? -1 : (int) std::ceil(timeout_s * 1000.0);
    return poll(fds, n, ms);
#endif
}

int dup_cloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

} // namespace

void drain_pipe(int fd, size_t n) {
    uint8_t sink[1000];
    if (n > sizeof sink)
        n = sizeof sink;
    ssize_t r;
    do {
        r = ::read(fd, sink, n);
    } while (r < 0 && errno == EINTR);
}

uint8_t *ReadAhead::room(size_t n) {
    if (buf_.size() - end_ < n) {
        // Move what is left to the front before growing.
        if (begin_) {
            size_t left = end_ - begin_;
            for (size_t i = 0; i < left; ++i)
                buf_[i] = buf_[begin_ + i];
            begin_ = 0;
            end_ = left;
        }
        if (buf_.size() - end_ < n)
            buf_.resize(end_ + n);
    }
    return buf_.data() + end_;
}

Opening::~Opening() {
    for (int fd : {fd_, write_cancel_, read_cancel_})
        if (fd >= 0)
            ::close(fd);
}

std::shared_ptr<Opening> Opening::adopt(const Numbers &n, const char *device) {
    errno = EBADF;
    if (n.fd < 0 || n.write_cancel < 0 || n.read_cancel < 0)
        return nullptr;
    std::shared_ptr<Opening> o(new Opening());
    o->src_ = n;
    struct stat st[3];
    int *dups[3] = {&o->fd_, &o->write_cancel_, &o->read_cancel_};
    const int srcs[3] = {n.fd, n.write_cancel, n.read_cancel};
    for (int i = 0; i < 3; ++i) {
        *dups[i] = dup_cloexec(srcs[i]);
        // (the destructor closes what was made)
        if (*dups[i] < 0 || fstat(*dups[i], &st[i]) < 0)
            return nullptr;
    }
    // The duplicate is of the port's device, not of whatever took its
    // number while the port was being closed: a character device, and the
    // very one the port's name stands for.
    struct stat dev;
    if (stat(device, &dev) < 0) {
        errno = ENODEV; // (the device went: an adapter unplugged)
        return nullptr;
    }
    if (!S_ISCHR(st[0].st_mode) || !S_ISFIFO(st[1].st_mode) || !S_ISFIFO(st[2].st_mode) || !S_ISCHR(dev.st_mode) ||
        dev.st_rdev != st[0].st_rdev) {
        errno = EBADF;
        return nullptr;
    }
    o->fd_id_ = {st[0].st_dev, st[0].st_ino};
    o->write_cancel_id_ = {st[1].st_dev, st[1].st_ino};
    o->read_cancel_id_ = {st[2].st_dev, st[2].st_ino};
    int flags = fcntl(o->read_cancel_, F_GETFL);
    o->read_cancel_nonblocking_ = flags >= 0 && (flags & O_NONBLOCK);
    return o;
}

bool Opening::names(int fd, const FileId &id) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

// The duplicates keep their files open, so no other file can have their
// identities meanwhile: a pipe's inode is its own while it lives, and a port
// opened anew comes with new pipes.
bool Opening::numbers_name_them() const {
    return names(src_.write_cancel, write_cancel_id_) && names(src_.read_cancel, read_cancel_id_) &&
           names(src_.fd, fd_id_);
}

bool Opening::write_cancel_named() const { return names(src_.write_cancel, write_cancel_id_); }

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

bool transient(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EALREADY || err == EINPROGRESS || err == EINTR;
}

Pending take_cancel(const Opening &o) {
    if (!o.read_cancel_nonblocking()) {
        pollfd p = {o.read_cancel(), POLLIN, 0};
        if (poll_s(&p, 1, 0.0) <= 0 || !p.revents)
            return Pending::None;
    }
    uint8_t sink[1000];
    for (;;) {
        ssize_t r = ::read(o.read_cancel(), sink, sizeof sink);
        if (r > 0)
            return Pending::Cancelled;
        if (r == 0)
            return Pending::Closed;
        if (errno != EINTR)
            return Pending::None;
    }
}

namespace {

// What a failed poll or read of the port (errno `err`) means for fill().
FillResult failed_fill(int err) {
    if (transient(err))
        return {Fill::Again};
    return {Fill::Failed, err};
}

// The wait both take: Ready stands for the port's readiness, Cancelled for a
// cancel request in the pipe (not yet drained).
FillResult wait_port(const Opening &o, double timeout_s) {
    pollfd p[2] = {{o.fd(), POLLIN, 0}, {o.read_cancel(), POLLIN, 0}};
    int r = poll_s(p, 2, timeout_s);
    if (r < 0)
        return failed_fill(errno);
    if (r == 0)
        return {Fill::Timeout};
    if (p[1].revents & POLLIN)
        return {Fill::Cancelled};
    if (p[1].revents)
        return {Fill::Closed};
    if (!p[0].revents)
        return {Fill::Again};
    return {Fill::Ready};
}

} // namespace

FillResult wait_readable(const Opening &o, double timeout_s) {
    FillResult w = wait_port(o, timeout_s);
    return w.kind == Fill::Cancelled ? FillResult{Fill::Ready} : w;
}

FillResult fill(const Opening &o, ReadAhead &buf, double timeout_s) {
    FillResult w = wait_port(o, timeout_s);
    if (w.kind == Fill::Cancelled)
        drain_pipe(o.read_cancel(), 1000);
    if (w.kind != Fill::Ready)
        return w;
    // Readiness of any kind (data, hang-up, error) is answered by a read, whose
    // result tells which it was.
    uint8_t *dst = buf.room(CHUNK);
    ssize_t n = ::read(o.fd(), dst, buf.room_size());
    if (n < 0)
        return failed_fill(errno);
    if (n == 0)
        return {Fill::NoData};
    buf.commit((size_t) n);
    return {Fill::Data};
}

int wait_writable(const Opening &o, bool cancellable, double timeout_s, size_t drain) {
    for (;;) {
        // A cancel pipe not looked at for requests still reports its hang-up.
        pollfd p[2] = {{o.write_cancel(), (short) (cancellable ? POLLIN : 0), 0}, {o.fd(), POLLOUT, 0}};
        int r = poll_s(p, 2, timeout_s);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            return 0;
        // The hang-up first: a request left in a closed port's pipe is no
        // request.
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return 3;
        if (p[0].revents & POLLIN) {
            if (drain)
                drain_pipe(o.write_cancel(), drain);
            return 2;
        }
        if (!p[1].revents)
            continue; // (only a cancel request, not looked for)
        return 1;
    }
}

} // namespace vkl::serial_port
