#pragma once
// GnuTLS configuration for QUIC: TLS 1.3 only, and the one application protocol
// "zephrane/1". Internal to the quic folder.
#include "common/error.h"

#include <gnutls/gnutls.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrane::quic {

inline constexpr std::string_view ALPN = "zephrane/1";

// Shared, read-only credentials and priorities from which every connection's TLS session is
// made.
class TlsConfig {
public:
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    // A server session: the certificate, TLS 1.3 only, ALPN "zephrane/1" required (a client
    // offering another protocol, or none, fails the handshake).
    std::expected<gnutls_session_t, Error> new_server_session() const;
    // A client session offering `alpn` (empty: no ALPN at all) and checking the server's
    // certificate against `host` unless verification is off.
    std::expected<gnutls_session_t, Error> new_client_session(const std::string& host) const;

    // The server's side from its certificate chain (leaf first) and private key, all DER.
    static std::expected<std::shared_ptr<const TlsConfig>, Error> server(
        const std::vector<std::vector<unsigned char>>& chain, const std::vector<unsigned char>& key);

    struct ClientOptions {
        std::optional<std::filesystem::path> trust_cert;  // trust exactly this certificate
        bool accept_any = false;                          // no verification
        std::string alpn{ALPN};                           // what the client offers
    };
    static std::expected<std::shared_ptr<const TlsConfig>, Error> client(const ClientOptions& options);

private:
    TlsConfig() = default;
    std::expected<void, Error> init_priority();
    // A session of either side with the priorities, the credentials and the ALPN.
    std::expected<gnutls_session_t, Error> new_session(bool server) const;

    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    bool verify_ = false;
    std::string alpn_;
};

}  // namespace zephrane::quic
