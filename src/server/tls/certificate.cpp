/*
 * Loads the server's TLS certificate chain and private key from PEM files, generating a
 * self-signed P-256 pair first when either file is missing. load_or_generate_cert stats both
 * paths, calls generate_self_signed if needed, then reads both files and walks them with scan_pem.
 * Every CERTIFICATE block joins the chain, and the first block labelled as a known private-key
 * form becomes the key. generate_self_signed builds the certificate with build_certificate,
 * encodes both with to_pem and writes them through write_pem_file, certificate first. config_dir
 * supplies the default location.
 */
#include "server/tls/certificate.h"

#include "common/file_io.h"
#include "common/log.h"
#include "server/tls/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace zephrane::server {
namespace fs = std::filesystem;
using namespace openssl;

namespace {

auto log() { return logger("zephrane_server::tls"); }

// Writes a file of the generated pair; errors name the file.
std::expected<void, Error> write_pem_file(const fs::path& path, std::string_view text, mode_t mode, bool force_mode) {
    // The file error is flattened to its message and nested under a context naming the path, so a
    // report reads "writing <path>" followed by the reason.
    if (auto written = write_whole_file(path, text, mode, force_mode); !written) {
        return std::unexpected(Error("writing " + path.string(), Error(written.error().message())));
    }
    return {};
}

// One decoded block: the label from its BEGIN line and its base64-decoded body.
struct PemBlock {
    std::string label;
    DerBytes der;
};

enum class PemScan { Finished, Stopped, Malformed };

// Hands the PEM blocks of `text` in order to `visit` (text between blocks is skipped) until
// it returns true. Stops with Malformed at the first broken block.
template <typename Visit>
PemScan scan_pem(std::string_view text, Visit visit) {
    // The memory BIO reads the caller's buffer in place, so `text` must stay alive until the scan
    // returns.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return PemScan::Malformed;
    }
    while (true) {
        // Cleared before every read so that the error peeked after a failed read belongs to that
        // read, not to an earlier call.
        ERR_clear_error();
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
            // Running out of input shows as "no start line"; anything else is a broken block.
            unsigned long err = ERR_peek_last_error();
            // Text with no further BEGIN line, including a file with no blocks at all, ends as
            // Finished having visited nothing; bad base64 inside a block fails with another reason
            // and gives Malformed.
            bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            return at_end ? PemScan::Finished : PemScan::Malformed;
        }
        // Name and body are copied out before the three OpenSSL-allocated buffers are freed; the
        // header is dropped.
        PemBlock block{name, DerBytes(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (visit(block)) {
            return PemScan::Stopped;
        }
    }
}

// Any other label, such as "CERTIFICATE", gives nullopt, and the key scan then skips that block.
std::optional<PrivateKeyFormat> key_format_of(std::string_view label) {
    if (label == "PRIVATE KEY") {
        return PrivateKeyFormat::Pkcs8;
    }
    if (label == "RSA PRIVATE KEY") {
        return PrivateKeyFormat::Pkcs1Rsa;
    }
    if (label == "EC PRIVATE KEY") {
        return PrivateKeyFormat::Sec1Ec;
    }
    return std::nullopt;
}

// ASN1_TIME text for a date at 00:00 UTC, e.g. "19750101000000Z".
bool set_time(ASN1_TIME* time, const char* generalized) {
    return ASN1_TIME_set_string_X509(time, generalized) == 1;
}

std::expected<X509Ptr, std::string> build_certificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert) {
        return std::unexpected(take_error_text());
    }
    // A random positive 127-bit serial number.
    BignumPtr serial(BN_new());
    // BN_rand yields a non-negative value below 2^127, so the encoded serial never exceeds 16
    // bytes.
    bool ok = serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>("Zephrane Server"), -1, -1, 0) == 1;
    // Issuer equals subject, and the certificate is signed below with its own key, which makes it
    // self-signed.
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    // Fixed literal dates rather than the current time, so every generated certificate has the
    // same validity window.
    ok = ok && set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") &&
         set_time(X509_getm_notAfter(cert.get()), "40960101000000Z");
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate serves as both issuer and subject in the extension context.
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509ExtensionPtr san(
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
        // The alternative names cover localhost and both loopback addresses, so a client reaching
        // the server by any of them can match the certificate.
        ok = san && X509_add_ext(cert.get(), san.get(), -1) == 1;
    }
    // Signing comes last because the signature covers every field set above; any change after it
    // would invalidate it.
    ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!ok) {
        return std::unexpected(take_error_text());
    }
    return cert;
}

template <typename Write>
std::expected<std::string, std::string> to_pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get())) {
        return std::unexpected(take_error_text());
    }
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into a string
    // before the BIO is freed on return.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

fs::path config_dir() {
    fs::path base;
    // With HOME=/home/u and XDG_CONFIG_HOME unset this gives /home/u/.config/zephrane; with
    // neither variable set, /etc/zephrane is used without the extra folder.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = fs::path(home) / ".config";
    } else {
        return "/etc/zephrane";
    }
    return base / "zephrane";
}

fs::path default_cert_path() { return config_dir() / "cert.pem"; }
fs::path default_key_path() { return config_dir() / "key.pem"; }

std::expected<void, Error> generate_self_signed(const fs::path& cert_path, const fs::path& key_path) {
    // Only the certificate's directory is created; with the default paths the key shares it, since
    // both come from config_dir().
    if (fs::path dir = cert_path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            return std::unexpected(Error("creating directory " + dir.string(), Error(ec.message())));
        }
    }
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return std::unexpected(Error("generating the P-256 key", Error(take_error_text())));
    }
    auto cert = build_certificate(key.get());
    if (!cert) {
        return std::unexpected(Error("building the certificate", Error(cert.error())));
    }
    auto cert_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert->get()) == 1; });
    // PEM_write_bio_PrivateKey writes the PKCS#8 "PRIVATE KEY" form.
    auto key_pem = to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    if (!cert_pem || !key_pem) {
        // Reports the certificate's encoding error when that failed, else the key's.
        return std::unexpected(Error("encoding PEM", Error(cert_pem ? key_pem.error() : cert_pem.error())));
    }
    // If the key write then fails, the next call still finds the key missing and generates both
    // files again.
    if (auto written = write_pem_file(cert_path, *cert_pem, 0666, false); !written) {
        return written;
    }
    // The key file is private from its creation on, not only after a later chmod.
    if (auto written = write_pem_file(key_path, *key_pem, 0600, true); !written) {
        return written;
    }
    log()->info("Generated self-signed certificate: {}", cert_path.string());
    log()->info("Private key: {}", key_path.string());
    return {};
}

std::expected<CertificateChainAndKey, Error> load_or_generate_cert(std::optional<fs::path> cert,
                                                                   std::optional<fs::path> key) {
    const fs::path cert_path = cert.value_or(default_cert_path());
    const fs::path key_path = key.value_or(default_key_path());

    struct stat st {};
    // Either file failing stat triggers regeneration, which rewrites both paths, including one
    // that already existed.
    if (::stat(cert_path.c_str(), &st) != 0 || ::stat(key_path.c_str(), &st) != 0) {
        log()->info("No TLS certificate found, generating self-signed...");
        if (auto generated = generate_self_signed(cert_path, key_path); !generated) {
            return std::unexpected(Error("failed to generate self-signed certificate", generated.error()));
        }
    }

    auto cert_text = read_whole_file(cert_path);
    if (!cert_text) {
        return std::unexpected(Error("reading " + cert_path.string(), Error(cert_text.error().message())));
    }
    auto key_text = read_whole_file(key_path);
    if (!key_text) {
        return std::unexpected(Error("reading " + key_path.string(), Error(key_text.error().message())));
    }

    CertificateChainAndKey result;
    // The visitor never stops the scan, so the whole file is read and other blocks are ignored.
    auto certs = scan_pem(*cert_text, [&](PemBlock& block) {
        if (block.label == "CERTIFICATE") {
            result.chain.push_back(std::move(block.der));
        }
        return false;
    });
    if (certs == PemScan::Malformed) {
        return std::unexpected(Error("parsing certificate PEM"));
    }

    // The first private key wins; only a broken block before it is an error.
    auto keys = scan_pem(*key_text, [&](PemBlock& block) {
        auto format = key_format_of(block.label);
        if (format) {
            result.key = std::move(block.der);
            result.key_format = *format;
        }
        // Stopping at the first key means Stopped signals a key was found and Finished that none
        // was, which is checked below.
        return format.has_value();
    });
    if (keys == PemScan::Malformed) {
        return std::unexpected(Error("parsing private key PEM"));
    }
    if (keys == PemScan::Finished) {
        return std::unexpected(Error("no private key found in PEM"));
    }

    log()->info("TLS configured with {}", cert_path.string());
    return result;
}

}  // namespace zephrane::server
