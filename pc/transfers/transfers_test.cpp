/*
 * Checks the registry through its public calls: which transfers are listed and in what order, what
 * moving a handle does, the cap on the list, and counting from several threads.
 */
#include "pc/transfers/transfers.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tw::transfers {
namespace {

TEST(Transfers, ListedWhileHeldOldestFirst) {
  TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  // The clock reads now by reference, so advancing it gives the second transfer a later start.
  Registry reg([&] { return now; });
  auto a = reg.begin(kSourceLAN, "", 0);
  now += std::chrono::seconds(5);
  auto b = reg.begin(kSourceCloud, "clip.mov", 300);
  a.Describe("IMG_1.HEIC", 1000);
  a.Add(400);
  a.Add(100);

  auto listed = reg.List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Source, "lan");
  EXPECT_EQ(listed[0].Name, "IMG_1.HEIC");
  EXPECT_EQ(listed[0].Received, 500);
  EXPECT_EQ(listed[0].Size, 1000);
  EXPECT_EQ(listed[0].Since, TimePoint(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(listed[1].Source, "cloud");
  EXPECT_EQ(listed[1].Received, 0);
  EXPECT_NE(listed[0].ID, listed[1].ID);

  // A moved handle keeps the transfer; the emptied one does nothing.
  Transfer moved = std::move(a);
  a.Add(7);
  EXPECT_EQ(reg.List().size(), 2u);
  // Assigning an empty handle resets the old one, which takes its entry off the list.
  moved = Transfer();
  listed = reg.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "clip.mov");
}

TEST(Transfers, BoundedListAndConcurrentCounting) {
  Registry reg;
  std::vector<Transfer> held;
  // Makes 74 handles, of which the first 64 are listed; the other 10 have no list entry to remove
  // when cleared.
  for (std::size_t i = 0; i < Registry::kMaxListed + 10; ++i) held.push_back(reg.begin(kSourceLAN));
  EXPECT_EQ(reg.List().size(), Registry::kMaxListed);
  held.clear();
  EXPECT_TRUE(reg.List().empty());

  auto t = reg.begin(kSourceLAN, "big", 4 * 100000);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) t.Add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.List().at(0).Received, 400000);
}

}  // namespace
}  // namespace tw::transfers
