#pragma once
// The handle on a QUIC connection that the handshake passes through to the session runtime
// (for the split video stream and audio datagrams). Defined by the QUIC glue; null for TCP,
// TLS and SSH-subsystem connections.
#include <memory>

namespace zephrane::quic {

class QuicConnection;
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;

}  // namespace zephrane::quic
