/*
 * Turns the thread's OpenSSL error queue into one line for error messages.
 */
#include "server/tls/openssl_util.h"

#include <openssl/err.h>

namespace zephrane::server::openssl {

std::string take_error_text() {
    std::string text;
    // Each ERR_get_error pops one code, so the loop leaves the queue empty.
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

}  // namespace zephrane::server::openssl
