#pragma once
// File work done on behalf of a session's user. A root server hosting another user's
// session must open that user's files with that user's rights, never its own: a helper
// thread takes on the user's credentials (ids and groups; Linux keeps credentials per
// thread) for the one job and ends with it, while the rest of the process stays root.
#include "compositor/backend/child.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zephrane::server {

// Runs `job` with the given user's rights, or in the calling thread as it is when no
// credentials are given. The error says why the rights could not be taken on; the job has
// then not run.
std::expected<void, std::string> run_with_user_rights(const std::optional<compositor::Credentials>& credentials,
                                                      const std::function<void()>& job);

// The same for a job with a result.
template <class Job, class R = std::invoke_result_t<Job&>>
std::expected<R, std::string> with_user_rights(const std::optional<compositor::Credentials>& credentials, Job job) {
    std::optional<R> result;
    auto ran = run_with_user_rights(credentials, [&] { result.emplace(job()); });
    if (!ran) {
        return std::unexpected(ran.error());
    }
    return std::move(*result);
}

}  // namespace zephrane::server
