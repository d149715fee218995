// The gate a port's frames pass one at a time.  Taken by its holder's own
// token (any address that is the calling thread's alone), again by the same
// holder without waiting: a port's write that is Python code may send once
// more.  Taking it when free is one atomic exchange; a thread that finds it
// held waits on a condition variable (the caller gives up the interpreter
// lock for that) until the holder lets it go, or until a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vkl::frame_gate {

class Gate {
public:
    using Clock = std::chrono::steady_clock;

    // Taken now, or held by `me` already (once more).  While a taker that
    // goes first waits, others do not take it (`first`: that taker).
    bool try_take(const void *me, bool first = false) noexcept {
        if (firsts_.load() && !first && owner_.load() != me)
            return false;
        const void *expected = nullptr;
        if (owner_.compare_exchange_strong(expected, me)) {
            depth_ = 1;
            return true;
        }
        if (expected != me)
            return false;
        ++depth_;
        return true;
    }
    // Wait until taken (false: `deadline` passed first; none when null).
    // `first`: ahead of every other taker waiting or to come.
    bool take(const void *me, const Clock::time_point *deadline, bool first = false) {
        std::unique_lock<std::mutex> lk(m_);
        // Counted before the try, so that a holder letting go after it fails
        // sees a waiter to wake (both sequentially consistent).
        waiters_.fetch_add(1);
        if (first)
            firsts_.fetch_add(1);
        bool got;
        while (!(got = try_take(me, first))) {
            if (!deadline)
                cv_.wait(lk);
            else if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout) {
                got = try_take(me, first);
                break;
            }
        }
        waiters_.fetch_sub(1);
        if (first && firsts_.fetch_sub(1) == 1)
            cv_.notify_all(); // (the others may take it again)
        else if (!got)
            cv_.notify_one(); // (a wake-up this waiter took is passed on)
        return got;
    }
    // Let go once (the holder only).
    void give() noexcept {
        if (--depth_ > 0)
            return;
        owner_.store(nullptr);
        if (waiters_.load() > 0) {
            // One waiter is woken: the gate goes to one taker at a time, and
            // a waiter that leaves without it passes the wake-up on.
            std::lock_guard<std::mutex> lk(m_);
            if (firsts_.load())
                cv_.notify_all(); // (a taker that goes first may be any of them)
            else
                cv_.notify_one();
        }
    }

private:
    std::atomic<const void *> owner_{nullptr};
    int depth_ = 0; // the holder's alone
    std::atomic<int> waiters_{0}, firsts_{0};
    std::mutex m_;
    std::condition_variable cv_;
};

} // namespace vkl::frame_gate
