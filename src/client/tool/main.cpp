// zephrane-client: talks to a Zephrane server from the command line.
#include "client/client.h"
#include "client/tool/man_page.h"
#include "client/tool/output.h"
#include "client/tool/session_commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace zephrane;
using namespace zephrane::client;

constexpr const char* VERSION = "0.6.1";

// CLI11 fills these in as it parses argv; the defaults are what capture_default_str shows in
// --help.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 7867;
    bool tls = false;
    bool quic = false;
    std::string trust_cert;
    bool insecure = false;
    std::string via;
    std::string user;
    // The name of the environment variable to read, not the password itself.
    std::string password_env = "ZEPHRANE_PASSWORD";
    bool password_stdin = false;
    std::string client_name = DEFAULT_CLIENT_NAME;
    bool json = false;
    // Positional ids of the close command; main works through them only after the connection is
    // open.
    std::vector<std::string> close_ids;
};

// --via takes precedence over every network option. QUIC always gets the TLS settings, while TCP
// gets them only when --tls, --insecure or --trust-cert asks for them.
Target target_of(const Options& o) {
    if (!o.via.empty()) {
        return CommandTarget{o.via};
    }
    TlsOptions tls;
    tls.accept_any = o.insecure;
    if (!o.trust_cert.empty()) {
        tls.trust_cert = o.trust_cert;
    }
    if (o.quic) {
        return QuicTarget{o.host, o.port, tls};
    }
    // tls stays nullopt here, which keeps a plain TCP connection.
    TcpTarget tcp{o.host, o.port, std::nullopt};
    if (o.tls || o.insecure || !o.trust_cert.empty()) {
        tcp.tls = tls;
    }
    return tcp;
}

// The password never comes from the command line, where other users could read it.
std::expected<std::string, Error> read_password(const Options& o) {
    if (o.password_stdin) {
        std::string line;
        // Only the first line is read; anything after it stays on standard input.
        if (!std::getline(std::cin, line)) {
            return std::unexpected(Error("no password on standard input"));
        }
        // A trailing carriage return from a CRLF line is dropped so it does not become part of the
        // password.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }
    // A variable that is set but empty yields an empty password rather than the error below.
    if (const char* value = std::getenv(o.password_env.c_str())) {
        return std::string(value);
    }
    return std::unexpected(
        Error("no password: set " + o.password_env + " or pass --password-stdin"));
}

// Exit status 1 marks a server or session failure; usage errors return 2 from main directly.
int fail(const Error& error) {
    std::cerr << "zephrane-client: " << error.report();
    return 1;
}

// Connects, greets and, when the server asks for it, authenticates.
std::expected<std::pair<Client, protocol::HelloAck>, Error> open_session(const Options& o) {
    // The steps run in order: connect, hello, then authentication only if the HelloAck asks for
    // it. Each failure wraps its cause in an Error with context.
    auto client = Client::connect(target_of(o));
    if (!client) {
        return std::unexpected(client.error());
    }
    auto ack = client->hello(o.client_name);
    if (!ack) {
        return std::unexpected(Error("handshake failed", ack.error()));
    }
    if (ack->auth_required) {
        // --user is checked before the password is read, so a missing user name does not consume
        // standard input.
        if (o.user.empty()) {
            return std::unexpected(Error("the server requires authentication: pass --user"));
        }
        auto password = read_password(o);
        if (!password) {
            return std::unexpected(password.error());
        }
        auto result = client->authenticate(o.user, *password);
        if (!result) {
            return std::unexpected(Error("authentication as " + o.user + " failed", result.error()));
        }
    }
    // The Client is moved into the pair, and the caller keeps it for the rest of main.
    return std::pair{std::move(*client), std::move(*ack)};
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Zephrane remote desktop client: greet a server, list, close, create and attach to sessions", "zephrane-client"};
    app.set_version_flag("-V,--version", VERSION);
    // One subcommand is required, and CLI11 raises a parse error when it is missing.
    app.require_subcommand(1);
    // fallthrough lets the top-level options also appear after the subcommand.
    app.fallthrough();
    // The actions after create and attach end up here; other commands take none.
    app.allow_extras();
    Options o;
    app.add_option("-H,--host", o.host, "Server host name or address")->capture_default_str();
    app.add_option("-p,--port", o.port, "Server TCP port")->capture_default_str();
    app.add_flag("--tls", o.tls, "Connect with TLS, verifying the server against the system's trusted CAs");
    app.add_flag("--quic", o.quic, "Connect over QUIC (UDP, TLS 1.3) to the server's QUIC port (--port); the server "
                                   "certificate is checked as with --tls (see --trust-cert, --insecure)");
    app.add_option("--trust-cert", o.trust_cert, "Trust this certificate PEM file (for example the server's "
                                                 "self-signed cert.pem); implies --tls")
        ->check(CLI::ExistingFile);
    app.add_flag("--insecure", o.insecure, "Accept any server certificate without checking it; implies --tls");
    app.add_option("--via", o.via, "Speak the protocol over the standard input and output of this shell command "
                                   "instead of TCP, e.g. 'ssh -s host zephrane' or 'zephrane-server --subsystem'");
    app.add_option("-u,--user", o.user, "User name for PAM authentication, when the server asks for it");
    app.add_option("--password-env", o.password_env, "Environment variable holding the password")
        ->capture_default_str();
    app.add_flag("--password-stdin", o.password_stdin, "Read the password from the first line of standard input");
    app.add_option("--name", o.client_name, "Client name sent in Hello")->capture_default_str();
    app.add_flag("--json", o.json, "Print machine-readable JSON instead of text");

    auto* hello = app.add_subcommand("hello", "Greet the server and show its answer");
    auto* list = app.add_subcommand("list", "List the sessions you may see");
    auto* close = app.add_subcommand("close", "Close (terminate) sessions by id");
    close->add_option("ID", o.close_ids, "Session ids")->required();
    SessionCommands session_commands(app);  // create, attach and their actions

    // The build writes zephrane-client(1) from this same description.
    if (argc == 2 && std::string_view(argv[1]) == "--man-page") {
        std::cout << client_man_page(app, VERSION);
        return std::cout ? 0 : 1;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error, and returns 0 for --help and
        // --version; any other parse error becomes status 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::vector<Action> actions;
    // Leftover words form the action chain only for create and attach. For hello, list and close,
    // any leftover word is a usage error, reported before connecting.
    if (session_commands.parsed()) {
        auto parsed = session_commands.actions();
        if (!parsed) {
            std::cerr << parsed.error() << "\nRun with --help for more information.\n";
            return 2;
        }
        actions = std::move(*parsed);
    } else if (!app.remaining().empty()) {
        std::cerr << "The following arguments were not expected:";
        for (const auto& word : app.remaining()) {
            std::cerr << " " << word;
        }
        std::cerr << "\nRun with --help for more information.\n";
        return 2;
    }

    auto opened = open_session(o);
    if (!opened) {
        return fail(opened.error());
    }
    auto& [client, ack] = *opened;
    // The user name is shown as authenticated only when the server actually required
    // authentication.
    std::optional<std::string> user = ack.auth_required ? std::optional(o.user) : std::nullopt;

    // create and attach hand the whole exit status over to SessionCommands::run.
    if (session_commands.parsed()) {
        return session_commands.run(client, actions, o.json);
    }
    if (hello->parsed()) {
        std::cout << (o.json ? hello_json(ack, user) : hello_text(ack, user));
        return 0;
    }
    if (list->parsed()) {
        auto sessions = client.list_sessions();
        if (!sessions) {
            return fail(sessions.error());
        }
        std::cout << (o.json ? sessions_json(*sessions) : sessions_text(*sessions));
        return 0;
    }
    // Reaching here means close was parsed, since one subcommand is required and the others
    // returned above.
    std::vector<CloseOutcome> outcomes;
    for (const auto& id : o.close_ids) {
        auto reason = client.close_session(id);
        // A request that errors stops the loop, and the outcomes gathered so far are printed
        // before the error, so earlier closes are still reported.
        if (!reason) {
            std::cout << (o.json ? close_json(outcomes) : close_text(outcomes));
            return fail(reason.error());
        }
        outcomes.push_back({id, *reason});
    }
    std::cout << (o.json ? close_json(outcomes) : close_text(outcomes));
    // A close that the server answered but refused still exits 1, as the man page's EXIT STATUS
    // section lists.
    bool all_closed = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& c) { return c.closed(); });
    return all_closed ? 0 : 1;
}
