// The PAM conversation answers every prompt, visible or not, with the password and nothing
// else; the real PAM stack is exercised by the control integration tests.
#include "server/auth/pam_auth.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zephrane::server {
namespace {

// Four messages are sent: two prompts, one echoed and one not, plus two informational ones. Only
// the prompts may get the password back; info and error messages get a null reply, and every
// retcode is 0. The test frees each reply and the array with std::free, so the conversation must
// allocate them with the C allocator.
TEST(PamConversation, AnswersEveryPromptWithThePasswordAndNothingElse) {
    std::vector<pam_message> messages = {
        {PAM_PROMPT_ECHO_ON, "login: "},
        {PAM_TEXT_INFO, "welcome"},
        {PAM_PROMPT_ECHO_OFF, "Password: "},
        {PAM_ERROR_MSG, "careful"},
    };
    // The PAM conversation takes an array of pointers to messages rather than an array of
    // messages, so one is built here.
    std::vector<const pam_message*> pointers;
    for (auto& m : messages) {
        pointers.push_back(&m);
    }
    // The password arrives as the conversation's application data pointer, the last argument.
    char password[] = "s3cret pass";
    pam_response* responses = nullptr;
    ASSERT_EQ(pam_conversation(static_cast<int>(pointers.size()), pointers.data(), &responses, password),
              PAM_SUCCESS);
    ASSERT_NE(responses, nullptr);
    ASSERT_NE(responses[0].resp, nullptr);
    EXPECT_STREQ(responses[0].resp, "s3cret pass");
    EXPECT_EQ(responses[1].resp, nullptr);
    ASSERT_NE(responses[2].resp, nullptr);
    EXPECT_STREQ(responses[2].resp, "s3cret pass");
    // Distinct pointers ensure that freeing both replies below does not free one block twice.
    EXPECT_NE(responses[2].resp, responses[0].resp) << "each reply is its own allocation for PAM to free";
    EXPECT_EQ(responses[3].resp, nullptr);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(responses[i].resp_retcode, 0);
        std::free(responses[i].resp);
    }
    std::free(responses);
}

TEST(PamAuthenticate, TextsWithNulBytesNeverReachPam) {
    using namespace std::string_view_literals;
    // The sv literal keeps the embedded NUL, which a plain char literal would end at. The error
    // names the NUL's index: 2 in "ro\0ot" and 4 in "pass\0word".
    auto user = pam_authenticate_user("ro\0ot"sv, "x");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "nul byte found in provided data at position: 2");
    auto password = pam_authenticate_user("root", "pass\0word"sv);
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().message(), "nul byte found in provided data at position: 4");
}

}  // namespace
}  // namespace zephrane::server
