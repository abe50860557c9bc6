// The checker's lock-order graph on its own: edges, paths through them, and
// nodes that go with every edge at them.
#include "rwlock/checked/order_graph.h"

#include <gtest/gtest.h>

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
    path.Free();
    graph.Free();
  }
  bool Path(int from, std::vector<int> to) {
    std::vector<const void *> targets;
    for (int i : to) targets.push_back(L(i));
    return graph.FindPath(L(from), targets.data(), targets.size(), &path);
  }
  void Add(int from, int to, uint32_t thread = 1) {
    graph.AddEdge(L(from), L(to), EdgeOrigin{thread, 0, nullptr});
  }
  OrderGraph graph;
  Vector<OrderStep> path;
};

TEST_F(OrderGraphTest, AnEdgeIsAddedOnceAndKeepsItsFirstOrigin) {
  EXPECT_TRUE(graph.AddEdge(L(0), L(1), EdgeOrigin{7, 3, L(9)}));
  EXPECT_FALSE(graph.AddEdge(L(0), L(1), EdgeOrigin{8, 4, nullptr}));
  ASSERT_NE(graph.FindEdge(L(0), L(1)), nullptr);
  EXPECT_EQ(graph.FindEdge(L(0), L(1))->thread, 7u);
  EXPECT_EQ(graph.FindEdge(L(0), L(1))->caller, L(9));
  EXPECT_EQ(graph.FindEdge(L(1), L(0)), nullptr);
  EXPECT_EQ(graph.EdgeCount(), 1u);
  EXPECT_EQ(graph.NodeCount(), 2u);
}

TEST_F(OrderGraphTest, FindsAPathToAnyTargetWithItsEdgesInOrder) {
  // 0 -> 1 -> 2 -> 3, and a branch 1 -> 4 that leads nowhere.
  Add(0, 1);
  Add(1, 4);
  Add(1, 2, 2);
  Add(2, 3, 3);
  ASSERT_TRUE(Path(0, {3}));
  ASSERT_EQ(path.size(), 3u);
  EXPECT_EQ(path[0].from, L(0));
  EXPECT_EQ(path[1].from, L(1));
  EXPECT_EQ(path[1].to, L(2));
  EXPECT_EQ(path[1].origin.thread, 2u);
  EXPECT_EQ(path[2].to, L(3));
  EXPECT_TRUE(Path(2, {5, 3}));
  EXPECT_FALSE(Path(3, {0, 1, 2}));  // edges are followed forwards only
  EXPECT_FALSE(Path(0, {5}));        // not in the graph
  EXPECT_FALSE(Path(5, {0}));
}

TEST_F(OrderGraphTest, SearchesEndOnGraphsWithCyclesAndSharedNodes) {
  // A diamond with a cycle on one side: 0 -> 1 -> 3, 0 -> 2 -> 3, 3 -> 1.
  Add(0, 1);
  Add(0, 2);
  Add(1, 3);
  Add(2, 3);
  Add(3, 1);
  EXPECT_FALSE(Path(0, {4}));
  EXPECT_TRUE(Path(3, {3}));  // round the cycle back to the start
  EXPECT_TRUE(Path(2, {1}));
}

TEST_F(OrderGraphTest, ARemovedNodeTakesEveryEdgeAtItAlong) {
  Add(0, 1);
  Add(1, 2);
  Add(2, 0);
  Add(3, 1);
  Add(1, 4);
  EXPECT_TRUE(graph.RemoveNode(L(1)));
  EXPECT_EQ(graph.EdgeCount(), 1u);  // 2 -> 0 stays
  EXPECT_EQ(graph.NodeCount(), 4u);  // 0, 2, 3 and 4 stay, edges or not
  EXPECT_FALSE(Path(0, {2}));
  EXPECT_TRUE(Path(2, {0}));
  EXPECT_EQ(graph.FindEdge(L(3), L(1)), nullptr);
  EXPECT_FALSE(graph.RemoveNode(L(4)));  // it had an edge only through 1
  EXPECT_FALSE(graph.RemoveNode(L(5)));  // never there
  // The address starts afresh: the reverse order is no cycle.
  Add(1, 0);
  EXPECT_FALSE(Path(0, {1}));
}

// Many edges at one node, removed in an order unlike the one they were
// added in: each removal moves another edge into the hole it leaves.
TEST_F(OrderGraphTest, RemovalsKeepTheRestFindable) {
  constexpr int kOthers = 60;
  for (int i = 1; i <= kOthers; ++i) {
    Add(0, i);
    Add(i, 0);
  }
  EXPECT_EQ(graph.EdgeCount(), 2u * kOthers);
  for (int i = 1; i <= kOthers; i += 2) graph.RemoveNode(L(i));
  EXPECT_EQ(graph.EdgeCount(), static_cast<std::size_t>(kOthers));
  for (int i = 2; i <= kOthers; i += 2) {
    EXPECT_NE(graph.FindEdge(L(0), L(i)), nullptr) << i;
    EXPECT_NE(graph.FindEdge(L(i), L(0)), nullptr) << i;
    EXPECT_TRUE(Path(i, {0}));
  }
  graph.RemoveNode(L(0));
  EXPECT_EQ(graph.EdgeCount(), 0u);
  for (int i = 2; i <= kOthers; i += 2) EXPECT_FALSE(Path(i, {0}));
}

// A long chain: the search needs no recursion and no fixed limit.
TEST_F(OrderGraphTest, FindsTheEndOfAChainOfAHundredThousand) {
  static char chain[100001];
  for (int i = 0; i < 100000; ++i)
    graph.AddEdge(&chain[i], &chain[i + 1], EdgeOrigin{1, 0, nullptr});
  const void *end = &chain[100000];
  ASSERT_TRUE(graph.FindPath(&chain[0], &end, 1, &path));
  EXPECT_EQ(path.size(), 100000u);
}

}  // namespace
