#pragma once
// Failures are values: one English sentence plus the chain of underlying causes (immediate cause first).
// They travel back to the caller unchanged; nothing on the way adds context.
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include <cassert>

namespace bm {

struct Failure {
    // What a caller may do about it without reading the sentence. Most failures are `failed`; a refusal of the
    // access and membership gate is `gate`, so that one who asks for admission can tell "you may not" from "it
    // went wrong" however the sentence reads.
    enum class Kind : unsigned char { failed, gate };

    std::string message;
    std::vector<std::string> causes;
    Kind kind = Kind::failed;

    Failure() = default;
    explicit Failure(std::string msg) : message(std::move(msg)) {}
    Failure(std::string msg, std::vector<std::string> cause_chain)
        : message(std::move(msg)), causes(std::move(cause_chain)) {}
    Failure(Kind k, std::string msg) : message(std::move(msg)), kind(k) {}

    // A failure whose sentence wraps another failure: the other's message and causes become this one's causes.
    static Failure wrapping(std::string msg, const Failure& cause) {
        Failure f(std::move(msg));
        f.causes.push_back(cause.message);
        f.causes.insert(f.causes.end(), cause.causes.begin(), cause.causes.end());
        return f;
    }

    // The same sentence and causes: the kind only says how a caller may act on it.
    bool operator==(const Failure& other) const { return message == other.message && causes == other.causes; }
};

// The error report written to standard error by a failed subcommand (without the trailing line break
// handling being left to the caller: the text ends with one line break).
std::string error_report(const Failure& failure);

// The operating system's description of an errno value ("No such file or directory").
std::string os_error_text(int err);

// Result<T>: a value or a Failure. Result<void>: success or a Failure.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Failure& error() const& { assert(!ok()); return std::get<1>(v_); }
    Failure&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Failure& error() const& { assert(failed_); return failure_; }
    Failure&& error() && { assert(failed_); return std::move(failure_); }

private:
    bool failed_ = false;
    Failure failure_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace bm
