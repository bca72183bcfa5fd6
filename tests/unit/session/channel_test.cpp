// The session's queues and its multi-way wait, driven from real threads and a real
// io_context.
#include "server/session/channel.h"
#include "server/session/doorbell.h"
#include "server/session/fair_select.h"
#include "support/polling.h"
#include "run_coroutine.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zephrane::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;

// Runs a coroutine to its end on a private io_context (on this thread); one that has not
// ended within 30 s fails its test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The helper hands back a future; a zero-length wait only checks readiness, so a coroutine
    // still pending after its 30 s budget becomes a thrown error instead of a `get()` that blocks
    // forever.
    auto future = test::run_coroutine(io, std::move(task), 30s);
    if (future.wait_for(0s) != std::future_status::ready) {
        throw std::runtime_error("the coroutine did not end within 30 s");
    }
    return future.get();
}

TEST(BoundedQueue, FullQueueBlocksProducerUntilConsumerTakes) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    // Capacity 2: the first two sends fit and the third has to wait until the consumer takes one
    // item.
    auto [tx, rx] = make_bounded_queue<int>(2, bell);
    std::atomic<int> sent{0};
    // The thread owns the only sender, so once the thread is finished the queue has no producer
    // left, which is what makes the final receive report closed.
    std::jthread producer([&, tx = std::move(tx)]() mutable {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(tx.send(i));
            ++sent;
        }
    });
    ASSERT_TRUE(eventually([&] { return sent == 2; }));
    // The pause gives a wrongly non-blocking third send time to finish, so the next check can
    // catch it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sent, 2) << "the third send must wait for room";
    // Taking item 0 frees one slot, and that is what lets the blocked send of 2 go through.
    auto first = rx.try_receive();
    ASSERT_TRUE(first.is_ready());
    EXPECT_EQ(first.item(), 0);
    ASSERT_TRUE(eventually([&] { return sent == 3; }));
    // After the join, the thread's sender is gone as well, so once 1 and 2 are drained (in FIFO
    // order) the queue reports closed, not empty.
    producer.join();
    EXPECT_EQ(rx.try_receive().item(), 1);
    EXPECT_EQ(rx.try_receive().item(), 2);
    EXPECT_TRUE(rx.try_receive().is_closed()) << "the producer's end went away";
}

TEST(BoundedQueue, ConsumerGoneFailsBlockedAndLaterSends) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    auto [tx, rx] = make_bounded_queue<int>(2, bell);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::atomic<int> result{-1};
    // -1 means the send has not returned yet; 1 and 0 record true and false.
    std::jthread producer([&] { result = tx.send(3) ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, -1) << "blocked on the full queue";
    // Dropping the receiver has to wake the send that is blocked on the full queue and make it
    // return false.
    rx.reset();
    ASSERT_TRUE(eventually([&] { return result != -1; }));
    EXPECT_EQ(result, 0);
    // With the receiver gone, a later send fails at once instead of waiting for room.
    EXPECT_FALSE(tx.send(4));
}

TEST(BoundedQueue, EmptyUntilSentThenClosedAfterDrain) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    auto [tx, rx] = make_bounded_queue<std::string>(4, bell);
    // Nothing has been sent but a sender is alive, so the result is empty, not closed.
    EXPECT_TRUE(rx.try_receive().is_empty());
    // The queue closes only when every sender, clones included, has been dropped.
    auto second = tx.clone();
    ASSERT_TRUE(tx.send("a"));
    // Dropping a sender does not discard the item it already queued.
    tx.reset();
    EXPECT_EQ(rx.try_receive().take(), "a");
    EXPECT_TRUE(rx.try_receive().is_empty()) << "a clone still holds the queue open";
    ASSERT_TRUE(second.send("b"));
    second.reset();
    EXPECT_EQ(rx.try_receive().take(), "b");
    // Closed only after the last sender is dropped and the last item has been taken.
    EXPECT_TRUE(rx.try_receive().is_closed());
}

TEST(BoundedQueue, AsyncProducerWaitsForRoomAndStopsWhenConsumerGoes) {
    asio::io_context io;
    auto consumer_bell = std::make_shared<Doorbell>(io.get_executor());
    auto space = std::make_shared<Doorbell>(io.get_executor());
    // The same `space` doorbell is handed to the queue and to `async_send`; the test relies on a
    // take waking the waiting coroutine on the next poll.
    auto [tx, rx] = make_bounded_queue<int>(1, consumer_bell, space);
    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                results.push_back(co_await tx.async_send(space, i));
            }
        },
        asio::detached);
    // `poll` runs only ready handlers and never blocks: the first send fits in the one slot and
    // the second suspends.
    io.poll();
    EXPECT_EQ(results.size(), 1u) << "the second send waits for room";
    EXPECT_EQ(rx.try_receive().item(), 0);
    // The take freed the slot, so this poll finishes the second send; the third then suspends on
    // the full queue.
    io.poll();
    EXPECT_EQ(results.size(), 2u);
    // Dropping the receiver makes the pending third send finish with false.
    rx.reset();
    io.poll();
    // Trace: 0 sent, 1 sent after the take, 2 refused because the consumer went away.
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

TEST(WorkQueue, PopWaitsPushFailsAfterWorkerGone) {
    auto [tx, rx] = make_work_queue<int>();
    std::optional<int> got;
    // The worker owns the receiver, so it is dropped when the worker ends, and a later push fails.
    std::jthread worker([&, rx = std::move(rx)]() mutable {
        // Blocks until the push that comes after the 20 ms sleep.
        got = rx.pop();
        // No second item comes and the sender is still alive, so the deadline runs out with an
        // empty result rather than closed.
        auto none = rx.pop_until(Clock::now() + 10ms);
        EXPECT_TRUE(none.is_empty());
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tx.push(7));
    worker.join();
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(tx.push(8)) << "the worker's end was dropped when it ended";

    auto [tx2, rx2] = make_work_queue<int>();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(tx2.push(i)) << "unbounded: pushing never waits";
    }
    // Without dropping the sender, the drain loop would block on the 1001st pop instead of ending
    // on the close.
    tx2.reset();
    int count = 0;
    while (rx2.pop()) {
        ++count;
    }
    EXPECT_EQ(count, 1000) << "pop drains, then reports the close";
}

TEST(OneShot, ValueCloseAndReceiverGone) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    {
        auto [tx, rx] = make_oneshot<int>(bell);
        EXPECT_TRUE(rx.try_take().is_empty());
        EXPECT_TRUE(tx.send(5));
        auto got = rx.try_take();
        ASSERT_TRUE(got.is_ready());
        EXPECT_EQ(got.item(), 5);
        // After its one value, the receiver reports closed, not empty.
        EXPECT_TRUE(rx.try_take().is_closed()) << "a one-shot delivers once";
    }
    {
        auto [tx, rx] = make_oneshot<StopSignal>();
        // A sender dropped without sending leaves the receiver closed.
        tx.reset();
        EXPECT_TRUE(rx.try_take().is_closed());
    }
    {
        auto [tx, rx] = make_oneshot<StopSignal>();
        // The sender is alive but silent, so the wait returns empty once the 10 ms deadline
        // passes.
        EXPECT_TRUE(rx.wait_until(Clock::now() + 10ms).is_empty());
        rx.reset();
        // With the receiver gone, a send has nowhere to go and returns false.
        EXPECT_FALSE(tx.send(StopSignal{}));
    }
}

TEST(Doorbell, PollUntilSeesItemFromThreadOrTimesOut) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    auto [tx, rx] = make_oneshot<int>(bell);
    // The value is sent from another thread after 30 ms; the shared doorbell is what wakes the
    // coroutine waiting on the io_context.
    std::jthread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(30ms);
        tx.send(9);
    });
    // The 10 s deadline is only a ceiling; the result comes back as soon as the predicate sees a
    // ready value.
    auto got = run(io, poll_until(*bell, Clock::now() + 10s, [&] { return rx.try_take(); }));
    ASSERT_TRUE(got.is_ready());
    EXPECT_EQ(got.item(), 9);

    // `tx2` stays alive and never sends, so the poll ends on the deadline with empty, not closed.
    auto [tx2, rx2] = make_oneshot<int>(bell);
    auto none = run(io, poll_until(*bell, Clock::now() + 20ms, [&] { return rx2.try_take(); }));
    EXPECT_TRUE(none.is_empty()) << "the deadline passed";
}

// Several worker threads pushing into their own queues (one queue with two producers), one
// consumer selecting fairly: every item arrives, each producer's items in order.
TEST(FairSelector, NoItemLostUnderConcurrentProducers) {
    constexpr int kPerProducer = 20000;
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    struct Item {
        int producer;
        int seq;
    };
    using Event = std::optional<Item>;  // nullopt: a queue closed
    FairSelector<Event> selector(bell);
    std::vector<std::jthread> producers;
    int producer_id = 0;
    // Small capacities make the producers block often, so sends and selects interleave heavily.
    for (std::size_t capacity : {2u, 8u, 4u}) {
        auto [tx, rx] = make_bounded_queue<Item>(capacity, bell);
        // An item becomes an engaged Event; a queue's close becomes nullopt, which the loop
        // counts.
        selector.add_queue(std::move(rx), [](Item item) { return Event(item); },
                           [] { return Event(); });
        auto spawn = [&](BoundedSender<Item> sender) {
            // Ids are taken at spawn time: capacity 2 gets 0, capacity 8 gets 1, capacity 4 gets 2
            // (the clone) and 3, so there are four producers in all.
            producers.emplace_back([id = producer_id++, sender = std::move(sender)]() mutable {
                for (int seq = 0; seq < kPerProducer; ++seq) {
                    ASSERT_TRUE(sender.send(Item{id, seq}));
                }
            });
        };
        // The clone gives the capacity-4 queue a second sender; that queue closes only when both
        // of its threads are done.
        if (capacity == 4u) {
            spawn(tx.clone());
        }
        spawn(std::move(tx));
    }
    const int producer_count = producer_id;
    std::map<int, int> next_seq;
    int closed = 0;
    run(io, [&]() -> asio::awaitable<void> {
        // Three queues, each closing once, so the loop ends after the third nullopt.
        while (closed < 3) {
            Event event = co_await selector.next();
            if (!event) {
                ++closed;
                continue;
            }
            // `operator[]` starts an unseen producer at 0, so each producer's first item must be
            // seq 0 and every later one must follow its predecessor.
            EXPECT_EQ(event->seq, next_seq[event->producer]) << "producer " << event->producer;
            next_seq[event->producer] = event->seq + 1;
        }
    }());
    ASSERT_EQ(static_cast<int>(next_seq.size()), producer_count);
    // The map holds the last seq + 1, which is kPerProducer only if no item was lost.
    for (auto [producer, count] : next_seq) {
        EXPECT_EQ(count, kPerProducer) << "producer " << producer;
    }
    // Once closed, sources no longer count as live.
    EXPECT_EQ(selector.live_sources(), 0u);
}

TEST(FairSelector, BusySourceCannotStarveAnother) {
    asio::io_context io;
    auto bell = std::make_shared<Doorbell>(io.get_executor());
    FairSelector<char> selector(bell, 12345);
    using Polled = FairSelector<char>::Polled;
    // Two sources that are always ready: each pass must pick at random between them.
    selector.add([] { return Polled{'a', false}; });
    selector.add([] { return Polled{'b', false}; });
    std::map<char, int> picks;
    for (int i = 0; i < 2000; ++i) {
        ++picks[*selector.try_next()];
    }
    // Each source should get about 1000 of the 2000 picks; 800 leaves room for chance while still
    // catching a selector that keeps favouring one.
    EXPECT_GT(picks['a'], 800);
    EXPECT_GT(picks['b'], 800);

    // A queue kept full by a hammering thread next to a queue holding one item: the lone
    // item is taken within a few passes, not after the busy queue runs dry.
    FairSelector<char> mixed(bell, 777);
    // The hammer keeps the two-slot busy queue full for the whole loop.
    auto [busy_tx, busy_rx] = make_bounded_queue<char>(2, bell);
    auto [quiet_tx, quiet_rx] = make_bounded_queue<char>(4, bell);
    std::atomic<bool> stop{false};
    std::jthread hammer([&, tx = std::move(busy_tx)]() mutable {
        // `stop` is checked only between sends, so a send that is blocked needs the receiver to go
        // away before the thread can end.
        while (!stop && tx.send('x')) {
        }
    });
    mixed.add_queue(std::move(busy_rx), [](char c) { return c; }, [] { return 'X'; });
    mixed.add_queue(std::move(quiet_rx), [](char c) { return c; }, [] { return 'Q'; });
    ASSERT_TRUE(quiet_tx.send('q'));
    int passes = 0;
    run(io, [&]() -> asio::awaitable<void> {
        // Bounded, so an unfair selector fails here instead of hanging.
        while (passes < 1000 && (co_await mixed.next()) != 'q') {
            // Counts only the non-'q' events taken before the lone item arrives.
            ++passes;
        }
    }());
    stop = true;
    EXPECT_LT(passes, 40);
    // Unblock the hammer: dropping the selector drops its receivers.
    mixed = FairSelector<char>(bell);
}

}  // namespace
}  // namespace zephrane::server
