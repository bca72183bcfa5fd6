#pragma once
// Admission control of a listener: a counting semaphore whose permits are taken without
// waiting and held by a connection task for its whole life.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace zephrane {

class AdmissionSemaphore;

// One permit; given back when dropped, however the connection task ends.
class AdmissionPermit {
public:
    AdmissionPermit(AdmissionPermit&& other) noexcept = default;
    AdmissionPermit& operator=(AdmissionPermit&& other) noexcept;
    AdmissionPermit(const AdmissionPermit&) = delete;
    AdmissionPermit& operator=(const AdmissionPermit&) = delete;
    ~AdmissionPermit();

    // Connections holding a permit right after this one was taken, this one included.
    std::size_t active_at_admission() const { return active_at_admission_; }

private:
    friend class AdmissionSemaphore;
    AdmissionPermit(std::shared_ptr<AdmissionSemaphore> owner, std::size_t active)
        : owner_(std::move(owner)), active_at_admission_(active) {}
    void release();

    std::shared_ptr<AdmissionSemaphore> owner_;
    std::size_t active_at_admission_ = 0;
};

// Shared (by reference counting) between the accept loop and every connection task, so
// permits stay valid after the listener has gone.
class AdmissionSemaphore : public std::enable_shared_from_this<AdmissionSemaphore> {
public:
    static std::shared_ptr<AdmissionSemaphore> create(std::size_t permits) {
        return std::shared_ptr<AdmissionSemaphore>(new AdmissionSemaphore(permits));
    }

    // A permit if one is free; never waits.
    std::optional<AdmissionPermit> try_acquire();
    std::size_t available() const { return available_.load(); }
    std::size_t capacity() const { return capacity_; }

private:
    friend class AdmissionPermit;
    explicit AdmissionSemaphore(std::size_t permits) : capacity_(permits), available_(permits) {}

    const std::size_t capacity_;
    std::atomic<std::size_t> available_;
};

}  // namespace zephrane
