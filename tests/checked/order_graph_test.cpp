// The checker's lock-order graph on its own: edges, the cycles they would
// close, the topological order that lets an edge in agreement with it pass
// without a search, and nodes that go with every edge at them.
#include "rwlock/checked/order_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using rwlock::checked::EdgeOrigin;
using rwlock::checked::OrderGraph;
using rwlock::checked::OrderStep;
using rwlock::checked::Vector;

// Stand-ins for locks: only their addresses matter.
char locks[64];
const void *L(int i) { return &locks[i]; }

class OrderGraphTest : public testing::Test {
 protected:
  ~OrderGraphTest() override {
    cycle.Free();
    graph.Free();
  }
  OrderGraph::Added Add(const void *from, const void *to, uint32_t thread = 1) {
    return graph.AddEdge(from, to, EdgeOrigin{thread, 0, nullptr}, &cycle);
  }
  OrderGraph::Added Add(int from, int to, uint32_t thread = 1) {
    return Add(L(from), L(to), thread);
  }
  OrderGraph graph;
  Vector<OrderStep> cycle;
};

TEST_F(OrderGraphTest, AnEdgeIsAddedOnceAndKeepsItsFirstOrigin) {
  EXPECT_EQ(graph.AddEdge(L(0), L(1), EdgeOrigin{7, 3, L(9)}, &cycle), OrderGraph::kAdded);
  EXPECT_EQ(graph.AddEdge(L(0), L(1), EdgeOrigin{8, 4, nullptr}, &cycle), OrderGraph::kKnown);
  ASSERT_NE(graph.FindEdge(L(0), L(1)), nullptr);
  EXPECT_EQ(graph.FindEdge(L(0), L(1))->thread, 7u);
  EXPECT_EQ(graph.FindEdge(L(0), L(1))->caller, L(9));
  EXPECT_EQ(graph.FindEdge(L(1), L(0)), nullptr);
  EXPECT_EQ(graph.EdgeCount(), 1u);
  EXPECT_EQ(graph.NodeCount(), 2u);
}

TEST_F(OrderGraphTest, AnEdgeThatClosesACycleIsRefusedWithThePathBack) {
  // 0 -> 1 -> 2 -> 3, and a branch 1 -> 4 that leads nowhere.
  Add(0, 1);
  Add(1, 4);
  Add(1, 2, 2);
  Add(2, 3, 3);
  ASSERT_EQ(Add(3, 0, 9), OrderGraph::kCycle);
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(cycle[0].from, L(0));
  EXPECT_EQ(cycle[0].to, L(1));
  EXPECT_EQ(cycle[1].from, L(1));
  EXPECT_EQ(cycle[1].to, L(2));
  EXPECT_EQ(cycle[1].origin.thread, 2u);
  EXPECT_EQ(cycle[2].to, L(3));
  EXPECT_EQ(graph.FindEdge(L(3), L(0)), nullptr);  // not added
  EXPECT_EQ(graph.EdgeCount(), 4u);
  EXPECT_EQ(Add(4, 1), OrderGraph::kCycle);
  EXPECT_EQ(Add(4, 3), OrderGraph::kAdded);  // a diamond, no cycle
  EXPECT_EQ(Add(2, 1), OrderGraph::kCycle);
  EXPECT_TRUE(graph.OrderHolds());
}

TEST_F(OrderGraphTest, EdgesThatAgreeWithTheOrderCostNoSearch) {
  for (int i = 0; i + 1 < 40; ++i) {
    ASSERT_EQ(Add(i, i + 1), OrderGraph::kAdded);
    EXPECT_EQ(graph.LastSearchVisits(), 0u) << i;
  }
  for (int i = 0; i + 5 < 40; ++i) {
    Add(i, i + 5);
    EXPECT_EQ(graph.LastSearchVisits(), 0u) << i;
  }
}

// Against a plain reachability search over the same edges: every edge
// offered in a random order is refused exactly when it would close a
// cycle, and the order holds after each one.
TEST_F(OrderGraphTest, RefusesExactlyTheEdgesThatCloseACycle) {
  constexpr int kNodes = 24;
  std::mt19937 random(7);
  std::vector<std::vector<bool>> edge(kNodes, std::vector<bool>(kNodes, false));
  const auto reaches = [&](int from, int to) {
    std::vector<bool> seen(kNodes, false);
    std::vector<int> stack{from};
    seen[from] = true;
    while (!stack.empty()) {
      const int node = stack.back();
      stack.pop_back();
      if (node == to) return true;
      for (int next = 0; next < kNodes; ++next)
        if (edge[node][next] && !seen[next]) seen[next] = true, stack.push_back(next);
    }
    return false;
  };
  int refused = 0;
  for (int round = 0; round < 600; ++round) {
    const int from = static_cast<int>(random() % kNodes);
    const int to = static_cast<int>(random() % kNodes);
    if (from == to) continue;
    const bool known = edge[from][to];
    const bool closes = !known && reaches(to, from);
    const OrderGraph::Added added = Add(from, to);
    ASSERT_EQ(added, known    ? OrderGraph::kKnown
                     : closes ? OrderGraph::kCycle
                              : OrderGraph::kAdded)
        << round;
    if (added == OrderGraph::kCycle) {
      ++refused;
      ASSERT_FALSE(cycle.empty());
      EXPECT_EQ(cycle[0].from, L(to));
      EXPECT_EQ(cycle.back().to, L(from));
      for (std::size_t i = 0; i < cycle.size(); ++i) {
        EXPECT_NE(graph.FindEdge(cycle[i].from, cycle[i].to), nullptr);
        if (i > 0) {
          EXPECT_EQ(cycle[i].from, cycle[i - 1].to);
        }
      }
    }
    if (added == OrderGraph::kAdded) edge[from][to] = true;
    ASSERT_TRUE(graph.OrderHolds()) << round;
  }
  EXPECT_GT(refused, 10);
}

// The cycle is found by a search of the few nodes placed between the new
// edge's ends, not of the 100,000 that its head also reaches: a search
// from y that followed y's first edge would walk the whole chain first.
TEST_F(OrderGraphTest, FindsACycleBehindManyUnrelatedNodesByASearchOfTheFewBetween) {
  constexpr int kChain = 100000;
  static char chain[kChain];
  static char x, y, m;
  Add(&m, &x);
  Add(&y, &chain[0]);
  for (int i = 0; i + 1 < kChain; ++i) ASSERT_EQ(Add(&chain[i], &chain[i + 1]), OrderGraph::kAdded);
  ASSERT_EQ(Add(&y, &m), OrderGraph::kAdded);  // placed y below m, below x
  EXPECT_LE(graph.LastSearchVisits(), 3u);
  ASSERT_EQ(Add(&x, &y), OrderGraph::kCycle);
  EXPECT_LE(graph.LastSearchVisits(), 3u);
  ASSERT_EQ(cycle.size(), 2u);
  EXPECT_EQ(cycle[0].from, &y);
  EXPECT_EQ(cycle[0].to, &m);
  EXPECT_EQ(cycle[1].to, &x);
  // Into the chain from its far end: the search is the chain itself.
  ASSERT_EQ(Add(&chain[kChain - 1], &y), OrderGraph::kCycle);
  EXPECT_EQ(cycle.size(), static_cast<std::size_t>(kChain));
  EXPECT_GT(graph.NodeCount(), static_cast<std::size_t>(kChain));
}

// Edges of a chain offered from its far end, each against the order so
// far: every one moves a growing piece, and the order holds throughout.
TEST_F(OrderGraphTest, AChainBuiltBackwardsKeepsTheOrder) {
  constexpr int kChain = 2000;
  static char chain[kChain];
  for (int i = kChain - 2; i >= 0; --i)
    ASSERT_EQ(Add(&chain[i], &chain[i + 1]), OrderGraph::kAdded) << i;
  EXPECT_TRUE(graph.OrderHolds());
  EXPECT_EQ(Add(&chain[kChain - 1], &chain[0]), OrderGraph::kCycle);
  EXPECT_EQ(cycle.size(), static_cast<std::size_t>(kChain - 1));
}

TEST_F(OrderGraphTest, ARemovedNodeTakesEveryEdgeAtItAlong) {
  Add(0, 1);
  Add(1, 2);
  Add(2, 5);
  Add(3, 1);
  Add(1, 4);
  EXPECT_TRUE(graph.RemoveNode(L(1)));
  EXPECT_EQ(graph.EdgeCount(), 1u);  // 2 -> 5 stays
  EXPECT_EQ(graph.NodeCount(), 5u);  // 0, 2, 3, 4 and 5 stay, edges or not
  EXPECT_EQ(graph.FindEdge(L(3), L(1)), nullptr);
  EXPECT_EQ(Add(2, 0), OrderGraph::kAdded);  // 0 no longer reaches 2
  EXPECT_FALSE(graph.RemoveNode(L(4)));      // it had an edge only through 1
  EXPECT_FALSE(graph.RemoveNode(L(6)));      // never there
  // The address starts afresh: the reverse order is no cycle.
  EXPECT_EQ(Add(4, 3), OrderGraph::kAdded);
  EXPECT_EQ(Add(1, 0), OrderGraph::kAdded);
  EXPECT_EQ(Add(5, 1), OrderGraph::kAdded);
  EXPECT_EQ(Add(0, 5), OrderGraph::kCycle);  // 5 -> 1 -> 0, closed by 0 -> 5
  EXPECT_TRUE(graph.OrderHolds());
}

// Many edges at one node, removed in an order unlike the one they were
// added in: each removal moves another edge into the hole it leaves.
TEST_F(OrderGraphTest, RemovalsKeepTheRestFindable) {
  constexpr int kOthers = 60;
  for (int i = 1; i <= kOthers; ++i) Add(i % 2 == 0 ? 0 : i, i % 2 == 0 ? i : 0);
  for (int i = 1; i <= kOthers; ++i) Add(i % 2 == 0 ? i : 0, i % 2 == 0 ? 0 : i);
  EXPECT_EQ(graph.EdgeCount(), static_cast<std::size_t>(kOthers));
  for (int i = 1; i <= kOthers; i += 4) graph.RemoveNode(L(i));
  for (int i = 2; i <= kOthers; i += 2) EXPECT_NE(graph.FindEdge(L(0), L(i)), nullptr) << i;
  for (int i = 3; i <= kOthers; i += 4) {
    EXPECT_NE(graph.FindEdge(L(i), L(0)), nullptr) << i;
    EXPECT_EQ(Add(2, i), OrderGraph::kCycle) << i;  // i -> 0 -> 2
  }
  graph.RemoveNode(L(0));
  EXPECT_EQ(graph.EdgeCount(), 0u);
  for (int i = 3; i <= kOthers; i += 4) EXPECT_EQ(Add(2, i), OrderGraph::kAdded);
  EXPECT_TRUE(graph.OrderHolds());
}

}  // namespace
