#include "access/password_jobs.hpp"

#include "runtime/blocking.hpp"

namespace bm {

boost::asio::awaitable<std::optional<Result<PasswordJobResult>>> start_password_job(PermitPool& password_checks,
                                                                                     PasswordJob job) {
    std::optional<Permit> permit = password_checks.try_acquire();
    if (!permit) co_return std::nullopt;
    // Named, not written inside the co_await: g++ 12 destroys a capturing lambda there twice, which would hand
    // the permit back early and free the job's text twice.
    // The permit goes back as soon as the hashing is done, before the result travels back: a client that sends
    // its next attempt right after the reply must find it free.
    auto run_job = [job = std::move(job), permit = std::move(*permit)]() mutable {
        Result<PasswordJobResult> result = run_password_job(std::move(job));
        permit = Permit();
        return result;
    };
    Result<PasswordJobResult> result = co_await run_blocking(std::move(run_job));
    co_return std::optional<Result<PasswordJobResult>>(std::move(result));
}

}  // namespace bm
