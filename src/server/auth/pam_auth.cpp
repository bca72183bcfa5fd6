/*
 * Checks a user name and password with Linux-PAM. pam_authenticate_user makes NUL-terminated
 * copies of each text and keeps the password copy in a SecretBuffer. That buffer goes to PAM as
 * the conversation's appdata, so pam_conversation answers every prompt with it. The buffer is
 * wiped when the function returns, after pam_end, so PAM never reads it once cleared.
 */
#include "server/auth/pam_auth.h"

#include "common/log.h"
#include "common/log_text.h"

#include <security/pam_appl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zephrane::server {
namespace {

const char* const PAM_SERVICE_FILE = "/etc/pam.d/zephrane";

// A NUL-terminated copy of a text; refused when the text itself contains a NUL byte,
// because PAM would silently see only the part before it.
std::expected<std::vector<char>, Error> to_c_string(std::string_view text) {
    // The error gives only the position, never the text, so a password cannot reach a log through
    // it.
    if (auto pos = text.find('\0'); pos != std::string_view::npos) {
        return std::unexpected(Error("nul byte found in provided data at position: " + std::to_string(pos)));
    }
    // Sized once: growing would free a first copy of the text (a password) unwiped.
    std::vector<char> out;
    out.reserve(text.size() + 1);
    out.assign(text.begin(), text.end());
    out.push_back('\0');
    return out;
}

// Zeroes the password copy however the call ends.
class SecretBuffer {
public:
    explicit SecretBuffer(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
    ~SecretBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    char* data() { return bytes_.data(); }

private:
    std::vector<char> bytes_;
};

}  // namespace

std::string pam_service_name() {
    struct stat st {};
    // Only the file's existence is tested; its contents are left to PAM.
    return ::stat(PAM_SERVICE_FILE, &st) == 0 ? "zephrane" : "login";
}

extern "C" int pam_conversation(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                                void* appdata_ptr) {
    if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG) {
        return PAM_CONV_ERR;
    }
    // calloc zeroes every reply, so a non-prompt leaves resp null: an echo-off prompt followed by
    // an info message gives replies[0] a password copy and replies[1] nothing.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(num_msg), sizeof(pam_response)));
    if (replies == nullptr) {
        return 1;
    }
    const char* password = static_cast<const char*>(appdata_ptr);
    for (int i = 0; i < num_msg; ++i) {
        int style = msg[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            // PAM frees (and for the password, usually overwrites) what we hand it.
            replies[i].resp = ::strdup(password);
        }
    }
    *resp = replies;
    return PAM_SUCCESS;
}

std::expected<bool, Error> pam_authenticate_user(std::string_view username, std::string_view password) {
    auto log = logger("zephrane_server::auth");
    const std::string service = pam_service_name();

    auto c_service = to_c_string(service);
    if (!c_service) {
        return std::unexpected(c_service.error());
    }
    auto c_user = to_c_string(username);
    if (!c_user) {
        return std::unexpected(c_user.error());
    }
    auto c_password = to_c_string(password);
    if (!c_password) {
        return std::unexpected(c_password.error());
    }
    // Declared before pam_start, so it outlives pam_end on every return path below.
    SecretBuffer secret(std::move(*c_password));

    const pam_conv conv{&pam_conversation, secret.data()};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(c_service->data(), c_user->data(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        return std::unexpected(Error("pam_start failed: " + std::to_string(rc)));
    }
    // Any non-success code, an unknown user included, becomes false rather than an error; rc is
    // also handed to pam_end as the final status.
    rc = ::pam_authenticate(handle, 0);
    ::pam_end(handle, rc);

    if (rc != PAM_SUCCESS) {
        log->warn("PAM: user '{}' auth failed (rc={})", printable(username), rc);
        return false;
    }
    log->info("PAM: user '{}' authenticated via '{}'", printable(username), service);
    return true;
}

}  // namespace zephrane::server
