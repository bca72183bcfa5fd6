// The string checks of create and attach requests: order, prefixes and empty texts.
#include "server/transport/session_acceptance.h"

#include <gtest/gtest.h>

namespace zephrane::server {
namespace {

// Builds an app-mode create request and leaves every other field at its default.
protocol::SessionCreate app(std::string command, std::vector<std::string> args = {}) {
    protocol::SessionCreate create;
    create.mode = protocol::SessionMode::app(std::move(command), std::move(args));
    return create;
}

// Each rejection message starts with "rejected <field>: " followed by the checker's own error.
// Only that prefix is compared, so the text after "failed to start compositor: " is checked in the
// first case alone. The expected order is desktop shell first, then app command and args, then
// preset before extra params, and the first failing field is the one reported.
TEST(SessionAcceptance, CreateChecksReportTheFirstRejectedStringWithItsPrefix) {
    struct Case {
        protocol::SessionCreate request;
        std::string expected_error;  // empty: accepted
    };
    // Copies the request, applies the edit and returns the copy, so a case can be built inline in
    // the list.
    auto with = [](protocol::SessionCreate c, auto&& edit) {
        edit(c);
        return c;
    };
    const std::vector<Case> cases = {
        {app("xterm;id"), "rejected app command: failed to start compositor: rejected shell metacharacter ';' in "
                          "command: xterm;id"},
        {app("foot", {"-e", "htop"}), "rejected app arg: failed to start compositor: "},
        {app("firefox --new-window"), ""},
        {with(app("foot"), [](auto& c) { c.encoder_preset = "fast;reboot"; }),
         "rejected encoder_preset: failed to start compositor: "},
        {with(app("foot"), [](auto& c) { c.encoder_extra_params = "a|b"; }),
         "rejected encoder_extra_params: failed to start compositor: "},
        // The desktop shell is checked first, the encoder strings last.
        {with(app("x;y"), [](auto& c) { c.desktop_shell = "$(reboot)"; }),
         "rejected desktop_shell: failed to start compositor: "},
        {with(protocol::SessionCreate{}, [](auto& c) { c.encoder_preset = "a;b"; c.encoder_extra_params = "c;d"; }),
         "rejected encoder_preset: "},
        // Empty texts count as absent.
        {with(protocol::SessionCreate{}, [](auto& c) {
             c.desktop_shell = "";
             c.encoder_preset = "";
             c.encoder_extra_params = "";
         }),
         ""},
    };
    // gtest evaluates the streamed text only when the check fails, so error() is read only on a
    // rejected result.
    for (const auto& c : cases) {
        auto checked = check_create_strings(c.request);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            // ASSERT stops this case before error() is read on a result that holds no error.
            ASSERT_FALSE(checked) << c.expected_error;
            EXPECT_TRUE(checked.error().message().starts_with(c.expected_error)) << checked.error().message();
        }
    }
}

// Attach checks only the encoder strings: the session id is accepted even as "../../etc". An empty
// preset passes, while backticks in the extra params are rejected with the same prefix as in
// create.
TEST(SessionAcceptance, AttachChecksOnlyTheEncoderStrings) {
    protocol::SessionAttach attach;
    attach.session_id = "../../etc";  // looked up in the registry, never validated as a command
    EXPECT_TRUE(check_attach_strings(attach));
    attach.encoder_preset = "";
    attach.encoder_extra_params = "x`y`";
    auto checked = check_attach_strings(attach);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message().starts_with("rejected encoder_extra_params: failed to start compositor: "))
        << checked.error().message();
}

// The rule is expected to hold when either side is empty, and otherwise only on exact,
// case-sensitive equality: "alice" and "Alice" differ.
TEST(SessionAcceptance, OwnershipRule) {
    using O = std::optional<std::string>;
    EXPECT_TRUE(owned_by_caller(O("alice"), std::nullopt));
    EXPECT_TRUE(owned_by_caller(std::nullopt, O("bob")));
    EXPECT_TRUE(owned_by_caller(O("alice"), O("alice")));
    EXPECT_FALSE(owned_by_caller(O("alice"), O("bob")));
    EXPECT_FALSE(owned_by_caller(O("alice"), O("Alice")));
}

}  // namespace
}  // namespace zephrane::server
