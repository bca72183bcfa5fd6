// The software encoder rule on made-up trial measurements: an encoder that holds no pictures
// and keeps up wins in probe order; without one, the least expected delay wins; the log text
// says why each was skipped.
#include <gtest/gtest.h>

#include <vector>

#include "codec/software_choice.h"

namespace zephrane::codec {
namespace {

using B = EncoderBackend;
// One frame interval at 30 frames a second, about 33.3 ms; an encoder keeps up when its
// ms_per_frame is at most this value.
constexpr double BUDGET = 1000.0 / 30;

// Builds an opened trial with a given count of held frames and a given encode time per frame.
TrialResult fact(B backend, int held, double ms) {
    return TrialResult{.backend = backend, .opened = true, .failure = {}, .frames_held = held, .ms_per_frame = ms};
}

// Builds a trial that never opened; its failure text reappears verbatim in the reasons.
TrialResult failed(B backend) {
    return TrialResult{.backend = backend, .opened = false, .failure = "encoder initialization failed: nope"};
}

// Each case lists its trials in probe order, the expected choice, or nullopt for none, and a name
// that is printed on a mismatch.
struct Case {
    const char* name;
    std::vector<TrialResult> trials;
    std::optional<B> chosen;
};

TEST(SoftwareChoice, PicksFromMeasuredFacts) {
    TrialResult held_all = fact(B::SvtAv1, 8, 5);
    // With held_all set, the delay counts all 8 held frames: 8 x 33.3 + 5 is about 272 ms against
    // Libx265's 200 ms, so Libx265 wins.
    held_all.held_all = true;
    const std::vector<Case> cases{
        {"zero delay beats an earlier encoder that holds frames",
         {fact(B::SvtAv1, 3, 12), fact(B::LibvpxVp9, 0, 20), fact(B::Libx264, 0, 8)}, B::LibvpxVp9},
        {"zero delay but too slow is passed over for a later one that keeps up",
         {fact(B::Libx265, 0, 140), fact(B::Libx264, 0, 9)}, B::Libx264},
        {"the first that qualifies wins even when a later one is faster",
         {fact(B::LibvpxVp9, 0, 30), fact(B::Libx264, 0, 5)}, B::LibvpxVp9},
        {"exactly the budget keeps up", {fact(B::SvtAv1, 0, BUDGET), fact(B::Libx264, 0, 1)}, B::SvtAv1},
        {"failures are skipped", {failed(B::SvtAv1), fact(B::Libx264, 0, 9)}, B::Libx264},
        // 3 x 33.3 + 12 = 112 ms against 60 ms.
        {"none qualifies: slow zero delay beats a fast one holding three",
         {fact(B::SvtAv1, 3, 12), fact(B::Libx265, 0, 60)}, B::Libx265},
        // 2 x 33.3 + 10 = 77 ms against 0 + 150 ms.
        {"none qualifies: a fast one holding two beats a very slow one",
         {fact(B::SvtAv1, 2, 10), fact(B::Libx265, 0, 150)}, B::SvtAv1},
        {"a trial that never saw a packet counts what it held",
         {held_all, fact(B::Libx265, 0, 200)}, B::Libx265},
        {"equal delay keeps the probe order", {fact(B::SvtAv1, 0, 50), fact(B::Libx265, 0, 50)}, B::SvtAv1},
        {"nothing opened", {failed(B::SvtAv1), failed(B::Libx264)}, std::nullopt},
        {"no trials", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Only the choice is checked here; the reasons text is checked in the next test.
        EXPECT_EQ(choose_software_encoder(c.trials, BUDGET).chosen, c.chosen) << c.name;
    }
}

TEST(SoftwareChoice, ReasonsNameTheChoiceAndWhyOthersWereSkipped) {
    // The trials are in probe order, and only Libx264 both holds nothing and keeps up; 95.25 ms
    // shows as 95.2 in the text.
    const std::vector<TrialResult> trials{fact(B::SvtAv1, 3, 12), failed(B::LibvpxVp9), fact(B::Libx265, 0, 95.25),
                                          fact(B::Libx264, 0, 8)};
    const SoftwareChoice choice = choose_software_encoder(trials, BUDGET);
    ASSERT_EQ(choice.chosen, B::Libx264);
    // The chosen encoder comes first, then each skipped one in probe order with its own reason.
    EXPECT_EQ(choice.reasons,
              "libx264 (software): holds no frames, 8.0 ms a frame; skipped SVT-AV1 (libsvtav1, software): holds 3 "
              "frames, 12.0 ms a frame; SVT-VP9 (libvpx-vp9, software): encoder initialization failed: nope; "
              "libx265 (software): holds no frames, 95.2 ms a frame, over the 33.3 ms a frame allows");
}

}  // namespace
}  // namespace zephrane::codec
