/*
 * Builds the asio TLS server context that TCP connections use. The certificate pair is loaded or
 * generated first, then the protocol range is set to TLS 1.2 to 1.3, client verification is turned
 * off, and options are set through OpenSSL's native handle. Last, use_certificate decodes each DER
 * certificate and the key and checks that the key matches the leaf before the context is returned.
 * Every failure comes back as an Error instead of a half-built context.
 */
#include "server/tls/tls_acceptor.h"

#include "server/tls/certificate.h"
#include "server/tls/openssl_util.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zephrane::server {
using namespace openssl;

namespace {

Error config_error(const std::string& detail) { return Error("building TLS server config", Error(detail)); }

// Installs the chain (leaf first) and its key as the one server certificate.
std::expected<void, Error> use_certificate(SSL_CTX* ctx, const CertificateChainAndKey& pair) {
    if (pair.chain.empty()) {
        return std::unexpected(config_error("no certificate in the certificate file"));
    }
    // Clears stale entries so take_error_text reports only what the calls below raise.
    ERR_clear_error();
    for (size_t i = 0; i < pair.chain.size(); ++i) {
        const unsigned char* p = pair.chain[i].data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(pair.chain[i].size())));
        if (!cert) {
            return std::unexpected(config_error("certificate " + std::to_string(i + 1) + ": " + take_error_text()));
        }
        // The first entry, the leaf, becomes the server certificate and later ones join its chain.
        // Both calls take their own reference, so X509Ptr still frees its copy at the end of each
        // pass.
        int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
        if (ok != 1) {
            return std::unexpected(config_error(take_error_text()));
        }
    }
    // d2i_AutoPrivateKey recognises PKCS#8, PKCS#1 RSA and SEC1 EC DER alike.
    const unsigned char* p = pair.key.data();
    EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pair.key.size())));
    // The conditions run in order: the key is installed only once it is decoded, and the check
    // compares it with the leaf installed above.
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(config_error(take_error_text()));
    }
    return {};
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, Error> build_tls_acceptor(std::optional<std::filesystem::path> cert,
                                                                            std::optional<std::filesystem::path> key) {
    auto pair = load_or_generate_cert(std::move(cert), std::move(key));
    if (!pair) {
        return std::unexpected(pair.error());
    }

    std::shared_ptr<asio::ssl::context> context;
    try {
        // asio throws when the context cannot be created; the exception is caught and returned as
        // an error.
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
        return std::unexpected(Error("unsupported TLS protocol versions", Error(e.what())));
    }
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(Error("unsupported TLS protocol versions", Error(take_error_text())));
    }
    // On a server, SSL_VERIFY_NONE means no client certificate is requested.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Renegotiation and compression only widen the attack surface of a TLS 1.2 peer.
    // CLEANSE_PLAINTEXT: decrypted records (a password among them) are wiped once read.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CLEANSE_PLAINTEXT);

    if (auto used = use_certificate(ctx, *pair); !used) {
        return std::unexpected(used.error());
    }
    return context;
}

}  // namespace zephrane::server
