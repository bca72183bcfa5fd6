// The CBOR form of messages: {variant name: field map}, field maps keyed by field name in
// catalog order, absent optionals as null, unit enumerations as their variant name.
#include "protocol/body.h"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/utf8.h"
#include "protocol/cbor_reader.h"
#include "protocol/cbor_writer.h"

namespace zephrane::protocol::body {

namespace {

using cbor::Count;
using cbor::Head;
using cbor::Major;
using cbor::Reader;

// ---------------------------------------------------------------------------------------------
// Field tables: each record lists its fields in wire order with their presence rule.
// Optional fields are the std::optional members; "Defaulted" fields keep the value the
// record's member initializer gives them when the key is missing.
// (Message kinds that share a record, such as ClipboardData and ClipboardSend, share its
// table through the Of<> constraint.)

enum class Presence { Required, Optional, Defaulted };
// Short aliases keep the tables below readable as columns. Only REQUIRED has an effect when
// decoding: once a map has been read, a REQUIRED field whose key never appeared fails the decode.
// OPTIONAL and DEFAULTED fields whose keys are missing keep whatever value the record already
// held. The encoder ignores presence and always writes every field.
constexpr auto REQUIRED = Presence::Required;
constexpr auto OPTIONAL = Presence::Optional;
constexpr auto DEFAULTED = Presence::Defaulted;

// `R` is the record T or a message kind built on it (ClipboardData on ClipboardPayload),
// const or not, so one table serves encoding and decoding.
template <typename R, typename T>
concept Of = std::derived_from<std::remove_const_t<R>, T>;

// Every table calls f once per field, in the listed order. The encoder writes keys in this order,
// and the decoder gives each field a bit by position (first field 1, second 2, third 4, and so
// on). A table therefore cannot have more fields than the 32 bits of the decoder's mask; the
// longest table here has ten.
void each_field(Of<SessionInfo> auto& r, auto&& f) {
    f("session_id", r.session_id, REQUIRED);
    f("mode", r.mode, REQUIRED);
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
    f("age_secs", r.age_secs, REQUIRED);
    f("attached", r.attached, REQUIRED);
}

void each_field(Of<FileEntry> auto& r, auto&& f) {
    f("name", r.name, REQUIRED);
    f("data", r.data, REQUIRED);
}

void each_field(Of<SessionMode::App> auto& r, auto&& f) {
    f("command", r.command, REQUIRED);
    f("args", r.args, REQUIRED);
}

// Any message kind derived from ClipboardPayload matches this overload through Of<>, so all of
// them share the same two keys on the wire.
void each_field(Of<ClipboardPayload> auto& r, auto&& f) {
    f("mime_type", r.mime_type, REQUIRED);
    f("data", r.data, REQUIRED);
}

void each_field(Of<FileTransferPayload> auto& r, auto&& f) {
    f("files", r.files, REQUIRED);
}

void each_field(Of<QualityHintMsg> auto& r, auto&& f) {
    f("max_fps", r.max_fps, REQUIRED);
    f("max_bitrate_kbps", r.max_bitrate_kbps, REQUIRED);
    f("prefer_lossless", r.prefer_lossless, REQUIRED);
}

void each_field(Of<CursorModeMsg> auto& r, auto&& f) {
    f("include_cursor_in_frame", r.include_cursor_in_frame, REQUIRED);
}

void each_field(Of<Hello> auto& r, auto&& f) {
    f("protocol_version", r.protocol_version, REQUIRED);
    f("client_name", r.client_name, REQUIRED);
}

void each_field(Of<HelloAck> auto& r, auto&& f) {
    f("protocol_version", r.protocol_version, REQUIRED);
    f("server_name", r.server_name, REQUIRED);
    f("session_id", r.session_id, REQUIRED);
    // If an older peer omits auth_required, the field keeps its member initializer's value instead
    // of failing the decode.
    f("auth_required", r.auth_required, DEFAULTED);
}

void each_field(Of<AuthRequest> auto& r, auto&& f) {
    f("methods", r.methods, REQUIRED);
}

void each_field(Of<AuthResponse> auto& r, auto&& f) {
    f("username", r.username, REQUIRED);
    f("credential", r.credential, REQUIRED);
}

void each_field(Of<AuthResult> auto& r, auto&& f) {
    f("success", r.success, REQUIRED);
    f("message", r.message, REQUIRED);
}

void each_field(Of<SessionCreate> auto& r, auto&& f) {
    f("mode", r.mode, REQUIRED);
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
    f("audio", r.audio, REQUIRED);
    // Even though quality and supported_codecs are DEFAULTED and four fields are OPTIONAL,
    // encoding still writes all ten keys. Absent optionals are written as null.
    f("quality", r.quality, DEFAULTED);
    f("desktop_shell", r.desktop_shell, OPTIONAL);
    f("encoder_preset", r.encoder_preset, OPTIONAL);
    f("encoder_crf", r.encoder_crf, OPTIONAL);
    f("encoder_extra_params", r.encoder_extra_params, OPTIONAL);
    f("supported_codecs", r.supported_codecs, DEFAULTED);
}

void each_field(Of<SessionReady> auto& r, auto&& f) {
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
    f("xkb_keymap", r.xkb_keymap, OPTIONAL);
    f("codec", r.codec, OPTIONAL);
    f("session_id", r.session_id, DEFAULTED);
}

void each_field(Of<SessionResize> auto& r, auto&& f) {
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
}

void each_field(Of<SessionEnd> auto& r, auto&& f) {
    f("reason", r.reason, REQUIRED);
}

void each_field(Of<Ping> auto& r, auto&& f) {
    f("timestamp_us", r.timestamp_us, REQUIRED);
}

void each_field(Of<Pong> auto& r, auto&& f) {
    f("timestamp_us", r.timestamp_us, REQUIRED);
}

// With no fields, SessionList encodes as {"SessionList": {}}. When decoding, any keys a peer sends
// for it are skipped as unknown.
void each_field(Of<SessionList> auto& r, auto&& f) {
    (void)r;
    (void)f;
}

void each_field(Of<SessionListResult> auto& r, auto&& f) {
    f("sessions", r.sessions, REQUIRED);
}

void each_field(Of<SessionAttach> auto& r, auto&& f) {
    f("session_id", r.session_id, REQUIRED);
    f("audio", r.audio, REQUIRED);
    f("quality", r.quality, DEFAULTED);
    f("encoder_preset", r.encoder_preset, OPTIONAL);
    f("encoder_crf", r.encoder_crf, OPTIONAL);
    f("encoder_extra_params", r.encoder_extra_params, OPTIONAL);
    f("supported_codecs", r.supported_codecs, DEFAULTED);
}

void each_field(Of<SessionClose> auto& r, auto&& f) {
    f("session_id", r.session_id, REQUIRED);
}

void each_field(Of<VideoFrame> auto& r, auto&& f) {
    f("timestamp_us", r.timestamp_us, REQUIRED);
    f("frame_type", r.frame_type, REQUIRED);
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
    f("codec", r.codec, OPTIONAL);
    f("data", r.data, REQUIRED);
}

void each_field(Of<StillFrame> auto& r, auto&& f) {
    f("timestamp_us", r.timestamp_us, REQUIRED);
    f("x", r.x, REQUIRED);
    f("y", r.y, REQUIRED);
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
    f("lossless", r.lossless, REQUIRED);
    f("data", r.data, REQUIRED);
}

void each_field(Of<AudioChunk> auto& r, auto&& f) {
    f("timestamp_us", r.timestamp_us, REQUIRED);
    f("sample_rate", r.sample_rate, REQUIRED);
    f("channels", r.channels, REQUIRED);
    f("data", r.data, REQUIRED);
}

void each_field(Of<CursorUpdate> auto& r, auto&& f) {
    f("x", r.x, REQUIRED);
    f("y", r.y, REQUIRED);
    f("hotspot_x", r.hotspot_x, REQUIRED);
    f("hotspot_y", r.hotspot_y, REQUIRED);
    f("width", r.width, REQUIRED);
    f("height", r.height, REQUIRED);
    f("visible", r.visible, REQUIRED);
    f("image_rgba", r.image_rgba, REQUIRED);
}

void each_field(Of<KeyEvent> auto& r, auto&& f) {
    f("scancode", r.scancode, REQUIRED);
    f("keysym", r.keysym, REQUIRED);
    f("state", r.state, REQUIRED);
    f("modifiers", r.modifiers, REQUIRED);
}

void each_field(Of<MouseMove> auto& r, auto&& f) {
    f("x", r.x, REQUIRED);
    f("y", r.y, REQUIRED);
    f("absolute", r.absolute, REQUIRED);
}

void each_field(Of<MouseButton> auto& r, auto&& f) {
    f("button", r.button, REQUIRED);
    f("state", r.state, REQUIRED);
}

void each_field(Of<MouseScroll> auto& r, auto&& f) {
    f("dx", r.dx, REQUIRED);
    f("dy", r.dy, REQUIRED);
}

void each_field(Of<TextInput> auto& r, auto&& f) {
    f("text", r.text, REQUIRED);
}

// A record is any type with an each_field overload that accepts a generic callback. Nested
// records, such as FileEntry inside files and SessionInfo inside sessions, reach the final branch
// of value() through this concept.
template <typename T>
concept Record = requires(T& r) { each_field(r, [](std::string_view, auto&, Presence) {}); };

template <Record T>
std::size_t field_count(const T& r) {
    // Every field is always written, so the map header's entry count equals the table length, for
    // example 6 for VideoFrame.
    std::size_t n = 0;
    each_field(r, [&](std::string_view, const auto&, Presence) { ++n; });
    return n;
}

// ---------------------------------------------------------------------------------------------
// Unit enumerations: their variant names, in enumerator order.

template <typename E>
struct EnumNames;
template <>
struct EnumNames<VideoCodec> {
    // The array index is the enumerator value, so a codec whose index() is 3 is written as "H265".
    // Reordering either the array or the enumeration changes the wire form.
    static constexpr std::array<std::string_view, 5> names = {"Av1", "Vp9", "Vp8", "H265", "H264"};
    // VideoCodec converts through its inner Value enumeration, while the other enumerations below
    // cast directly.
    static VideoCodec from_index(std::size_t i) { return static_cast<VideoCodec::Value>(i); }
    static std::size_t index(VideoCodec v) { return static_cast<VideoCodec::Value>(v); }
};
template <>
struct EnumNames<FrameType> {
    static constexpr std::array<std::string_view, 2> names = {"Keyframe", "Inter"};
    static FrameType from_index(std::size_t i) { return static_cast<FrameType>(i); }
    static std::size_t index(FrameType v) { return static_cast<std::size_t>(v); }
};
template <>
struct EnumNames<KeyState> {
    static constexpr std::array<std::string_view, 3> names = {"Pressed", "Released", "Repeat"};
    static KeyState from_index(std::size_t i) { return static_cast<KeyState>(i); }
    static std::size_t index(KeyState v) { return static_cast<std::size_t>(v); }
};
template <>
struct EnumNames<ButtonState> {
    static constexpr std::array<std::string_view, 2> names = {"Pressed", "Released"};
    static ButtonState from_index(std::size_t i) { return static_cast<ButtonState>(i); }
    static std::size_t index(ButtonState v) { return static_cast<std::size_t>(v); }
};

// Types with an EnumNames specialization travel as the bare text of their variant name, with no
// map around them.
template <typename T>
concept UnitEnum = requires { EnumNames<T>::names; };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// bool is excluded so that it is never written as an integer. The bool branch in the encoder and
// decoder is also tested first.
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// ---------------------------------------------------------------------------------------------
// Encoding. One walk serves both the counting and the writing pass.

template <typename Sink>
class Encoder {
public:
    // The same Encoder runs with a CountingSink for sizing and a PointerSink for writing. Because
    // both passes take the identical walk, the byte count from the first pass matches what the
    // second pass writes.
    explicit Encoder(Sink& sink) : writer_(sink) {}

    const std::optional<std::string>& error() const { return error_; }

    // A message is written as a one-entry map from the variant name to the record's field map, for
    // example {"Ping": {"timestamp_us": …}}.
    void message(const Message& m) {
        writer_.map(1);
        writer_.text(m.variant_name());
        std::visit([&](const auto& record) { this->record(record); }, m);
    }

private:
    template <Record T>
    void record(const T& r) {
        writer_.map(field_count(r));
        each_field(r, [&](std::string_view name, const auto& member, Presence) {
            writer_.text(name);
            value(name, member);
        });
    }

    template <typename T>
    void value(std::string_view field, const T& v) {
        if constexpr (std::same_as<T, bool>) {
            writer_.boolean(v);
        } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
            writer_.unsigned_int(v);
        } else if constexpr (Integer<T>) {
            writer_.signed_int(v);
        } else if constexpr (std::same_as<T, double>) {
            writer_.float64(v);
        } else if constexpr (std::same_as<T, std::string>) {
            // Only the first bad field is recorded, but the text is still written. This keeps the
            // walk and the byte count the same whether or not there is an error. write() never
            // checks error_, so the check is only enforced through encoded_size.
            if (!utf8::is_valid(v) && !error_) {
                error_ = fmt::format("invalid UTF-8 in field `{}`", field);
            }
            writer_.text(v);
        } else if constexpr (std::same_as<T, Bytes>) {
            writer_.bytes(v);
        } else if constexpr (IsOptional<T>::value) {
            // An absent optional becomes null rather than an omitted key, which keeps field_count
            // correct.
            if (v) {
                value(field, *v);
            } else {
                writer_.null();
            }
        } else if constexpr (IsVector<T>::value) {
            // Arrays are written with a definite length, and each element reuses the field name
            // for error messages.
            writer_.array(v.size());
            for (const auto& element : v) {
                value(field, element);
            }
        } else if constexpr (UnitEnum<T>) {
            writer_.text(EnumNames<T>::names[EnumNames<T>::index(v)]);
        } else if constexpr (std::same_as<T, SessionMode>) {
            // App is written as {"App": {"command": …, "args": …}}, while Desktop, which has no
            // data, is the bare text "Desktop".
            if (const auto* app = v.as_app()) {
                writer_.map(1);
                writer_.text("App");
                record(*app);
            } else {
                writer_.text("Desktop");
            }
        } else {
            // Any field type not handled above must be a record; otherwise the build fails here
            // instead of producing an unreadable body.
            static_assert(Record<T>, "no CBOR form for this field type");
            record(v);
        }
    }

    cbor::Writer<Sink> writer_;
    std::optional<std::string> error_;
};

// ---------------------------------------------------------------------------------------------
// Decoding.

class Decoder {
public:
    // Each step reports trouble through reader_.fail and checks reader_.ok() only where it has to
    // choose a path. message() turns reader_.error() into the returned DecodeError.
    explicit Decoder(std::span<const std::uint8_t> input) : reader_(input) {}

    std::expected<Message, DecodeError> message();

    template <Record T>
    void record(std::string_view field, T& r);

private:
    template <typename T>
    void value(std::string_view field, T& out);

    template <UnitEnum T>
    void unit_enum(std::string_view field, T& out);

    void session_mode(std::string_view field, SessionMode& out);

    Reader reader_;
};

template <Record T>
void Decoder::record(std::string_view field, T& r) {
    Count count;
    // A failed header or a failed enter() returns at once, leaving r as it was, and the reader's
    // error stands.
    if (!reader_.begin_map(field, count) || !reader_.enter()) {
        return;
    }
    // The seen bitmask records which table positions have been read. For example, in Hello
    // "client_name" is bit 2, so a second "client_name" key finds that bit set and fails as a
    // duplicate.
    std::uint32_t seen = 0;
    std::string scratch;
    while (reader_.more(count)) {
        std::string_view key;
        if (!reader_.read_name("map key", scratch, key)) {
            break;
        }
        // The first match sets known, so later fields are not compared. bit still shifts for every
        // field, so each field keeps the same bit it has in the check below.
        bool known = false;
        std::uint32_t bit = 1;
        each_field(r, [&](std::string_view name, auto& member, Presence) {
            if (!known && name == key) {
                known = true;
                if (seen & bit) {
                    reader_.fail(fmt::format("duplicate field `{}`", name));
                } else {
                    seen |= bit;
                    value(name, member);
                }
            }
            bit <<= 1;
        });
        if (!known) {
            // Unknown keys are skipped rather than rejected, so a peer may send fields this table
            // lacks.
            reader_.skip();  // a key this record does not have
        }
    }
    // leave() runs even after a bad key breaks the loop. The missing-field check runs only while
    // the reader is ok, so an earlier real error is not replaced by a follow-on "missing field".
    // For example, a SessionResize holding only width fails with "missing field `height`".
    reader_.leave();
    std::uint32_t bit = 1;
    each_field(r, [&](std::string_view name, auto&, Presence presence) {
        if (reader_.ok() && presence == REQUIRED && !(seen & bit)) {
            reader_.fail(fmt::format("missing field `{}`", name));
        }
        bit <<= 1;
    });
}

template <typename T>
void Decoder::value(std::string_view field, T& out) {
    if constexpr (std::same_as<T, bool>) {
        reader_.read_bool(field, out);
    } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
        std::uint64_t v = 0;
        // T's maximum is passed as the limit, so the narrowing cast runs only on values the reader
        // accepted. If the read fails, out keeps its previous value.
        if (reader_.read_unsigned(field, std::numeric_limits<T>::max(), v)) {
            out = static_cast<T>(v);
        }
    } else if constexpr (Integer<T>) {
        std::int64_t v = 0;
        if (reader_.read_signed(field, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
            out = static_cast<T>(v);
        }
    } else if constexpr (std::same_as<T, double>) {
        reader_.read_float(field, out);
    } else if constexpr (std::same_as<T, std::string>) {
        reader_.read_text(field, out);
    } else if constexpr (std::same_as<T, Bytes>) {
        reader_.read_bytes(field, out);
    } else if constexpr (IsOptional<T>::value) {
        // null means the value is absent. The ok() check separates "not null" from a failed read,
        // and a value is emplaced only in the first case.
        if (reader_.take_null()) {
            out.reset();
        } else if (reader_.ok()) {
            value(field, out.emplace());
        }
    } else if constexpr (IsVector<T>::value) {
        Count count;
        if (!reader_.begin_array(field, count) || !reader_.enter()) {
            return;
        }
        // The decoded array replaces any default contents instead of adding to them.
        out.clear();
        // charge is consulted before each element is added. If it refuses, the loop stops without
        // appending, whatever count the array header declared.
        while (reader_.more(count) && reader_.charge(sizeof(typename T::value_type))) {
            value(field, out.emplace_back());
        }
        reader_.leave();
    } else if constexpr (UnitEnum<T>) {
        unit_enum(field, out);
    } else if constexpr (std::same_as<T, SessionMode>) {
        session_mode(field, out);
    } else {
        static_assert(Record<T>, "no CBOR form for this field type");
        record(field, out);
    }
}

template <UnitEnum T>
void Decoder::unit_enum(std::string_view field, T& out) {
    std::string scratch;
    std::string_view name;
    // read_name fills scratch or sets name as needed; the list of expected names in the failure
    // message is built from the same array that is searched.
    if (!reader_.read_name(fmt::format("field `{}`", field), scratch, name)) {
        return;
    }
    const auto& names = EnumNames<T>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            out = EnumNames<T>::from_index(i);
            return;
        }
    }
    // For example, frame_type "Delta" fails with "unknown variant `Delta` for field `frame_type`,
    // expected one of `Keyframe`, `Inter`". to_lossy is used because the name may be bytes that
    // are not valid UTF-8.
    reader_.fail(fmt::format("unknown variant `{}` for field `{}`, expected one of {}",
                             utf8::to_lossy(name), field,
                             fmt::format("`{}`", fmt::join(names, "`, `"))));
}

void Decoder::session_mode(std::string_view field, SessionMode& out) {
    Head head;
    // The head is only peeked, not consumed, so the branch chosen below can still read the whole
    // item.
    if (!reader_.peek(head)) {
        return;
    }
    std::string scratch;
    std::string_view name;
    if (head.major == Major::Text || head.major == Major::Bytes) {
        // A variant without data: only Desktop.
        if (!reader_.read_name(fmt::format("field `{}`", field), scratch, name)) {
            return;
        }
        if (name == "Desktop") {
            // A bare "App" is refused because that variant has data that must be given in map
            // form.
            out = SessionMode::desktop();
        } else if (name == "App") {
            reader_.fail(fmt::format("invalid value for field `{}`: `App` needs its fields", field));
        } else {
            reader_.fail(fmt::format("unknown variant `{}` for field `{}`, expected `Desktop` or `App`",
                                     utf8::to_lossy(name), field));
        }
        return;
    }
    if (head.major != Major::Map) {
        reader_.fail(fmt::format("invalid type for field `{}`: expected text string or map, found {}",
                                 field, cbor::describe(head)));
        return;
    }
    // {"App": {command, args}}
    Count count;
    if (!reader_.begin_map(field, count)) {
        return;
    }
    // The map must have a definite length of exactly one entry. A missing count (indefinite
    // length) and {"App": …, "Desktop": …} both fail here.
    if (!count || *count != 1) {
        reader_.fail(fmt::format("invalid value for field `{}`: expected a map of one entry", field));
        return;
    }
    if (!reader_.enter()) {
        return;
    }
    if (reader_.read_name(fmt::format("field `{}`", field), scratch, name)) {
        if (name == "App") {
            SessionMode::App app;
            // The App fields are decoded as an ordinary record under the outer field name, so a
            // missing "args" is reported for that field.
            record(field, app);
            out.value = std::move(app);
        } else if (name == "Desktop") {
            reader_.fail(fmt::format("invalid value for field `{}`: `Desktop` has no fields", field));
        } else {
            reader_.fail(fmt::format("unknown variant `{}` for field `{}`, expected `Desktop` or `App`",
                                     utf8::to_lossy(name), field));
        }
    }
    // leave() balances the enter() above, even when the name failed to read or named the wrong
    // variant.
    reader_.leave();
}

// Builds the message alternative with index I from its field map.
template <std::size_t I>
Message decode_alternative(Decoder& decoder, std::string_view name) {
    // The record is default-constructed first, so DEFAULTED and OPTIONAL fields missing from the
    // map keep those values.
    std::variant_alternative_t<I, MessageVariant> record;
    decoder.record(name, record);
    return Message(std::in_place_index<I>, std::move(record));
}

using AlternativeDecoder = Message (*)(Decoder&, std::string_view);

constexpr auto ALTERNATIVE_DECODERS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<AlternativeDecoder, sizeof...(I)>{&decode_alternative<I>...};
}(std::make_index_sequence<std::variant_size_v<MessageVariant>>{});

// The wire name of each alternative, by index.
std::string_view alternative_name(std::size_t index) {
    // The names are computed once by building a default Message of each alternative and asking for
    // its variant_name(). This requires every alternative to be default-constructible.
    static const auto names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{
            Message(std::in_place_index<I>).variant_name()...};
    }(std::make_index_sequence<std::variant_size_v<MessageVariant>>{});
    return names[index];
}

std::expected<Message, DecodeError> Decoder::message() {
    Head head;
    if (reader_.next(head)) {
        // The top level must be a definite map of exactly one entry. For example, {"Ping": {…},
        // "Pong": {…}} fails with "map of 2 entries".
        if (head.major != Major::Map) {
            reader_.fail(fmt::format("invalid type for message: expected map, found {}",
                                     cbor::describe(head)));
        } else if (head.indefinite()) {
            reader_.fail("invalid message: indefinite-length map, expected a map of one entry");
        } else if (head.argument != 1) {
            reader_.fail(fmt::format("invalid message: map of {} entries, expected one entry",
                                     head.argument));
        }
    }
    if (reader_.ok() && reader_.enter()) {
        std::string scratch;
        std::string_view name;
        if (reader_.read_name("message variant name", scratch, name)) {
            // The name is matched by a linear search over every alternative. When the matching
            // record fails to decode, the loop breaks so that record's error is returned instead
            // of "unknown variant".
            for (std::size_t i = 0; i < ALTERNATIVE_DECODERS.size(); ++i) {
                if (alternative_name(i) == name) {
                    Message message = ALTERNATIVE_DECODERS[i](*this, alternative_name(i));
                    if (reader_.ok()) {
                        return message;
                    }
                    break;
                }
            }
            // Reached only when no alternative name matched and nothing had failed before.
            if (reader_.ok()) {
                reader_.fail(fmt::format("unknown variant `{}`", utf8::to_lossy(name)));
            }
        }
    }
    // Every failure path ends here, carrying the reader's recorded error.
    return std::unexpected(DecodeError(reader_.error()));
}

}  // namespace

// This is the counting pass. Its encoder error is the only way invalid UTF-8 in a text field is
// reported.
std::expected<std::size_t, EncodeError> encoded_size(const Message& message) {
    cbor::CountingSink sink;
    Encoder<cbor::CountingSink> encoder(sink);
    encoder.message(message);
    if (encoder.error()) {
        return std::unexpected(EncodeError(*encoder.error()));
    }
    return sink.count();
}

// This pass writes without checking the encoder's error and assumes out has room for every byte,
// which is why it depends on a prior successful encoded_size.
void write(const Message& message, std::uint8_t* out) {
    cbor::PointerSink sink(out);
    Encoder<cbor::PointerSink> encoder(sink);
    encoder.message(message);
}

std::expected<Message, DecodeError> read(std::span<const std::uint8_t> payload) {
    // A fresh Decoder is built for each payload, so no state carries over from one message to the
    // next.
    Decoder decoder(payload);
    return decoder.message();
}

}  // namespace zephrane::protocol::body
