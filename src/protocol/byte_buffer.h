#pragma once
// A growable byte buffer for framed I/O: readable bytes at the front, spare capacity at the
// back. Removing bytes from the front is O(1) (an offset moves); writers fill the spare space
// in place (prepare / commit), so a socket can read straight into it.
//
// Typical reader loop:
//     auto space = buffer.prepare();          // all spare space, at least 1 byte
//     size_t n = co_await stream.read_some(space);
//     buffer.commit(n);
//     while (auto msg = codec.decode(buffer)) ...
//
// The frame decoder reserves room for the rest of a partly received frame, so prepare()
// then hands out exactly that room and a large frame costs one growth, not many.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zephrane::protocol {

class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }

    ByteBuffer(ByteBuffer&&) noexcept = default;
    ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Readable bytes.
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    const std::uint8_t* data() const { return storage_.get() + begin_; }
    std::span<const std::uint8_t> readable() const { return {data(), size()}; }

    // Bytes that can be appended without moving or reallocating the storage.
    std::size_t spare_capacity() const { return capacity_ - end_; }
    std::size_t capacity() const { return capacity_; }
    // How many times the storage has been reallocated (moving bytes to the front of the
    // existing storage does not count). Lets callers and tests watch growth.
    std::size_t growth_count() const { return growths_; }

    // Makes sure at least `additional` bytes can be appended: first by moving the readable
    // bytes to the front of the storage when that frees enough room, else by one reallocation
    // (to at least twice the old capacity, so repeated small appends stay amortised).
    void reserve(std::size_t additional);

    // Writable spare space of at least `min_bytes` bytes (growing if needed); the span covers
    // all the spare space there is. Bytes written there become readable through commit().
    std::span<std::uint8_t> prepare(std::size_t min_bytes = 1);
    // Marks `n` bytes at the start of the spare space as written. n <= spare_capacity().
    void commit(std::size_t n);

    // Appends a copy of `bytes`.
    void append(std::span<const std::uint8_t> bytes);
    // Removes `n` readable bytes from the front. n <= size().
    void consume(std::size_t n);
    // Removes every readable byte (the storage is kept).
    void clear() { begin_ = end_ = 0; }
    // Overwrites with zeros every byte of the storage that is not readable, so that bytes
    // already taken out (a password, say) are not left behind in memory. Storage the buffer
    // lets go of when it moves or grows holds no copies either: it is wiped on the way.
    void wipe_unread();

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t growths_ = 0;
};

}  // namespace zephrane::protocol
