#pragma once
// The message catalog: every message a client and the server exchange, as plain values.
// A `Message` is a std::variant of one record type per message kind, in identifier order;
// the wire form of each message (a one-entry CBOR map {variant name: field map}) is produced
// and read by Message::encode / Message::decode (codec in body.cpp).
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/errors.h"

namespace zephrane::protocol {

// The protocol version this implementation speaks.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Small enumerations. On the wire each is its variant name as a text string.

// Video codecs, most preferred first. A class around a plain enum so that both
// `VideoCodec::Av1` and `VideoCodec::all_preferred()` read naturally; it converts to the enum,
// so it works in switch statements and compares with ==.
class VideoCodec {
public:
    enum Value : std::uint8_t { Av1, Vp9, Vp8, H265, H264 };

    constexpr VideoCodec() = default;
    constexpr VideoCodec(Value value) : value_(value) {}  // NOLINT: implicit by design
    constexpr operator Value() const { return value_; }

    // All five codecs in preference order (Av1, Vp9, Vp8, H265, H264).
    static std::vector<VideoCodec> all_preferred() { return {Av1, Vp9, Vp8, H265, H264}; }

    // "AV1", "VP9", "VP8", "H.265", "H.264".
    std::string_view display() const;
    // "Av1", "Vp9", "Vp8", "H265", "H264" (the wire spelling).
    std::string_view variant_name() const;

private:
    Value value_ = Av1;
};

enum class FrameType : std::uint8_t { Keyframe, Inter };
enum class KeyState : std::uint8_t { Pressed, Released, Repeat };
enum class ButtonState : std::uint8_t { Pressed, Released };

// Variant names ("Keyframe", "Pressed", ...), as written on the wire.
std::string_view to_string(FrameType value);
std::string_view to_string(KeyState value);
std::string_view to_string(ButtonState value);

// ---------------------------------------------------------------------------------------------
// Nested records.

// How a session runs: a whole desktop, or one application.
struct SessionMode {
    struct Desktop {
        bool operator==(const Desktop&) const = default;
    };
    struct App {
        std::string command{};
        std::vector<std::string> args{};
        bool operator==(const App&) const = default;
    };

    std::variant<Desktop, App> value{};

    static SessionMode desktop() { return {Desktop{}}; }
    static SessionMode app(std::string command, std::vector<std::string> args) {
        return {App{std::move(command), std::move(args)}};
    }
    bool is_desktop() const { return std::holds_alternative<Desktop>(value); }
    // The App form, or null for Desktop.
    const App* as_app() const { return std::get_if<App>(&value); }

    bool operator==(const SessionMode&) const = default;
};

// `Desktop`, or `App { command: "foot", args: ["-e", "htop"] }`.
std::string debug_string(const SessionMode& mode);

// One entry of SessionListResult.
struct SessionInfo {
    std::string session_id{};
    std::string mode{};  // "desktop" or "app: <command>"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t age_secs = 0;
    bool attached = false;
    bool operator==(const SessionInfo&) const = default;
};

// One file of a file transfer.
struct FileEntry {
    std::string name{};
    Bytes data{};
    bool operator==(const FileEntry&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Records shared by two message kinds. Each kind gets its own type derived from the shared
// record so that the message variant can tell them apart.

struct ClipboardPayload {
    std::string mime_type{};
    Bytes data{};
    bool operator==(const ClipboardPayload&) const = default;
};

struct FileTransferPayload {
    std::vector<FileEntry> files{};
    bool operator==(const FileTransferPayload&) const = default;
};

struct QualityHintMsg {
    std::uint8_t max_fps = 0;
    std::uint32_t max_bitrate_kbps = 0;
    bool prefer_lossless = false;
    bool operator==(const QualityHintMsg&) const = default;
};

struct CursorModeMsg {
    bool include_cursor_in_frame = false;
    bool operator==(const CursorModeMsg&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Message records, in identifier order. Fields are listed in their wire order.

// 0x01, client.
struct Hello {
    std::uint32_t protocol_version = 0;
    std::string client_name{};
    bool operator==(const Hello&) const = default;
};

// 0x02, server.
struct HelloAck {
    std::uint32_t protocol_version = 0;
    std::string server_name{};
    std::string session_id{};
    bool auth_required = false;  // default false
    bool operator==(const HelloAck&) const = default;
};

// 0x03, server.
struct AuthRequest {
    std::vector<std::string> methods{};
    bool operator==(const AuthRequest&) const = default;
};

// 0x04, client.
struct AuthResponse {
    std::string username{};
    std::string credential{};
    bool operator==(const AuthResponse&) const = default;
};

// 0x05, server.
struct AuthResult {
    bool success = false;
    std::string message{};
    bool operator==(const AuthResult&) const = default;
};

// 0x06, client.
struct SessionCreate {
    SessionMode mode{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool audio = false;
    std::uint8_t quality = 75;  // default 75
    std::optional<std::string> desktop_shell{};
    std::optional<std::string> encoder_preset{};
    std::optional<std::uint8_t> encoder_crf{};
    std::optional<std::string> encoder_extra_params{};
    std::vector<VideoCodec> supported_codecs = VideoCodec::all_preferred();  // default
    bool operator==(const SessionCreate&) const = default;
};

// 0x07, server.
struct SessionReady {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::string> xkb_keymap{};
    std::optional<VideoCodec> codec{};
    std::string session_id{};  // default empty
    bool operator==(const SessionReady&) const = default;
};

// 0x08, client.
struct SessionResize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SessionResize&) const = default;
};

// 0x09, both directions.
struct SessionEnd {
    std::string reason{};
    bool operator==(const SessionEnd&) const = default;
};

// 0x0A, client.
struct Ping {
    std::uint64_t timestamp_us = 0;
    bool operator==(const Ping&) const = default;
};

// 0x0B, server.
struct Pong {
    std::uint64_t timestamp_us = 0;
    bool operator==(const Pong&) const = default;
};

// 0x0C, client. No fields.
struct SessionList {
    bool operator==(const SessionList&) const = default;
};

// 0x0D, server.
struct SessionListResult {
    std::vector<SessionInfo> sessions{};
    bool operator==(const SessionListResult&) const = default;
};

// 0x0E, client.
struct SessionAttach {
    std::string session_id{};
    bool audio = false;
    std::uint8_t quality = 75;  // default 75
    std::optional<std::string> encoder_preset{};
    std::optional<std::uint8_t> encoder_crf{};
    std::optional<std::string> encoder_extra_params{};
    std::vector<VideoCodec> supported_codecs = VideoCodec::all_preferred();  // default
    bool operator==(const SessionAttach&) const = default;
};

// 0x0F, client.
struct SessionClose {
    std::string session_id{};
    bool operator==(const SessionClose&) const = default;
};

// 0x20, server.
struct VideoFrame {
    std::uint64_t timestamp_us = 0;
    FrameType frame_type = FrameType::Keyframe;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::optional<VideoCodec> codec{};
    Bytes data{};
    bool operator==(const VideoFrame&) const = default;
};

// 0x21, server (never sent).
struct StillFrame {
    std::uint64_t timestamp_us = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool lossless = false;
    Bytes data{};
    bool operator==(const StillFrame&) const = default;
};

// 0x22, server.
struct AudioChunk {
    std::uint64_t timestamp_us = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    Bytes data{};
    bool operator==(const AudioChunk&) const = default;
};

// 0x23, server.
struct CursorUpdate {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool visible = false;
    Bytes image_rgba{};  // 4 bytes per pixel: R, G, B, A
    bool operator==(const CursorUpdate&) const = default;
};

// 0x24, server.
struct ClipboardData : ClipboardPayload {
    bool operator==(const ClipboardData&) const = default;
};

// 0x25, server.
struct FileTransferData : FileTransferPayload {
    bool operator==(const FileTransferData&) const = default;
};

// 0x40, client.
struct KeyEvent {
    std::uint32_t scancode = 0;
    std::uint32_t keysym = 0;
    KeyState state = KeyState::Pressed;
    std::uint32_t modifiers = 0;
    bool operator==(const KeyEvent&) const = default;
};

// 0x41, client.
struct MouseMove {
    double x = 0;
    double y = 0;
    bool absolute = false;
    bool operator==(const MouseMove&) const = default;
};

// 0x42, client.
struct MouseButton {
    std::uint32_t button = 0;
    ButtonState state = ButtonState::Pressed;
    bool operator==(const MouseButton&) const = default;
};

// 0x43, client.
struct MouseScroll {
    double dx = 0;
    double dy = 0;
    bool operator==(const MouseScroll&) const = default;
};

// 0x44, client.
struct ClipboardSend : ClipboardPayload {
    bool operator==(const ClipboardSend&) const = default;
};

// 0x45, client (accepted and ignored by the server).
struct QualityHint : QualityHintMsg {
    bool operator==(const QualityHint&) const = default;
};

// 0x46, client.
struct CursorMode : CursorModeMsg {
    bool operator==(const CursorMode&) const = default;
};

// 0x47, client.
struct TextInput {
    std::string text{};
    bool operator==(const TextInput&) const = default;
};

// 0x48, client.
struct FileTransferSend : FileTransferPayload {
    bool operator==(const FileTransferSend&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Identifiers.

enum class MessageId : std::uint8_t {
    Hello = 0x01,
    HelloAck = 0x02,
    AuthRequest = 0x03,
    AuthResponse = 0x04,
    AuthResult = 0x05,
    SessionCreate = 0x06,
    SessionReady = 0x07,
    SessionResize = 0x08,
    SessionEnd = 0x09,
    Ping = 0x0A,
    Pong = 0x0B,
    SessionList = 0x0C,
    SessionListResult = 0x0D,
    SessionAttach = 0x0E,
    SessionClose = 0x0F,
    VideoFrame = 0x20,
    StillFrame = 0x21,
    AudioChunk = 0x22,
    CursorUpdate = 0x23,
    ClipboardData = 0x24,
    FileTransferData = 0x25,
    KeyEvent = 0x40,
    MouseMove = 0x41,
    MouseButton = 0x42,
    MouseScroll = 0x43,
    ClipboardSend = 0x44,
    QualityHint = 0x45,
    CursorMode = 0x46,
    TextInput = 0x47,
    FileTransferSend = 0x48,
};

// The debug text of an identifier: the variant's name ("AuthResponse"). An identifier byte
// outside the catalog gives "Unknown".
std::string_view to_string(MessageId id);

// ---------------------------------------------------------------------------------------------
// The message.

using MessageVariant =
    std::variant<Hello, HelloAck, AuthRequest, AuthResponse, AuthResult, SessionCreate,
                 SessionReady, SessionResize, SessionEnd, Ping, Pong, SessionList,
                 SessionListResult, SessionAttach, SessionClose, VideoFrame, StillFrame,
                 AudioChunk, CursorUpdate, ClipboardData, FileTransferData, KeyEvent, MouseMove,
                 MouseButton, MouseScroll, ClipboardSend, QualityHint, CursorMode, TextInput,
                 FileTransferSend>;

// One protocol message. It is a std::variant, so std::visit, std::get_if and
// std::holds_alternative work on it directly:
//     Message m = Ping{.timestamp_us = 5};
//     if (const auto* ping = std::get_if<Ping>(&m)) ...
class Message : public MessageVariant {
public:
    using MessageVariant::MessageVariant;
    using MessageVariant::operator=;

    // The identifier byte of this message's kind.
    MessageId message_id() const;
    // The variant's name, e.g. "HelloAck" (same as to_string(message_id())).
    std::string_view variant_name() const { return to_string(message_id()); }

    // The CBOR body of this message.
    std::expected<Bytes, EncodeError> encode() const;
    // Reads one message from a CBOR body; bytes after the message's item are ignored.
    static std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> payload);

    friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace zephrane::protocol

// fmt support, so loggers can print codecs, identifiers and modes directly.
template <>
struct fmt::formatter<zephrane::protocol::VideoCodec> : fmt::formatter<std::string_view> {
    auto format(zephrane::protocol::VideoCodec codec, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(codec.display(), ctx);
    }
};

template <>
struct fmt::formatter<zephrane::protocol::MessageId> : fmt::formatter<std::string_view> {
    auto format(zephrane::protocol::MessageId id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(zephrane::protocol::to_string(id), ctx);
    }
};
