// The shared block store and its registry.
#include "net/http/blockcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::vector<uint8_t> bytesOf(uint8_t v) { return std::vector<uint8_t>(16, v); }

bool never() { return false; }

}  // namespace

TEST(HttpBlockStore, EvictsTheLeastRecentlyUsedBeyond96) {
    net::SdilenaZasoba store;
    for (uint64_t i = 0; i < 96; ++i) store.store(i, bytesOf(static_cast<uint8_t>(i)));
    // Touching block 0 makes block 1 the oldest.
    ASSERT_NE(store.waitForBlock(0, 0, never), nullptr);
    store.store(96, bytesOf(96));
    EXPECT_TRUE(store.contains(0));
    EXPECT_FALSE(store.contains(1));
    EXPECT_TRUE(store.contains(96));
    // A reader keeps its block even after eviction.
    net::Block held = store.waitForBlock(2, 0, never);
    store.store(97, bytesOf(97));
    EXPECT_FALSE(store.contains(3));
    store.store(98, bytesOf(98));
    store.store(99, bytesOf(99));
    EXPECT_EQ(held->at(0), 2);
    // Evicted storage comes back as download buffers, but never a held block's.
    for (uint64_t i = 100; i < 110; ++i) store.store(i, bytesOf(static_cast<uint8_t>(i)));
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> buffer = store.takeBuffer(16);
        ASSERT_EQ(buffer.size(), 16u);
        std::fill(buffer.begin(), buffer.end(), 0xEE);
    }
    EXPECT_EQ(*held, bytesOf(2));
    EXPECT_EQ(store.takeBuffer(3).size(), 3u);
}

TEST(HttpBlockStore, FetchBookkeepingAndWaits) {
    net::SdilenaZasoba store;
    EXPECT_TRUE(store.beginFetch(5));
    EXPECT_FALSE(store.beginFetch(5));  // another source fetches it
    EXPECT_EQ(store.firstMissing(4, 6)->block, 4u);
    EXPECT_FALSE(store.firstMissing(4, 6)->inFlight);
    EXPECT_TRUE(store.firstMissing(5, 6)->inFlight);
    EXPECT_EQ(store.waitForBlock(5, 0, never), nullptr);  // budget 0 returns at once

    // A failed download ends the fetch without a block and wakes the waiter,
    // whose predicate then lets it go.
    std::atomic<bool> giveUp{false};
    std::thread waiter([&] { EXPECT_EQ(store.waitForBlock(5, -1, [&] { return giveUp.load(); }), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    giveUp.store(true);
    store.endFetch(5);
    waiter.join();
    EXPECT_TRUE(store.beginFetch(5));

    store.store(5, bytesOf(5));
    store.endFetch(5);
    EXPECT_FALSE(store.beginFetch(5));  // cached
    store.store(6, bytesOf(6));
    store.store(8, bytesOf(8));
    EXPECT_EQ(store.contiguousFrom(5, 10), 2u);
    EXPECT_EQ(store.contiguousFrom(5, 5), 1u);
    EXPECT_EQ(store.firstMissing(5, 10)->block, 7u);
    EXPECT_FALSE(store.firstMissing(5, 6).has_value());
}

TEST(HttpBlockStore, RegistrySharesByAddressSizeAndValidator) {
    auto a = net::sharedStoreFor("http://h/x", 1000, u"E:\"1\"");
    auto b = net::sharedStoreFor("http://h/x", 1000, u"E:\"1\"");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, net::sharedStoreFor("http://h/x", 1001, u"E:\"1\""));
    EXPECT_NE(a, net::sharedStoreFor("http://h/x", 1000, u"E:\"2\""));
    EXPECT_NE(a, net::sharedStoreFor("http://h/x", 1000, u""));
    a->store(0, bytesOf(1));
    const std::weak_ptr<net::SdilenaZasoba> old = a;
    a.reset();
    b.reset();
    EXPECT_TRUE(old.expired());
    auto fresh = net::sharedStoreFor("http://h/x", 1000, u"E:\"1\"");
    EXPECT_FALSE(fresh->contains(0));
}
