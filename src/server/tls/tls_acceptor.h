#pragma once
// The TLS server configuration shared read-only by every TCP connection: TLS 1.2 and 1.3,
// one certificate chain for every client, no client certificates, no ALPN.
#include "common/error.h"

#include <asio/ssl/context.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace zephrane::server {

std::expected<std::shared_ptr<asio::ssl::context>, zephrane::Error> build_tls_acceptor(
    std::optional<std::filesystem::path> cert, std::optional<std::filesystem::path> key);

}  // namespace zephrane::server
