#pragma once
// A value reachable only under its mutex, from any thread: what the transport's shared tables are kept in. (The
// runtime's Guarded<T> waits asynchronously; the transport's tables are held for a few steps at a time and never
// across a wait, so a plain mutex does.)
#include <mutex>
#include <utility>

namespace bm::net {

template <class T>
class Locked {
public:
    template <class... A>
    explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

    class Access {
    public:
        Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Access lock() { return Access(m_, value_); }
    // Runs `f` on the value under the lock and returns what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> g(m_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard<std::mutex> g(m_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }

private:
    mutable std::mutex m_;
    T value_;
};

}  // namespace bm::net
