// The lock-order graph: a node for each lock that has been held while its
// thread waited for another, an edge from the held lock to the awaited one.
// A cycle is a set of lock orders that can deadlock, so the graph is kept
// free of cycles: an edge that would close one is refused and the cycle is
// returned instead.
//
// The nodes are kept in a topological order (every edge goes from a lower
// place to a higher one), kept up to date edge by edge by the method of
// Pearce and Kelly: an edge that agrees with the order costs a table look-up
// and nothing else; one that does not searches only the nodes whose places
// lie between its two ends, and moves just those. There is no limit on the
// search and none on the graph's size. The graph forgets a lock when told
// (its node and every edge at it go), so a reused address starts afresh.
//
// Not thread-safe: its user keeps one lock around every call. Standalone
// (it knows nothing of RWLock or threads), so that it can be tested alone.
#ifndef RWLOCK_CHECKED_ORDER_GRAPH_H
#define RWLOCK_CHECKED_ORDER_GRAPH_H

#include <cstddef>
#include <cstdint>

#include "rwlock/checked/growable.h"

namespace rwlock {
namespace checked {

// Who first made an edge: the thread's serial, the operation (an
// RWLOCK_CHECK_ value) and the caller's address, where known.
struct EdgeOrigin {
  uint32_t thread;
  int32_t operation;
  const void *caller;
};

// One edge of a path, as AddEdge returns a cycle.
struct OrderStep {
  const void *from;
  const void *to;
  EdgeOrigin origin;
};

class OrderGraph {
 public:
  enum Added { kKnown, kAdded, kCycle };
  // Adds the edge from -> to (from != to). kKnown: it was there already;
  // kAdded: it is now; kCycle: the graph has a path from `to` back to
  // `from`, which `cycle` then holds, edge by edge, and the edge is not
  // added.
  Added AddEdge(const void *from, const void *to, const EdgeOrigin &origin,
                Vector<OrderStep> *cycle);
  // The edge's origin, or null if there is no such edge.
  const EdgeOrigin *FindEdge(const void *from, const void *to);
  // Forgets `lock`: its node and every edge from or to it. True if it had
  // any edge.
  bool RemoveNode(const void *lock);

  std::size_t EdgeCount() const { return edgeCount_; }
  std::size_t NodeCount() const { return nodeCount_; }
  // Nodes that the last AddEdge looked at: 0 for an edge that agreed with
  // the order, else at most the nodes placed between the edge's two ends.
  std::size_t LastSearchVisits() const { return lastVisits_; }
  // Whether every edge goes from a lower place to a higher one (for tests).
  bool OrderHolds() const;
  // Gives back every table; the graph is empty afterwards.
  void Free();

 private:
  struct OutEdge {
    uint32_t to;  // node index
    EdgeOrigin origin;
  };
  struct Node {
    const void *lock;  // null: a free node
    uint64_t place;    // in the topological order: every edge goes up
    Vector<OutEdge> out;
    Vector<uint32_t> in;  // the nodes with an edge to this one
    uint32_t visited;     // the search that saw it last
  };
  // Where an edge sits in its nodes' lists.
  struct EdgePlace {
    uint32_t inOut;  // index in from's out
    uint32_t inIn;   // index in to's in
  };
  struct Frame {
    uint32_t node;
    uint32_t next;  // the next edge to follow
  };

  uint32_t NodeOf(const void *lock);  // added if new, at the top of the order
  uint32_t NewSearch();
  bool SearchForward(uint32_t start, uint32_t end, uint64_t below, uint32_t mark,
                     Vector<OrderStep> *cycle);
  void SearchBackward(uint32_t start, uint64_t above, uint32_t mark);
  void Reorder();
  void RemoveOut(uint32_t from, uint32_t index);
  void RemoveIn(uint32_t to, uint32_t index);

  Vector<Node> nodes_;
  Vector<uint32_t> freeNodes_;
  AddressMap<uint32_t> nodeOf_;  // lock -> 1 + node index
  HashMap<LockPair, EdgePlace> edges_;
  std::size_t edgeCount_ = 0;
  std::size_t nodeCount_ = 0;
  std::size_t lastVisits_ = 0;
  uint64_t nextPlace_ = 0;
  uint32_t search_ = 0;
  Vector<Frame> stack_;
  Vector<uint32_t> forward_;   // reached from the new edge's head
  Vector<uint32_t> backward_;  // reaching its tail
  Vector<uint64_t> places_;
};

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_ORDER_GRAPH_H
