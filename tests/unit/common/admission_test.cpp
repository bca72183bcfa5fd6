/*
 * Checks that AdmissionSemaphore grants at most its limit of permits and that each permit reports
 * the active count including itself. It also checks that destroying a permit frees its slot, and
 * that permits keep the semaphore alive after every other owner has gone.
 */
#include "common/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace zephrane {
namespace {

TEST(AdmissionSemaphore, AdmitsUpToTheLimitCountsActiveAndReadmitsAfterARelease) {
    constexpr std::size_t LIMIT = 32;
    auto semaphore = AdmissionSemaphore::create(LIMIT);
    std::vector<AdmissionPermit> held;
    for (std::size_t i = 1; i <= LIMIT; ++i) {
        auto permit = semaphore->try_acquire();
        ASSERT_TRUE(permit) << "permit " << i;
        // The i-th permit counts itself, so it sees i active.
        EXPECT_EQ(permit->active_at_admission(), i);
        held.push_back(std::move(*permit));
    }
    EXPECT_FALSE(semaphore->try_acquire()) << "the 33rd connection";
    EXPECT_EQ(semaphore->available(), 0u);

    // Erasing the permit destroys it, and that frees exactly one slot.
    held.erase(held.begin() + 5);  // any one connection ends
    auto again = semaphore->try_acquire();
    ASSERT_TRUE(again);
    // The readmitted permit again sees 32 active.
    EXPECT_EQ(again->active_at_admission(), LIMIT);
}

TEST(AdmissionSemaphore, PermitsOutliveTheListenerAndMovesReleaseOnce) {
    auto semaphore = AdmissionSemaphore::create(2);
    auto first = semaphore->try_acquire();
    ASSERT_TRUE(first);
    std::weak_ptr<AdmissionSemaphore> watch = semaphore;
    {
        AdmissionPermit moved = std::move(*first);
        first.reset();  // the moved-from permit must not give anything back
        EXPECT_EQ(semaphore->available(), 1u);
        semaphore.reset();  // the listener is gone; the permit keeps the semaphore alive
        EXPECT_FALSE(watch.expired());
    }
    // When the last permit leaves scope, the semaphore is freed with it.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zephrane
