/*
 * Permits are taken without locking by decrementing available_ with compare-and-swap. A permit
 * adds one back exactly once, when it is destroyed or overwritten by a move.
 */
#include "common/admission.h"

namespace zephrane {

AdmissionPermit& AdmissionPermit::operator=(AdmissionPermit&& other) noexcept {
    if (this != &other) {
        release();
        // A moved-from shared_ptr is empty, so the source permit gives nothing back later.
        owner_ = std::move(other.owner_);
        active_at_admission_ = other.active_at_admission_;
    }
    return *this;
}

AdmissionPermit::~AdmissionPermit() { release(); }

void AdmissionPermit::release() {
    if (owner_) {
        owner_->available_.fetch_add(1);
        owner_.reset();
    }
}

std::optional<AdmissionPermit> AdmissionSemaphore::try_acquire() {
    std::size_t free = available_.load();
    while (free > 0) {
        // On failure free is reloaded, so the loop retries with the current count. Capacity 8 and
        // free 3 give active_at_admission 6.
        if (available_.compare_exchange_weak(free, free - 1)) {
            // The count as it stood the moment this permit was taken.
            return AdmissionPermit(shared_from_this(), capacity_ - (free - 1));
        }
    }
    return std::nullopt;
}

}  // namespace zephrane
