#pragma once
// Queues between a session's loop and its workers.
//
// - Bounded queues carry results from a worker (an OS thread, or the client reader
//   coroutine) to the session loop. A full queue makes the producer wait; that is the
//   back-pressure which keeps a slow client from tying up memory. The last sender going
//   away closes the queue; the receiver going away makes every send, blocked or not, fail.
// - Unbounded blocking queues carry work from the loop to a worker thread (input commands,
//   resize requests); pushing never waits and fails once the worker has gone.
//
// Both are one `Channel<T>` core with two kinds of handles. Every change the consumer must
// notice (an item, a close) rings the consumer's doorbell, while holding the core's lock, so
// that a bell is never rung after its receiver was dropped.
#include "server/session/doorbell.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zephrane::server {

// The outcome of a receive that does not wait.
template <class T>
class Poll {
public:
    enum class State { Ready, Empty, Closed };

    Poll() = default;  // Empty

    static Poll ready(T item) { return Poll(State::Ready, std::move(item)); }
    static Poll empty() { return Poll(State::Empty, std::nullopt); }
    static Poll closed() { return Poll(State::Closed, std::nullopt); }

    State state() const { return state_; }
    bool is_ready() const { return state_ == State::Ready; }
    bool is_empty() const { return state_ == State::Empty; }
    bool is_closed() const { return state_ == State::Closed; }
    T& item() { return *item_; }
    T take() { return std::move(*item_); }

private:
    Poll(State state, std::optional<T> item) : state_(state), item_(std::move(item)) {}
    State state_ = State::Empty;
    std::optional<T> item_;
};

namespace detail {

template <class T>
class Channel {
public:
    Channel(std::optional<std::size_t> capacity, std::shared_ptr<Doorbell> consumer_bell,
            std::shared_ptr<Doorbell> producer_bell)
        : capacity_(capacity), consumer_bell_(std::move(consumer_bell)),
          producer_bell_(std::move(producer_bell)) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ == 0) {
            ring_consumer();
            changed_.notify_all();
        }
    }

    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        items_.clear();
        consumer_bell_.reset();
        if (producer_bell_) {
            producer_bell_->ring();
        }
        changed_.notify_all();
    }

    // Waits while the queue is full. False (and the item is dropped) once the receiver is gone.
    bool send(T item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !receiver_alive_ || has_room(); });
        return push_locked(std::move(item));
    }

    // Enqueues when there is room. Empty: queued. Otherwise the item is handed back together
    // with whether the receiver is still there (so the caller knows whether waiting helps).
    struct Refused {
        T item;
        bool receiver_alive;
    };
    std::optional<Refused> try_send(T item) {
        std::lock_guard lock(mutex_);
        if (receiver_alive_ && has_room()) {
            push_locked(std::move(item));
            return std::nullopt;
        }
        return Refused{std::move(item), receiver_alive_};
    }

    Poll<T> try_receive() {
        std::lock_guard lock(mutex_);
        return take_locked();
    }

    bool receiver_alive() {
        std::lock_guard lock(mutex_);
        return receiver_alive_;
    }

    // Waits for an item; Closed once every sender is gone and the queue is drained.
    Poll<T> receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !items_.empty() || senders_ == 0; };
        if (deadline) {
            changed_.wait_until(lock, *deadline, ready);
        } else {
            changed_.wait(lock, ready);
        }
        return take_locked();
    }

private:
    bool has_room() const { return !capacity_ || items_.size() < *capacity_; }

    bool push_locked(T item) {
        if (!receiver_alive_) {
            return false;
        }
        items_.push_back(std::move(item));
        ring_consumer();
        changed_.notify_all();
        return true;
    }

    Poll<T> take_locked() {
        if (!items_.empty()) {
            T item = std::move(items_.front());
            items_.pop_front();
            if (producer_bell_) {
                producer_bell_->ring();
            }
            changed_.notify_all();
            return Poll<T>::ready(std::move(item));
        }
        return senders_ == 0 ? Poll<T>::closed() : Poll<T>::empty();
    }

    void ring_consumer() {
        if (consumer_bell_) {
            consumer_bell_->ring();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::optional<std::size_t> capacity_;
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
    std::shared_ptr<Doorbell> consumer_bell_;
    std::shared_ptr<Doorbell> producer_bell_;
};

// Shared handle plumbing: move-only, calls `Drop` on the core when it goes away.
template <class T, void (Channel<T>::*Drop)()>
class Handle {
public:
    explicit Handle(std::shared_ptr<Channel<T>> core) : core_(std::move(core)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    // Lets go of the end now (closing it), as if the handle were destroyed.
    void reset() {
        if (core_) {
            ((*core_).*Drop)();
            core_.reset();
        }
    }
    bool valid() const { return core_ != nullptr; }

protected:
    std::shared_ptr<Channel<T>> core_;
};

}  // namespace detail

// ---- worker → session: bounded ----

template <class T>
class BoundedSender : public detail::Handle<T, &detail::Channel<T>::drop_sender> {
    using Base = detail::Handle<T, &detail::Channel<T>::drop_sender>;

public:
    using Base::Base;

    // Another sender for the same queue; the queue closes when the last one goes.
    BoundedSender clone() const {
        this->core_->add_sender();
        return BoundedSender(this->core_);
    }

    // Blocking send for worker threads: waits while the queue is full; false once the
    // receiver is gone (the item is dropped).
    bool send(T item) { return this->core_->send(std::move(item)); }

    // False once the receiver is gone: a worker that only sends now and then can end without
    // waiting for its next item.
    bool receiver_alive() const { return this->core_->receiver_alive(); }

    // Send for a coroutine producer: waits on the producer doorbell given at creation while
    // the queue is full; false once the receiver is gone.
    asio::awaitable<bool> async_send(std::shared_ptr<Doorbell> space, T item) {
        for (;;) {
            auto refused = this->core_->try_send(std::move(item));
            if (!refused) {
                co_return true;
            }
            if (!refused->receiver_alive) {
                co_return false;
            }
            item = std::move(refused->item);
            co_await space->wait();
        }
    }
};

template <class T>
class BoundedReceiver : public detail::Handle<T, &detail::Channel<T>::drop_receiver> {
    using Base = detail::Handle<T, &detail::Channel<T>::drop_receiver>;

public:
    using Base::Base;
    Poll<T> try_receive() { return this->core_->try_receive(); }
};

// A bounded queue whose consumer waits on `consumer_bell`. `producer_bell` is for a
// coroutine producer (async_send) and is rung whenever room appears or the receiver goes.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(
    std::size_t capacity, std::shared_ptr<Doorbell> consumer_bell,
    std::shared_ptr<Doorbell> producer_bell = nullptr) {
    auto core = std::make_shared<detail::Channel<T>>(capacity, std::move(consumer_bell),
                                                     std::move(producer_bell));
    return {BoundedSender<T>(core), BoundedReceiver<T>(core)};
}

// ---- session → worker: unbounded, blocking receive ----

template <class T>
class WorkSender : public detail::Handle<T, &detail::Channel<T>::drop_sender> {
    using Base = detail::Handle<T, &detail::Channel<T>::drop_sender>;

public:
    using Base::Base;
    // Never waits. False (the item is dropped) once the worker's receiver is gone.
    bool push(T item) { return this->core_->send(std::move(item)); }
};

template <class T>
class WorkReceiver : public detail::Handle<T, &detail::Channel<T>::drop_receiver> {
    using Base = detail::Handle<T, &detail::Channel<T>::drop_receiver>;

public:
    using Base::Base;
    Poll<T> try_pop() { return this->core_->try_receive(); }
    // Waits for the next item; nullopt once the sender is gone and the queue drained.
    std::optional<T> pop() {
        auto polled = this->core_->receive_until(std::nullopt);
        return polled.is_ready() ? std::optional<T>(polled.take()) : std::nullopt;
    }
    // Waits at most until the deadline.
    Poll<T> pop_until(std::chrono::steady_clock::time_point deadline) {
        return this->core_->receive_until(deadline);
    }
};

template <class T>
std::pair<WorkSender<T>, WorkReceiver<T>> make_work_queue() {
    auto core = std::make_shared<detail::Channel<T>>(std::nullopt, nullptr, nullptr);
    return {WorkSender<T>(core), WorkReceiver<T>(core)};
}

// ---- one-shot ----

// One value, at most once. The sender going away without sending closes the channel. The
// receiver may be polled (a worker's stop check), waited on from a thread, or awaited through
// the doorbell given at creation (the session waiting for a worker's report).
template <class T>
class OneShotSender : public detail::Handle<T, &detail::Channel<T>::drop_sender> {
    using Base = detail::Handle<T, &detail::Channel<T>::drop_sender>;

public:
    using Base::Base;
    // Delivers the value and lets go of the sender; false when the receiver is gone.
    bool send(T value) {
        bool delivered = this->core_->send(std::move(value));
        this->reset();
        return delivered;
    }
};

template <class T>
class OneShotReceiver : public detail::Handle<T, &detail::Channel<T>::drop_receiver> {
    using Base = detail::Handle<T, &detail::Channel<T>::drop_receiver>;

public:
    using Base::Base;
    Poll<T> try_take() { return this->core_->try_receive(); }
    Poll<T> wait_until(std::chrono::steady_clock::time_point deadline) {
        return this->core_->receive_until(deadline);
    }
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(
    std::shared_ptr<Doorbell> consumer_bell = nullptr) {
    auto core = std::make_shared<detail::Channel<T>>(1, std::move(consumer_bell), nullptr);
    return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

// The signal a stop one-shot carries.
struct StopSignal {};

// Polls `poll` (returning a Poll<T>) until it is no longer empty or the deadline has passed,
// waiting on `bell` in between. An empty result means the deadline passed.
template <class PollFn>
auto poll_until(Doorbell& bell, std::chrono::steady_clock::time_point deadline, PollFn poll)
    -> asio::awaitable<decltype(poll())> {
    for (;;) {
        auto polled = poll();
        if (!polled.is_empty()) {
            co_return polled;
        }
        if (!co_await bell.wait_until(deadline)) {
            // One last look: an item may have arrived together with the time-out.
            co_return poll();
        }
    }
}

}  // namespace zephrane::server
