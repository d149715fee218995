// The gate a port's frames pass one at a time.  Taken by its holder's own
// token (any address that is the calling thread's alone), again by the same
// holder without waiting: a port's write that is Python code may send once
// more.  Taking it when free is one atomic exchange.  A thread that finds it
// held waits on a condition variable (the caller gives up the interpreter
// lock for that) until it is let go, then tries again once it can use it:
// a sender that holds the interpreter lock meanwhile goes first, as it would
// have without the gate, and the waiter's turn comes at its next try (in
// the worst case when the interpreter hands it the lock).  A taker that goes
// first (a close) takes it as it waits, and no other takes it meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vkl::frame_gate {

class Gate {
public:
    using Clock = std::chrono::steady_clock;
    // The time point `seconds` from now (a waiter's deadline).
    static Clock::time_point after(double seconds) {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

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
    // Wait until it is free for `me` (false: `deadline` passed first; none
    // when null).  Not taken: the caller tries again (try_take).
    bool wait_free(const void *me, const Clock::time_point *deadline) {
        return wait(deadline, [&] { return free_for(me); });
    }
    // Wait until taken, ahead of every other taker waiting or to come
    // (false: `deadline` passed first; none when null).
    bool take_first(const void *me, const Clock::time_point *deadline) {
        firsts_.fetch_add(1);
        bool got = wait(deadline, [&] { return try_take(me, true); });
        if (firsts_.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lk(m_);
            cv_.notify_all(); // (the others may have it again)
        }
        return got;
    }
    // Let go once (the holder only).
    void give() noexcept {
        if (--depth_ > 0)
            return;
        owner_.store(nullptr);
        if (waiters_.load() > 0) {
            std::lock_guard<std::mutex> lk(m_);
            if (firsts_.load())
                cv_.notify_all(); // (the one that goes first may be any of them)
            else
                cv_.notify_one(); // (a waiter that leaves without a turn passes it on)
        }
    }

private:
    bool free_for(const void *me) const noexcept {
        const void *o = owner_.load();
        return o == me || (!o && !firsts_.load());
    }
    template <class Ready> bool wait(const Clock::time_point *deadline, Ready ready) {
        std::unique_lock<std::mutex> lk(m_);
        // Counted before the test, so that a holder letting go after it
        // fails sees a waiter to wake (both sequentially consistent).
        waiters_.fetch_add(1);
        bool ok;
        while (!(ok = ready())) {
            if (!deadline)
                cv_.wait(lk);
            else if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout) {
                ok = ready();
                break;
            }
        }
        waiters_.fetch_sub(1);
        if (!ok)
            cv_.notify_one(); // (a wake-up this waiter took is passed on)
        return ok;
    }

    std::atomic<const void *> owner_{nullptr};
    int depth_ = 0; // the holder's alone
    std::atomic<int> waiters_{0}, firsts_{0};
    std::mutex m_;
    std::condition_variable cv_;
};

} // namespace vkl::frame_gate
