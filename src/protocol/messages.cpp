/*
 * Supplies the catalog's name tables and ties each Message alternative to its identifier byte.
 * Name lookups are switches whose fallback text covers values outside the listed ones. message_id
 * maps the variant index through a table. encode and decode hand the CBOR work to the body module.
 */
#include "protocol/messages.h"

#include <array>
#include <utility>

#include "common/debug_text.h"
#include "protocol/body.h"

namespace zephrane::protocol {

namespace {

// Identifiers in the order of the Message alternatives.
constexpr std::array<MessageId, std::variant_size_v<MessageVariant>> IDS = {
    MessageId::Hello,          MessageId::HelloAck,          MessageId::AuthRequest,
    MessageId::AuthResponse,   MessageId::AuthResult,        MessageId::SessionCreate,
    MessageId::SessionReady,   MessageId::SessionResize,     MessageId::SessionEnd,
    MessageId::Ping,           MessageId::Pong,              MessageId::SessionList,
    MessageId::SessionListResult, MessageId::SessionAttach,  MessageId::SessionClose,
    MessageId::VideoFrame,     MessageId::StillFrame,        MessageId::AudioChunk,
    MessageId::CursorUpdate,   MessageId::ClipboardData,     MessageId::FileTransferData,
    MessageId::KeyEvent,       MessageId::MouseMove,         MessageId::MouseButton,
    MessageId::MouseScroll,    MessageId::ClipboardSend,     MessageId::QualityHint,
    MessageId::CursorMode,     MessageId::TextInput,         MessageId::FileTransferSend,
};

}  // namespace

// These are human-readable spellings, as the fmt formatter prints them. The enum's uint8_t storage
// can hold bytes that match no case, and those land on "unknown".
std::string_view VideoCodec::display() const {
    switch (value_) {
        case Av1: return "AV1";
        case Vp9: return "VP9";
        case Vp8: return "VP8";
        case H265: return "H.265";
        case H264: return "H.264";
    }
    return "unknown";
}

std::string_view VideoCodec::variant_name() const {
    switch (value_) {
        case Av1: return "Av1";
        case Vp9: return "Vp9";
        case Vp8: return "Vp8";
        case H265: return "H265";
        case H264: return "H264";
    }
    return "unknown";
}

// Two-way choice: any value other than Keyframe, including an out-of-range byte, is named Inter.
std::string_view to_string(FrameType value) {
    return value == FrameType::Keyframe ? "Keyframe" : "Inter";
}

std::string_view to_string(KeyState value) {
    switch (value) {
        case KeyState::Pressed: return "Pressed";
        case KeyState::Released: return "Released";
        case KeyState::Repeat: return "Repeat";
    }
    return "unknown";
}

// Likewise, anything other than Pressed reads as Released.
std::string_view to_string(ButtonState value) {
    return value == ButtonState::Pressed ? "Pressed" : "Released";
}

// Any mode that is not App prints as Desktop. With no arguments the loop never runs and the list
// closes at once, giving App { command: <quoted command>, args: [] }.
std::string debug_string(const SessionMode& mode) {
    const auto* app = mode.as_app();
    if (app == nullptr) {
        return "Desktop";
    }
    std::string out = "App { command: ";
    out += debug_quoted(app->command);
    out += ", args: [";
    for (std::size_t i = 0; i < app->args.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += debug_quoted(app->args[i]);
    }
    out += "] }";
    return out;
}

// A byte cast into MessageId that matches no case reaches the fallback.
std::string_view to_string(MessageId id) {
    switch (id) {
        case MessageId::Hello: return "Hello";
        case MessageId::HelloAck: return "HelloAck";
        case MessageId::AuthRequest: return "AuthRequest";
        case MessageId::AuthResponse: return "AuthResponse";
        case MessageId::AuthResult: return "AuthResult";
        case MessageId::SessionCreate: return "SessionCreate";
        case MessageId::SessionReady: return "SessionReady";
        case MessageId::SessionResize: return "SessionResize";
        case MessageId::SessionEnd: return "SessionEnd";
        case MessageId::Ping: return "Ping";
        case MessageId::Pong: return "Pong";
        case MessageId::SessionList: return "SessionList";
        case MessageId::SessionListResult: return "SessionListResult";
        case MessageId::SessionAttach: return "SessionAttach";
        case MessageId::SessionClose: return "SessionClose";
        case MessageId::VideoFrame: return "VideoFrame";
        case MessageId::StillFrame: return "StillFrame";
        case MessageId::AudioChunk: return "AudioChunk";
        case MessageId::CursorUpdate: return "CursorUpdate";
        case MessageId::ClipboardData: return "ClipboardData";
        case MessageId::FileTransferData: return "FileTransferData";
        case MessageId::KeyEvent: return "KeyEvent";
        case MessageId::MouseMove: return "MouseMove";
        case MessageId::MouseButton: return "MouseButton";
        case MessageId::MouseScroll: return "MouseScroll";
        case MessageId::ClipboardSend: return "ClipboardSend";
        case MessageId::QualityHint: return "QualityHint";
        case MessageId::CursorMode: return "CursorMode";
        case MessageId::TextInput: return "TextInput";
        case MessageId::FileTransferSend: return "FileTransferSend";
    }
    return "Unknown";
}

// IDS lists identifiers in the same order as MessageVariant's alternatives, so the variant index
// selects the byte: Ping is alternative 9 and IDS[9] is MessageId::Ping, 0x0A. Reordering one list
// without the other would attach wrong identifiers to frames.
MessageId Message::message_id() const {
    return IDS[index()];
}

// The size is computed first, so the vector is allocated once at its final length and body::write
// fills it in place. A sizing error is passed on before anything is allocated.
std::expected<Bytes, EncodeError> Message::encode() const {
    auto size = body::encoded_size(*this);
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    Bytes out(*size);
    body::write(*this, out.data());
    return out;
}

// body::read does all parsing, including choosing the alternative; only the payload is passed, so
// no identifier byte takes part.
std::expected<Message, DecodeError> Message::decode(std::span<const std::uint8_t> payload) {
    return body::read(payload);
}

}  // namespace zephrane::protocol
