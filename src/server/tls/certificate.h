#pragma once
// The server's certificate pair: loaded from PEM files, or generated as a self-signed
// ECDSA P-256 certificate on first use. Both the TCP (OpenSSL) and the QUIC side build their
// TLS configuration from the DER form returned here.
#include "common/error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace zephrane::server {

using DerBytes = std::vector<unsigned char>;

enum class PrivateKeyFormat { Pkcs8, Pkcs1Rsa, Sec1Ec };

struct CertificateChainAndKey {
    std::vector<DerBytes> chain;  // certificates in file order, leaf first
    DerBytes key;                 // the first private key of the key file
    PrivateKeyFormat key_format = PrivateKeyFormat::Pkcs8;
};

// $XDG_CONFIG_HOME/zephrane (taken unchanged, even empty or relative), else
// $HOME/.config/zephrane, else /etc/zephrane.
std::filesystem::path config_dir();
std::filesystem::path default_cert_path();  // config_dir()/cert.pem
std::filesystem::path default_key_path();   // config_dir()/key.pem

// Reads the pair; when either file is missing, first generates a new self-signed pair at
// both paths (overwriting the one that exists). Each absent path takes its default.
std::expected<CertificateChainAndKey, Error> load_or_generate_cert(std::optional<std::filesystem::path> cert,
                                                                   std::optional<std::filesystem::path> key);

// Writes a new self-signed certificate (CN "Zephrane Server"; SANs localhost, 127.0.0.1, ::1;
// valid 1975-01-01 to 4096-01-01) and its PKCS#8 key (mode 0600). Creates the certificate's
// directory; the key's directory must exist.
std::expected<void, Error> generate_self_signed(const std::filesystem::path& cert,
                                                const std::filesystem::path& key);

}  // namespace zephrane::server
