#include "server/tls/certificate.h"

#include "common/log.h"
#include "common/unique_fd.h"
#include "server/tls/openssl_util.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>

namespace zephrane::server {
namespace fs = std::filesystem;
using namespace openssl;

namespace {

auto log() { return logger("zephrane_server::tls"); }

Error os_error(const std::string& what, int err) { return Error(what, Error(std::strerror(err))); }

std::expected<std::string, int> read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(errno);
    }
    std::string text;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// Creates or truncates `path` with `mode` and writes `text`. The mode is also forced on a
// file that already existed, before anything is written into it.
std::expected<void, Error> write_whole_file(const fs::path& path, std::string_view text, mode_t mode) {
    const std::string what = "writing " + path.string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) {
        return std::unexpected(os_error(what, errno));
    }
    if ((mode & 0077) == 0 && ::fchmod(fd.get(), mode) != 0) {
        return std::unexpected(os_error(what, errno));
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(os_error(what, errno));
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) {
        return std::unexpected(os_error(what, errno));
    }
    return {};
}

struct PemBlock {
    std::string label;
    DerBytes der;
};

// Reads PEM blocks one at a time, skipping text between them.
class PemReader {
public:
    explicit PemReader(std::string_view text) : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))) {}

    // The next block; nullopt at the end of the input; an error for a malformed block.
    std::expected<std::optional<PemBlock>, std::monostate> next() {
        if (!bio_) {
            return std::unexpected(std::monostate{});
        }
        ERR_clear_error();
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) == 0) {
            // Running out of input shows as "no start line"; anything else is a broken block.
            unsigned long err = ERR_peek_last_error();
            bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            if (at_end) {
                return std::nullopt;
            }
            return std::unexpected(std::monostate{});
        }
        PemBlock block{name, DerBytes(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        return block;
    }

private:
    BioPtr bio_;
};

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
    bool ok = serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
    ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>("Zephrane Server"), -1, -1, 0) == 1;
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok && set_time(X509_getm_notBefore(cert.get()), "19750101000000Z") &&
         set_time(X509_getm_notAfter(cert.get()), "40960101000000Z");
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509ExtensionPtr san(
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
        ok = san && X509_add_ext(cert.get(), san.get(), -1) == 1;
    }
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
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

fs::path config_dir() {
    fs::path base;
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
        return std::unexpected(Error("encoding PEM", Error(cert_pem ? key_pem.error() : cert_pem.error())));
    }
    if (auto written = write_whole_file(cert_path, *cert_pem, 0666); !written) {
        return written;
    }
    // The key file is private from its creation on, not only after a later chmod.
    if (auto written = write_whole_file(key_path, *key_pem, 0600); !written) {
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
    if (::stat(cert_path.c_str(), &st) != 0 || ::stat(key_path.c_str(), &st) != 0) {
        log()->info("No TLS certificate found, generating self-signed...");
        if (auto generated = generate_self_signed(cert_path, key_path); !generated) {
            return std::unexpected(Error("failed to generate self-signed certificate", generated.error()));
        }
    }

    auto cert_text = read_whole_file(cert_path);
    if (!cert_text) {
        return std::unexpected(os_error("reading " + cert_path.string(), cert_text.error()));
    }
    auto key_text = read_whole_file(key_path);
    if (!key_text) {
        return std::unexpected(os_error("reading " + key_path.string(), key_text.error()));
    }

    CertificateChainAndKey result;
    PemReader certs(*cert_text);
    while (true) {
        auto block = certs.next();
        if (!block) {
            return std::unexpected(Error("parsing certificate PEM"));
        }
        if (!*block) {
            break;
        }
        if ((*block)->label == "CERTIFICATE") {
            result.chain.push_back(std::move((*block)->der));
        }
    }

    // The first private key wins; only a broken block before it is an error.
    PemReader keys(*key_text);
    while (true) {
        auto block = keys.next();
        if (!block) {
            return std::unexpected(Error("parsing private key PEM"));
        }
        if (!*block) {
            return std::unexpected(Error("no private key found in PEM"));
        }
        if (auto format = key_format_of((*block)->label)) {
            result.key = std::move((*block)->der);
            result.key_format = *format;
            break;
        }
    }

    log()->info("TLS configured with {}", cert_path.string());
    return result;
}

}  // namespace zephrane::server
