#pragma once
// Password checking through Linux-PAM. Only the authentication step is used: no account
// management, credentials or PAM session calls.
#include "common/error.h"

#include <expected>
#include <string>
#include <string_view>

struct pam_message;
struct pam_response;

namespace zephrane::server {

// "zephrane" when /etc/pam.d/zephrane exists, otherwise "login". Decided anew on every call.
std::string pam_service_name();

// Checks user name and password with pam_start / pam_authenticate / pam_end.
// true: authenticated; false: PAM refused (wrong password, unknown user, any non-zero code);
// an error when a text contains a NUL byte or pam_start fails. Blocks for as long as the PAM
// modules take, so run it on the blocking pool. The password is never logged, and the copy
// handed to PAM is zeroed before it is freed.
std::expected<bool, Error> pam_authenticate_user(std::string_view username, std::string_view password);

// The PAM conversation callback: every prompt, visible or not, is answered with the password
// that appdata_ptr points to (a NUL-terminated string); other messages get no reply. The
// response array is calloc'ed so that PAM can free it. Returns 0, or 1 when out of memory.
extern "C" int pam_conversation(int num_msg, const struct pam_message** msg,
                                struct pam_response** resp, void* appdata_ptr);

}  // namespace zephrane::server
