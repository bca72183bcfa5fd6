#include "protocol/byte_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <string.h>

namespace zephrane::protocol {

namespace {
// Smallest allocation, so that a connection's first reads do not reallocate repeatedly.
constexpr std::size_t MIN_CAPACITY = 8 * 1024;
}  // namespace

void ByteBuffer::reserve(std::size_t additional) {
    if (spare_capacity() >= additional) {
        return;
    }
    const std::size_t live = size();
    if (capacity_ - live >= additional && live <= capacity_ / 2) {
        // Enough room once the consumed front is reclaimed, and moving is cheap relative to
        // the storage: slide the readable bytes down instead of reallocating.
        std::memmove(storage_.get(), storage_.get() + begin_, live);
        // The tail the bytes moved away from would otherwise keep a second copy of them.
        ::explicit_bzero(storage_.get() + live, end_ - live);
        begin_ = 0;
        end_ = live;
        return;
    }
    const std::size_t wanted = live + additional;
    const std::size_t new_capacity = std::max({wanted, capacity_ * 2, MIN_CAPACITY});
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(new_capacity);
    if (live > 0) {
        std::memcpy(fresh.get(), storage_.get() + begin_, live);
    }
    if (storage_) {
        ::explicit_bzero(storage_.get(), capacity_);
    }
    storage_ = std::move(fresh);
    capacity_ = new_capacity;
    begin_ = 0;
    end_ = live;
    ++growths_;
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t min_bytes) {
    reserve(std::max<std::size_t>(min_bytes, 1));
    return {storage_.get() + end_, spare_capacity()};
}

void ByteBuffer::commit(std::size_t n) {
    assert(n <= spare_capacity());
    end_ += n;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    reserve(bytes.size());
    std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void ByteBuffer::wipe_unread() {
    if (!storage_) {
        return;
    }
    ::explicit_bzero(storage_.get(), begin_);
    ::explicit_bzero(storage_.get() + end_, capacity_ - end_);
}

void ByteBuffer::consume(std::size_t n) {
    assert(n <= size());
    begin_ += n;
    if (begin_ == end_) {
        // Nothing left: start again at the front so the whole storage is spare.
        begin_ = end_ = 0;
    }
}

}  // namespace zephrane::protocol
