#pragma once
// The session loop's multi-way wait. Sources are polled without blocking; when none has
// anything, the selector waits on the one doorbell that every source rings. Each pass visits
// the live sources in a fresh random order and takes exactly one event, so a source that is
// always ready cannot starve the others. A source that reports its end yields its closing
// event (if any) once and is then no longer polled.
#include "server/session/channel.h"
#include "server/session/doorbell.h"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace zephrane::server {

template <class Event>
class FairSelector {
public:
    // What polling one source gave: maybe an event, and whether the source has ended.
    struct Polled {
        std::optional<Event> event;
        bool finished = false;
    };
    using Source = std::move_only_function<Polled()>;

    explicit FairSelector(std::shared_ptr<Doorbell> bell, uint64_t seed = std::random_device{}())
        : bell_(std::move(bell)), rng_(seed) {}

    void add(Source source) { sources_.push_back(std::move(source)); }

    // A bounded queue as a source: each item becomes to_event(item); the close becomes
    // on_closed() (which may return nullopt for a quiet end).
    template <class T, class ToEvent, class OnClosed>
    void add_queue(BoundedReceiver<T> receiver, ToEvent to_event, OnClosed on_closed) {
        add([rx = std::move(receiver), to_event = std::move(to_event),
             on_closed = std::move(on_closed)]() mutable -> Polled {
            auto polled = rx.try_receive();
            if (polled.is_ready()) {
                return {std::optional<Event>(to_event(polled.take())), false};
            }
            if (polled.is_closed()) {
                rx.reset();
                return {std::optional<Event>(on_closed()), true};
            }
            return {std::nullopt, false};
        });
    }

    std::size_t live_sources() const { return sources_.size(); }

    // One pass over the sources in random order; the first event found, if any.
    std::optional<Event> try_next() {
        std::vector<std::size_t> order(sources_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::shuffle(order.begin(), order.end(), rng_);
        std::vector<std::size_t> finished;
        std::optional<Event> found;
        for (std::size_t index : order) {
            Polled polled = sources_[index]();
            if (polled.finished) {
                finished.push_back(index);
            }
            if (polled.event) {
                found = std::move(polled.event);
                break;
            }
        }
        // Remove ended sources from the back so earlier indices stay valid.
        std::sort(finished.rbegin(), finished.rend());
        for (std::size_t index : finished) {
            sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        return found;
    }

    // Waits until some source has an event and returns it. With no sources left it would wait
    // forever, so callers keep at least one source (the client) until they stop selecting.
    asio::awaitable<Event> next() {
        for (;;) {
            if (auto event = try_next()) {
                co_return std::move(*event);
            }
            co_await bell_->wait();
        }
    }

private:
    std::shared_ptr<Doorbell> bell_;
    std::vector<Source> sources_;
    std::mt19937_64 rng_;
};

}  // namespace zephrane::server
