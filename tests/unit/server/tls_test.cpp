#include "server/tls/certificate.h"
#include "server/tls/tls_acceptor.h"

#include "support/files.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace srv = zephrane::server;
using zephrane::test::ScopedEnv;
using zephrane::test::read_file;
using zephrane::test::run_process;
using zephrane::test::TempDir;

namespace {

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string error_message(const std::expected<srv::CertificateChainAndKey, zephrane::Error>& r) {
    return r ? std::string("<ok>") : r.error().message();
}

class TlsFiles : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    fs::path cert = dir.path() / "config" / "zephrane" / "cert.pem";
    fs::path key = dir.path() / "config" / "zephrane" / "key.pem";
};

}  // namespace

TEST(ConfigDir, FollowsXdgThenHomeThenEtc) {
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(srv::config_dir(), "/x/conf/zephrane");
        EXPECT_EQ(srv::default_cert_path(), "/x/conf/zephrane/cert.pem");
        EXPECT_EQ(srv::default_key_path(), "/x/conf/zephrane/key.pem");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "");  // set but empty: relative to the working directory
        EXPECT_EQ(srv::config_dir(), "zephrane");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(srv::config_dir(), "/home/u/.config/zephrane");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(srv::config_dir(), "/etc/zephrane");
}

TEST_F(TlsFiles, FirstUseGeneratesASelfSignedP256Certificate) {
    auto loaded = srv::load_or_generate_cert(std::nullopt, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(mode_of(key), 0600u);
    ASSERT_EQ(loaded->chain.size(), 1u);
    EXPECT_EQ(loaded->key_format, srv::PrivateKeyFormat::Pkcs8);
    EXPECT_NE(read_file(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(read_file(cert).find("-----BEGIN CERTIFICATE-----"), 0u);

    const unsigned char* p = loaded->chain[0].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(loaded->chain[0].size()));
    ASSERT_NE(x, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Zephrane Server");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    EVP_PKEY* pub = X509_get0_pubkey(x);
    char group[32] = {};
    size_t group_len = 0;
    EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &group_len);
    EXPECT_STREQ(group, "prime256v1");

    ASN1_TIME* from = ASN1_TIME_new();
    ASN1_TIME* to = ASN1_TIME_new();
    ASN1_TIME_set_string_X509(from, "19750101000000Z");
    ASN1_TIME_set_string_X509(to, "40960101000000Z");
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), from), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), to), 0);
    ASN1_TIME_free(from);
    ASN1_TIME_free(to);

    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(sans, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 3);
    const GENERAL_NAME* dns = sk_GENERAL_NAME_value(sans, 0);
    ASSERT_EQ(dns->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))), "localhost");
    const GENERAL_NAME* v4 = sk_GENERAL_NAME_value(sans, 1);
    const GENERAL_NAME* v6 = sk_GENERAL_NAME_value(sans, 2);
    ASSERT_EQ(v4->type, GEN_IPADD);
    ASSERT_EQ(v6->type, GEN_IPADD);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v4->d.iPAddress->data), 4), std::string("\x7f\0\0\x01", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v6->d.iPAddress->data), 16), std::string(15, '\0') + "\x01");
    GENERAL_NAMES_free(sans);
    X509_free(x);

    // A second load finds the pair and leaves it alone.
    std::string before = read_file(cert);
    ASSERT_TRUE(srv::load_or_generate_cert(std::nullopt, std::nullopt));
    EXPECT_EQ(read_file(cert), before);
}

TEST_F(TlsFiles, AMissingKeyRegeneratesThePairOverTheGivenCertificate) {
    ASSERT_TRUE(srv::load_or_generate_cert(std::nullopt, std::nullopt));
    fs::path given = dir.path() / "given.pem";
    fs::copy_file(cert, given);
    std::string original = read_file(given);
    fs::remove(key);
    spit(dir.path() / "config" / "zephrane" / "unrelated", "");
    ASSERT_TRUE(srv::load_or_generate_cert(given, std::nullopt));
    EXPECT_NE(read_file(given), original);
    EXPECT_TRUE(fs::exists(key));
    EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(TlsFiles, AnExistingKeyFileIsMadePrivateWhenRewritten) {
    fs::create_directories(key.parent_path());
    spit(key, "old");
    ::chmod(key.c_str(), 0644);
    ASSERT_TRUE(srv::load_or_generate_cert(std::nullopt, std::nullopt));  // no cert: regenerate
    EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(TlsFiles, LoadingErrors) {
    ASSERT_TRUE(srv::load_or_generate_cert(std::nullopt, std::nullopt));
    const std::string good_cert = read_file(cert);
    const std::string good_key = read_file(key);
    fs::path c = dir.path() / "c.pem";
    fs::path k = dir.path() / "k.pem";

    spit(c, good_cert);
    spit(k, good_cert);  // a key file holding only a certificate
    EXPECT_EQ(error_message(srv::load_or_generate_cert(c, k)), "no private key found in PEM");

    spit(k, "-----BEGIN PRIVATE KEY-----\n!!!not base64!!!\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(error_message(srv::load_or_generate_cert(c, k)), "parsing private key PEM");

    spit(k, good_key);
    spit(c, "-----BEGIN CERTIFICATE-----\nMIIB\n");  // no end line
    EXPECT_EQ(error_message(srv::load_or_generate_cert(c, k)), "parsing certificate PEM");

    fs::remove(c);
    fs::create_directory(c);  // exists, but cannot be read as a file
    EXPECT_EQ(error_message(srv::load_or_generate_cert(c, k)), "reading " + c.string());

    // The key's directory must exist: generation fails as a whole.
    auto failed = srv::load_or_generate_cert(dir.path() / "new" / "c.pem", dir.path() / "nodir" / "k.pem");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to generate self-signed certificate");
    ASSERT_NE(failed.error().cause(), nullptr);
}

TEST_F(TlsFiles, AcceptorRefusesUnusablePairs) {
    ASSERT_TRUE(srv::load_or_generate_cert(std::nullopt, std::nullopt));
    fs::path c = dir.path() / "c.pem";
    spit(c, "no certificate block here\n");
    auto empty = srv::build_tls_acceptor(c, key);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "building TLS server config");

    // A key that does not belong to the certificate.
    fs::path other_key = dir.path() / "other.pem";
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key.string()});
    auto mismatch = srv::build_tls_acceptor(cert, other_key);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "building TLS server config");
}

TEST_F(TlsFiles, AcceptsPkcs1AndSec1Keys) {
    struct Case {
        std::vector<std::string> genkey;
        srv::PrivateKeyFormat format;
    };
    fs::path k = dir.path() / "k.pem";
    fs::path c = dir.path() / "c.pem";
    const Case cases[] = {
        {{"genrsa", "-traditional", "-out", k.string(), "2048"}, srv::PrivateKeyFormat::Pkcs1Rsa},
        {{"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", k.string()}, srv::PrivateKeyFormat::Sec1Ec},
    };
    for (const Case& c_ : cases) {
        openssl(c_.genkey);
        openssl({"req", "-x509", "-key", k.string(), "-subj", "/CN=test", "-days", "1", "-out", c.string()});
        // Text around the blocks is allowed.
        spit(k, "comment line\n" + read_file(k));
        auto loaded = srv::load_or_generate_cert(c, k);
        ASSERT_TRUE(loaded) << loaded.error().report();
        EXPECT_EQ(loaded->key_format, c_.format);
        auto acceptor = srv::build_tls_acceptor(c, k);
        EXPECT_TRUE(acceptor) << acceptor.error().report();
    }
}

// A real TLS client against the acceptor: TLS 1.2 and 1.3 complete, older versions do not,
// and no ALPN protocol is selected even when the client offers one.
TEST_F(TlsFiles, OpensslClientHandshakes) {
    auto acceptor = srv::build_tls_acceptor(std::nullopt, std::nullopt);
    ASSERT_TRUE(acceptor) << acceptor.error().report();

    struct Case {
        std::vector<std::string> flags;
        bool completes;
    };
    const Case cases[] = {
        {{"-tls1_3"}, true},
        {{"-tls1_2"}, true},
        {{"-tls1_3", "-alpn", "zephrane/1"}, true},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
        uint16_t port = listener.local_endpoint().port();
        std::error_code server_result;
        std::thread server([&] {
            asio::ssl::stream<asio::ip::tcp::socket> stream(io, **acceptor);
            listener.accept(stream.lowest_layer());
            stream.handshake(asio::ssl::stream_base::server, server_result);
            if (!server_result) {
                // Hold the connection until the client has quit, so that it ends cleanly.
                char byte;
                std::error_code ignored;
                stream.read_some(asio::buffer(&byte, 1), ignored);
            }
        });
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        auto r = run_process(argv, {.input = "Q\n"});
        server.join();
        std::string joined;
        for (const auto& f : c.flags) {
            joined += f + " ";
        }
        EXPECT_EQ(!server_result, c.completes) << joined << server_result.message();
        if (c.completes) {
            EXPECT_EQ(r.status, 0) << joined << r.err;
            EXPECT_NE(r.out.find("No ALPN negotiated"), std::string::npos) << joined << r.out;
            const std::string protocol = c.flags[0] == "-tls1_3" ? "TLSv1.3" : "TLSv1.2";
            EXPECT_NE(r.out.find("New, " + protocol + ", Cipher is "), std::string::npos) << r.out;
        }
    }
}
