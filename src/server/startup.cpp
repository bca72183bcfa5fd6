#include "server/startup.h"

#include "common/error.h"
#include "common/log.h"
#include "compositor/backend/compositor_choice.h"
#include "server/cli/completions.h"
#include "server/registry/session_commands.h"
#include "server/session/session_sound.h"
#include "server/tls/tls_acceptor.h"
#include "server/transport/quic_listener.h"
#include "server/transport/subsystem.h"
#include "server/transport/tcp_listener.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace zephrane::server {
namespace {

using Outcome = std::expected<void, Error>;

auto log() { return logger("zephrane_server::main"); }

void warn_about_insecure_network(const cli::Args& args) {
    if (!args.tls_in_force() && args.auth) {
        log()->warn("WARNING: --auth without --tls sends credentials in PLAINTEXT!");
        log()->warn("Anyone on the network can intercept passwords.");
        log()->warn("Add --tls or use SSH subsystem mode for secure authentication.");
    }
    // A plain text comparison: names such as "localhost" are not resolved.
    const bool local = args.bind == "127.0.0.1" || args.bind == "::1";
    if (!args.tls_in_force() && !local) {
        log()->warn("Listening without TLS on non-localhost ({}) \u2014 traffic is unencrypted", args.bind);
    }
    // App sessions run any program by design: without a login, that is anyone's to ask for.
    if (!args.auth && !local) {
        log()->warn(
            "Listening without --auth on non-localhost ({}) \u2014 anyone who can reach this port can run "
            "programs as this server's user",
            args.bind);
    }
}

// Compositors refuse to start as root. A root network server can still host the sessions
// of users it authenticated (their compositors run as them); any other root server cannot.
void warn_about_root(const cli::Args& args) {
    if (::geteuid() != 0) {
        return;
    }
    if (args.subsystem) {
        log()->warn(
            "Running as root: compositors refuse to run as root, so sessions cannot start. "
            "Connect over SSH as a regular user");
    } else if (!args.auth) {
        log()->warn(
            "Running as root without --auth: compositors refuse to run as root, so sessions cannot start. "
            "Use --auth (sessions then run as the authenticated user) or run the server as a regular user");
    }
}

// Decided once: what application and desktop sessions run on, logged with the reason.
compositor::CompositorPrograms decide_compositors(const cli::Args& args) {
    const auto installed = compositor::probe_installed_compositors();
    const auto app = compositor::choose_app_compositor(compositor::program_from_name(args.app_compositor), installed);
    const auto desktop =
        compositor::choose_desktop_compositor(compositor::program_from_name(args.desktop_compositor), installed);
    log()->info("App sessions run on {}: {}", compositor::program_name(app.program), app.reason);
    log()->info("Desktop sessions run on {}: {}", compositor::program_name(desktop.program), desktop.reason);
    return {app.program, desktop.program};
}

// Both listeners in one joint wait that ends at the first error; the listener that is still
// running is then dropped, which closes its socket. (Neither returns otherwise while the
// program runs.)
asio::awaitable<Outcome> run_tcp_and_quic_listeners(cli::Args args, std::shared_ptr<asio::ssl::context> acceptor,
                                                    ConnectionPolicy policy) {
    using namespace asio::experimental::awaitable_operators;
    auto tcp = run_tcp_listener(args.bind, args.port, std::move(acceptor), policy);
    auto quic = run_quic_listener(args.bind, args.effective_quic_port(), args.tls_cert, args.tls_key, policy);
    auto first = co_await (std::move(tcp) || std::move(quic));
    co_return std::visit([](Outcome& outcome) { return std::move(outcome); }, first);
}

asio::awaitable<Outcome> serve_network(cli::Args args) {
    const ConnectionPolicy policy{args.auth, decide_compositors(args)};
    warn_about_insecure_network(args);
    warn_about_root(args);

    std::shared_ptr<asio::ssl::context> acceptor;
    if (args.tls_in_force()) {
        auto built = build_tls_acceptor(args.tls_cert, args.tls_key);
        if (!built) {
            co_return std::unexpected(built.error());
        }
        acceptor = std::move(*built);
    }

    log()->info("Starting TCP listener on {}:{} (TLS: {}, Auth: {}, QUIC: {})", args.bind, args.port,
                acceptor ? "enabled" : "disabled", args.auth ? "PAM" : "none", args.quic ? "enabled" : "disabled");
    // Each awaited coroutine is made in a statement of its own: g++ 12 destroys the argument
    // copies of a call written inside a co_await expression twice.
    if (args.quic) {
        auto both = run_tcp_and_quic_listeners(args, std::move(acceptor), policy);
        co_return co_await std::move(both);
    }
    auto listener = run_tcp_listener(args.bind, args.port, std::move(acceptor), policy);
    co_return co_await std::move(listener);
}

asio::awaitable<Outcome> serve(cli::Args args) {
    if (args.subsystem) {
        log()->info("Starting in SSH subsystem mode");
        // The SSH server has authenticated the user; sessions run as whoever it started us as.
        warn_about_root(args);
        auto connection = run_subsystem(decide_compositors(args));
        co_return co_await std::move(connection);
    }
    auto network = serve_network(std::move(args));
    co_return co_await std::move(network);
}

[[noreturn]] void runtime_failure(const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
}

// Ends the process at once with `status`, as a termination signal would: sessions and their
// worker threads are not wound down (their compositors outlive the server anyway).
[[noreturn]] void exit_now(int status) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

// A closed session's sink goes with it.
void release_sound_of(const registry::SessionRecord& record) {
    release_session_sound(record.owner, record.runtime_dir, record.session_id);
}

std::optional<int> run_one_shot(const cli::Args& args) {
    if (args.completions) {
        std::cout << cli::completion_script(*args.completions) << std::flush;
        return 0;
    }
    if (args.list_sessions) {
        registry::list_sessions(std::cout);
        std::cout.flush();
        return 0;
    }
    if (!args.close_session.empty()) {
        int status = registry::close_sessions(args.close_session, std::cout, std::cerr, release_sound_of);
        std::cout.flush();
        return status;
    }
    return std::nullopt;
}

int run_server(const cli::Args& args) {
    init_logging();

    std::promise<Outcome> finished;
    auto outcome = finished.get_future();
    std::optional<asio::io_context> io;
    std::vector<std::thread> workers;
    try {
        io.emplace();
        asio::co_spawn(*io, serve(args), [&](std::exception_ptr failure, Outcome result) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    result = std::unexpected(Error(e.what()));
                } catch (...) {
                    result = std::unexpected(Error("unknown failure"));
                }
            }
            finished.set_value(std::move(result));
            io->stop();
        });
        unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < threads; ++i) {
            workers.emplace_back([&] { io->run(); });
        }
    } catch (const std::exception& e) {
        runtime_failure(e);
    }
    io->run();

    Outcome result = outcome.get();
    if (!result) {
        std::cerr << result.error().report() << std::flush;
        exit_now(1);
    }
    exit_now(0);
}

}  // namespace zephrane::server
