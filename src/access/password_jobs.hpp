#pragma once
// Server-password hashing and checking on the blocking pool, at most two at a time.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "runtime/runtime.hpp"

namespace bm {

// Takes a permit of `password_checks` (the shared state's pool) without waiting and runs the job on the blocking
// pool; the permit travels with the job and returns when the job ends, even if the caller is gone by then. Nothing
// when every permit is taken: the caller refuses the request at once. Call without holding the state lock.
boost::asio::awaitable<std::optional<Result<PasswordJobResult>>> start_password_job(PermitPool& password_checks,
                                                                                     PasswordJob job);

}  // namespace bm
