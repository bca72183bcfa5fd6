/*
 * Checks the server's command-line parser. Each test builds an argument vector and runs parse_args
 * with captured output and error streams. It then inspects either the parsed Args or the ParseExit
 * status, along with what each stream received. Help and version stop parsing with status 0 and
 * write only to standard output. Every rejected input stops with status 2 and writes an "error: "
 * line plus the usage text to standard error. The option table is read back to check that the help
 * text lists every option.
 */
#include "server/cli/parse_args.h"

#include "server/cli/option_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli = zephrane::server::cli;

namespace {

// Bundles the parse outcome with everything the parser printed, so one call lets a test check the
// result and both streams.
struct Parsed {
    std::expected<cli::Args, cli::ParseExit> result;
    std::string out, err;
};

// Puts a program name in front as argv[0], so the test's words begin at argv[1].
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "zephrane-server");
    // argv holds pointers into the strings in words, so words must stay alive until parse_args
    // returns.
    std::vector<const char*> argv;
    for (const auto& w : words) {
        argv.push_back(w.c_str());
    }
    std::ostringstream out, err;
    auto result = cli::parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
    // The streams are turned into strings here, before they go out of scope with this function.
    return {std::move(result), out.str(), err.str()};
}

}  // namespace

// With no options the port is 7867 and the bind address is loopback, with TLS and every flag off.
// The QUIC port falls back to the TCP port when none is given.
TEST(ParseArgs, Defaults) {
    auto p = parse({});
    ASSERT_TRUE(p.result);
    const cli::Args& a = *p.result;
    EXPECT_FALSE(a.subsystem);
    EXPECT_EQ(a.port, 7867);
    EXPECT_EQ(a.bind, "127.0.0.1");
    EXPECT_FALSE(a.tls_in_force());
    EXPECT_FALSE(a.auth || a.quic || a.list_sessions);
    EXPECT_EQ(a.effective_quic_port(), 7867);
    EXPECT_FALSE(a.completions);
    EXPECT_TRUE(a.close_session.empty());
    EXPECT_EQ(a.app_compositor, "auto");
    EXPECT_EQ(a.desktop_compositor, "auto");
}

TEST(ParseArgs, EveryOptionReachesItsField) {
    // Values are given both as a separate word (-p 9000) and in the "=" form (--bind=::1). The
    // order of --tls-key and --tls-cert does not matter.
    auto p = parse({"--subsystem", "-p", "9000", "--bind=::1", "--tls-key", "/k.pem", "--tls-cert", "/c.pem", "--auth",
                    "--quic", "--quic-port", "9100", "--completions", "fish", "--list-sessions", "--app-compositor", "cage",
                    "--desktop-compositor=sway"});
    ASSERT_TRUE(p.result) << p.err;
    const cli::Args& a = *p.result;
    EXPECT_TRUE(a.subsystem && a.auth && a.quic && a.list_sessions);
    EXPECT_EQ(a.port, 9000);
    EXPECT_EQ(a.bind, "::1");
    EXPECT_EQ(a.tls_cert, std::filesystem::path("/c.pem"));
    EXPECT_EQ(a.tls_key, std::filesystem::path("/k.pem"));
    EXPECT_EQ(a.effective_quic_port(), 9100);
    EXPECT_EQ(a.completions, cli::Shell::Fish);
    EXPECT_EQ(a.app_compositor, "cage");
    EXPECT_EQ(a.desktop_compositor, "sway");
    // Checks the short -b form with a separate value, next to a long option in "=" form.
    EXPECT_EQ(parse({"-b", "0.0.0.0", "--port=1"}).result->bind, "0.0.0.0");
}

TEST(ParseArgs, PortsAreDecimal) {
    // Leading zeros do not make a number octal, and hexadecimal is not a port.
    EXPECT_EQ(parse({"-p", "010"}).result->port, 10);
    EXPECT_EQ(parse({"--port", "08080"}).result->port, 8080);
    EXPECT_EQ(parse({"--quic-port", "0009"}).result->quic_port, 9);
    // A single leading plus is accepted.
    EXPECT_EQ(parse({"-p", "+5"}).result->port, 5);
    // Each word is rejected for both port options: a hex prefix, a space before or after, a signed
    // zero, a bare sign and an empty word.
    for (const char* bad : {"0x10", " 5", "5 ", "-0", "+", ""}) {
        EXPECT_FALSE(parse({"-p", bad}).result) << bad;
        EXPECT_FALSE(parse({"--quic-port", bad}).result) << bad;
    }
}

TEST(ParseArgs, TlsIsImpliedByEitherPath) {
    // The bare flag or either TLS file on its own puts TLS in force.
    EXPECT_TRUE(parse({"--tls"}).result->tls_in_force());
    EXPECT_TRUE(parse({"--tls-key", "k"}).result->tls_in_force());
    EXPECT_TRUE(parse({"--tls-cert", "c"}).result->tls_in_force());
    // Without --quic-port the QUIC port follows -p, here 5.
    EXPECT_EQ(parse({"-p", "5"}).result->effective_quic_port(), 5);
}

TEST(ParseArgs, CloseSessionIsRepeatableAndSplitAtCommas) {
    // Values from every occurrence are appended in order: "one,two" and then "three" give three
    // names.
    EXPECT_EQ(parse({"--close-session", "one,two", "--close-session", "three"}).result->close_session,
              (std::vector<std::string>{"one", "two", "three"}));
    // Empty pieces are kept so that they are reported rather than silently dropped.
    EXPECT_EQ(parse({"--close-session", "a,,b"}).result->close_session, (std::vector<std::string>{"a", "", "b"}));
    // An empty value gives a list with one empty name, not an empty list.
    EXPECT_EQ(parse({"--close-session", ""}).result->close_session, (std::vector<std::string>{""}));
}

TEST(ParseArgs, HelpAndVersionGoToStandardOutput) {
    // Both spellings print only the name and version line to standard output, with nothing on
    // standard error.
    for (const char* flag : {"-V", "--version"}) {
        auto p = parse({flag});
        ASSERT_FALSE(p.result);
        EXPECT_EQ(p.result.error().status, 0);
        EXPECT_EQ(p.out, "zephrane-server 0.6.1\n");
        EXPECT_EQ(p.err, "");
    }
    for (const char* flag : {"-h", "--help"}) {
        // Help comes after a valid --port 1, which shows that options earlier in the line do not
        // stop help from being printed.
        auto p = parse({"--port", "1", flag});
        ASSERT_FALSE(p.result);
        EXPECT_EQ(p.result.error().status, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_NE(p.out.find("Zephrane remote desktop server"), std::string::npos);
        // The help text must show every entry in the option table, both its "--" long name and its
        // help sentence.
        for (const auto& spec : cli::option_table()) {
            EXPECT_NE(p.out.find(std::string(spec.help)), std::string::npos) << spec.long_name;
            EXPECT_NE(p.out.find("--" + std::string(spec.long_name)), std::string::npos);
        }
    }
}

TEST(ParseArgs, ErrorsExitWithStatusTwoAndUsage) {
    // Covers different kinds of rejection: an unknown option, ports outside 0..65535, non-numeric
    // ports, a shell or compositor name the option does not accept, a missing value, and extra
    // positional words.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},           {"-p", "65536"},          {"-p", "-1"},       {"--port", "x"},
        {"--quic-port", "1e3"}, {"--completions", "tcsh"}, {"--completions"}, {"--close-session", "a", "b"},
        {"stray"},             {"-x"},                   {"--app-compositor", "labwc"}, {"--desktop-compositor", "cage"},
        {"--app-compositor"},
    };
    for (const auto& words : bad) {
        auto p = parse(words);
        ASSERT_FALSE(p.result) << words[0];
        EXPECT_EQ(p.result.error().status, 2) << words[0];
        EXPECT_EQ(p.out, "");
        // rfind with a start of 0 checks that the message begins with "error: " rather than merely
        // containing it.
        EXPECT_EQ(p.err.rfind("error: ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find("Usage: zephrane-server [OPTIONS]"), std::string::npos);
    }
    // The ends of the range, 65535 and 0, are both accepted.
    EXPECT_TRUE(parse({"-p", "65535"}).result);
    EXPECT_TRUE(parse({"-p", "0"}).result);
}
