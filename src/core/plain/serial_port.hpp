// Native access to an open POSIX serial port (descriptor reads and writes with
// the serial library's own waiting rules).  Plain C++, no Python: the callers
// release the interpreter around the waits and turn the outcomes into the
// library's exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace vkl::serial_port {

// Bytes taken from the port before a read asked for them.  Reads are served
// from the front; the kernel's data is appended at the back.
class ReadAhead {
public:
    size_t size() const { return end_ - begin_; }
    const uint8_t *data() const { return buf_.data() + begin_; }
    void consume(size_t n) {
        begin_ += n;
        if (begin_ == end_)
            begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }
    // Room for at least `n` more bytes at the back.
    uint8_t *room(size_t n);
    size_t room_size() const { return buf_.size() - end_; }
    void commit(size_t n) { end_ += n; }

private:
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

// One opening of a port as the native road holds it: private duplicates of
// the port's descriptor and of the read ends of its two cancel pipes, made
// while the numbers were found to name that port's device and pipes.  Every
// byte the native road writes or reads goes through these duplicates, never
// through a number: a number says nothing of what it names once another
// thread may have closed it (the serial library closes its descriptor with
// the interpreter lock given up, so a number can be handed to another file
// while the port object still shows it).  A duplicate stays the port's
// device whoever closes the original; at worst its bytes reach that device
// in the instant the port is being closed.  The port's close shows up as a
// hang-up of the cancel pipes (their write ends go away).  Shared: the
// reader and every writer of the opening hold it while they use it, and the
// last one to let it go closes the duplicates.
class Opening {
public:
    struct Numbers {
        int fd = -1, write_cancel = -1, read_cancel = -1;
        bool operator==(const Numbers &o) const {
            return fd == o.fd && write_cancel == o.write_cancel && read_cancel == o.read_cancel;
        }
    };
    Opening(const Opening &) = delete;
    Opening &operator=(const Opening &) = delete;
    ~Opening();
    // Duplicates of the three numbers, the port's checked to be a character
    // device, the one `device` names, and the cancel pipes checked to be
    // pipes.  Null when a number cannot be duplicated (errno set), when
    // `device` names nothing (errno ENODEV: the device went) or a check fails
    // (errno EBADF: the number is not the port's).
    static std::shared_ptr<Opening> adopt(const Numbers &n, const char *device);
    // The numbers duplicated, as the port object held them.
    const Numbers &numbers() const { return src_; }
    int fd() const { return fd_; }
    int write_cancel() const { return write_cancel_; }
    int read_cancel() const { return read_cancel_; }
    // Whether the numbers still name the files duplicated (a few fstat
    // calls: made when the port object changed, never per frame).  A port
    // opened anew comes with new pipes, whatever their numbers.
    bool numbers_name_them() const;
    // Whether the write cancel pipe's number still names that pipe.
    bool write_cancel_named() const;
    // Whether the read cancel pipe can be read without blocking.
    bool read_cancel_nonblocking() const { return read_cancel_nonblocking_; }

private:
    Opening() = default;
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static bool names(int fd, const FileId &id);
    Numbers src_;
    int fd_ = -1, write_cancel_ = -1, read_cancel_ = -1;
    FileId fd_id_, write_cancel_id_, read_cancel_id_;
    bool read_cancel_nonblocking_ = false;
};

// A cancel of the read pending on the cancel pipe (drained when there is one).
enum class Pending { None, Cancelled, Closed };
Pending take_cancel(const Opening &o);

// What one wait on the port, or a read of it, gave.
enum class Fill {
    Data,      // bytes appended to the read-ahead
    Ready,     // (a wait) the port or its cancel pipe has something: read it
    Cancelled, // the cancel pipe was written (and is drained)
    Closed,    // the port was closed meanwhile (cancel pipe hung up)
    Timeout,   // nothing within the time left
    Again,     // interrupted or spurious readiness: wait again
    NoData,    // ready to read, yet the read gave nothing (device gone)
    Failed,    // the read failed; errno in `error`
};

struct FillResult {
    Fill kind;
    int error = 0;
};

// Wait up to `timeout_s` (negative: no limit; 0: do not wait) for the port or
// its cancel pipe, then read what the port holds into `buf`.  The cancel pipe
// is looked at first, as the serial library does.  Never touches Python.
FillResult fill(const Opening &o, ReadAhead &buf, double timeout_s);
// The wait of fill() alone, touching neither descriptor's data: Ready when
// there is something to read or a cancel to take (fill() with no wait then
// takes it), Closed, Timeout, Again or Failed.  What is read after a wait
// made without the interpreter is read only once the caller has it back and
// has found the port still the one waited on.
FillResult wait_readable(const Opening &o, double timeout_s);

// Seconds on the monotonic clock.
double now();

// Whether an errno from a read or write only means "try again".
bool transient(int err);

// Wait up to `timeout_s` (negative: no limit; 0: only look) until the port
// takes more output, a cancel of the write is pending (looked for only when
// `cancellable`) or the write cancel pipe hangs up (its write end closed:
// the port was closed).  Returns 1 writable, 2 cancelled (the pipe drained of
// at most `drain` bytes; none when 0), 3 hung up, 0 timed out, -1 failed
// (errno set).
int wait_writable(const Opening &o, bool cancellable, double timeout_s, size_t drain);

// One write(2) of the port's duplicate: what it returns.
inline ssize_t write_some(const Opening &o, const uint8_t *data, size_t len) { return ::write(o.fd(), data, len); }

// Read at most `n` bytes of a cancel pipe to drop the requests pending there.
void drain_pipe(int fd, size_t n);

} // namespace vkl::serial_port
