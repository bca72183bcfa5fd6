/*
 * Builds the GnuTLS state shared by every QUIC connection, and makes each connection's TLS session
 * from it. server() and client() both start with init_priority, which parses the TLS 1.3 priority
 * string and allocates the credential set. server() then loads the DER chain and key; client()
 * loads trust anchors unless verification is off. Both session makers go through new_session,
 * which hooks ngtcp2 in and applies the priorities, credentials and ALPN, and then add their own
 * side's step.
 */
#include "quic/tls_config.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>

#include <vector>

namespace zephrane::quic {
namespace {

// TLS 1.3 only, with the cipher suites QUIC can protect packets with.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

constexpr const char* NOT_FOR_QUIC = "the TLS configuration is not usable for QUIC: QUIC needs TLS 1.3";

// Puts the GnuTLS text for rv beneath a message saying what was being done.
Error gnutls_error(const std::string& what, int rv) { return Error(what, Error(gnutls_strerror(rv))); }

// The const_cast only suits the struct's non-const pointer; the vector must outlive every use of
// the datum.
gnutls_datum_t datum(const std::vector<unsigned char>& bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// GnuTLS accepts an offered protocol that is not ours only when the client offered none at
// all: refuse that here, once the client hello has been read.
int require_alpn(gnutls_session_t session) {
    gnutls_datum_t selected{};
    // A non-zero result means no protocol was negotiated; that, or any protocol other than ALPN,
    // fails the handshake.
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != ALPN) {
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    return 0;
}

// Offers or accepts one protocol; the datum points into alpn, so the string must stay alive for
// the call.
int set_alpn(gnutls_session_t session, std::string_view alpn, unsigned flags) {
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    return gnutls_alpn_set_protocols(session, &protocol, 1, flags);
}

}  // namespace

// Either handle may still be null when init_priority stopped partway, so each is freed only if it
// exists.
TlsConfig::~TlsConfig() {
    if (priority_ != nullptr) {
        gnutls_priority_deinit(priority_);
    }
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(credentials_);
    }
}

// Must run before anything else in server() and client(), since every later step uses both
// handles. A failed handle is reset to null so the destructor skips it; if only the credentials
// fail, priority_ is freed by the destructor.
std::expected<void, Error> TlsConfig::init_priority() {
    if (int rv = gnutls_priority_init(&priority_, PRIORITY, nullptr); rv != 0) {
        priority_ = nullptr;
        return std::unexpected(gnutls_error(NOT_FOR_QUIC, rv));
    }
    if (int rv = gnutls_certificate_allocate_credentials(&credentials_); rv != 0) {
        credentials_ = nullptr;
        return std::unexpected(gnutls_error("building TLS server config", rv));
    }
    return {};
}

std::expected<std::shared_ptr<const TlsConfig>, Error> TlsConfig::server(
    const std::vector<std::vector<unsigned char>>& certificates, const std::vector<unsigned char>& key) {
    // Built with new because the constructor is private; on every early return below, the
    // destructor frees what init_priority created.
    std::shared_ptr<TlsConfig> config(new TlsConfig());
    if (auto ready = config->init_priority(); !ready) {
        return std::unexpected(ready.error());
    }
    if (certificates.empty()) {
        return std::unexpected(Error("building TLS server config", Error("no certificate in the chain")));
    }
    // gnutls_certificate_set_key takes the certificates and the key over on success.
    std::vector<gnutls_pcert_st> chain(certificates.size());
    // Counts the certificates imported so far, so release_chain frees exactly those: if the second
    // of three fails, imported is 1 and only chain[0] is released.
    std::size_t imported = 0;
    auto release_chain = [&] {
        for (std::size_t i = 0; i < imported; ++i) {
            gnutls_pcert_deinit(&chain[i]);
        }
    };
    for (const auto& der : certificates) {
        gnutls_datum_t data = datum(der);
        if (int rv = gnutls_pcert_import_x509_raw(&chain[imported], &data, GNUTLS_X509_FMT_DER, 0); rv != 0) {
            release_chain();
            return std::unexpected(gnutls_error("building TLS server config", rv));
        }
        ++imported;
    }
    // The key steps share rv: each runs only if the one before succeeded, and the single error
    // branch below frees whatever exists by then.
    gnutls_privkey_t private_key = nullptr;
    gnutls_datum_t key_data = datum(key);
    int rv = gnutls_privkey_init(&private_key);
    if (rv == 0) {
        rv = gnutls_privkey_import_x509_raw(private_key, &key_data, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    }
    if (rv == 0) {
        rv = gnutls_certificate_set_key(config->credentials_, nullptr, 0, chain.data(),
                                        static_cast<int>(chain.size()), private_key);
    }
    if (rv != 0) {
        if (private_key != nullptr) {
            gnutls_privkey_deinit(private_key);
        }
        release_chain();
        return std::unexpected(gnutls_error("building TLS server config", rv));
    }
    config->alpn_ = std::string(ALPN);
    return config;
}

std::expected<std::shared_ptr<const TlsConfig>, Error> TlsConfig::client(const ClientOptions& options) {
    std::shared_ptr<TlsConfig> config(new TlsConfig());
    if (auto ready = config->init_priority(); !ready) {
        return std::unexpected(ready.error());
    }
    config->verify_ = !options.accept_any;
    config->alpn_ = options.alpn;
    if (config->verify_) {
        int rv = options.trust_cert
                     ? gnutls_certificate_set_x509_trust_file(config->credentials_, options.trust_cert->c_str(),
                                                              GNUTLS_X509_FMT_PEM)
                     : gnutls_certificate_set_x509_system_trust(config->credentials_);
        // Both return the number of certificates loaded; none at all trusts nothing.
        if (rv <= 0) {
            std::string what = options.trust_cert ? "cannot load certificate " + options.trust_cert->string()
                                                  : std::string("cannot load the system's trusted certificates");
            // Zero means the source held no certificate, which has no GnuTLS code to describe it.
            return std::unexpected(rv < 0 ? gnutls_error(what, rv) : Error(what + ": no certificate found"));
        }
    }
    return config;
}

std::expected<gnutls_session_t, Error> TlsConfig::new_session(bool server) const {
    gnutls_session_t session = nullptr;
    // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect or send one.
    if (int rv = gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
        return std::unexpected(gnutls_error("TLS session set-up failed", rv));
    }
    // ngtcp2's failure has no GnuTLS code, so it becomes GNUTLS_E_INTERNAL_ERROR to share the one
    // error path.
    int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                            : ngtcp2_crypto_gnutls_configure_client_session(session);
    int rv = configured != 0 ? GNUTLS_E_INTERNAL_ERROR : 0;
    if (rv == 0) {
        rv = gnutls_priority_set(session, priority_);
    }
    if (rv == 0) {
        rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
    }
    // An empty alpn_, from a client configured without ALPN, offers no protocol at all.
    if (rv == 0 && !alpn_.empty()) {
        rv = set_alpn(session, alpn_, server ? GNUTLS_ALPN_MANDATORY : 0);
    }
    // Any failure after gnutls_init frees the session here, so callers only ever receive a fully
    // configured session.
    if (rv != 0) {
        gnutls_deinit(session);
        return std::unexpected(gnutls_error("TLS session set-up failed", rv));
    }
    return session;
}

std::expected<gnutls_session_t, Error> TlsConfig::new_server_session() const {
    auto session = new_session(true);
    if (session) {
        // Runs require_alpn after the client hello, so a client offering no ALPN is refused too.
        gnutls_handshake_set_post_client_hello_function(*session, require_alpn);
    }
    return session;
}

std::expected<gnutls_session_t, Error> TlsConfig::new_client_session(const std::string& host) const {
    auto created = new_session(false);
    if (!created) {
        return created;
    }
    gnutls_session_t session = *created;
    unsigned char address[16];
    const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (!literal) {
        // Server name indication only for names, never for address literals.
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    }
    if (verify_) {
        // host is passed for the name check even when it is an address literal.
        gnutls_session_set_verify_cert(session, host.c_str(), 0);
    }
    return session;
}

}  // namespace zephrane::quic
