// The lock-order graph: a node for each lock that has been held while its
// thread waited for another, an edge from the held lock to the awaited one.
// A cycle is a set of lock orders that can deadlock. The graph grows with
// use and forgets a lock when told (its node and every edge at it go), so a
// reused address starts afresh.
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

// One edge of a path, as FindPath returns it.
struct OrderStep {
  const void *from;
  const void *to;
  EdgeOrigin origin;
};

class OrderGraph {
 public:
  // Adds the edge from -> to (from != to) unless it is there; true if added.
  bool AddEdge(const void *from, const void *to, const EdgeOrigin &origin);
  // The edge's origin, or null if there is no such edge.
  const EdgeOrigin *FindEdge(const void *from, const void *to);
  // Looks for a path of one or more edges from `start` to any of the `count`
  // locks at `targets`; on success `path` holds its edges, in order.
  bool FindPath(const void *start, const void *const *targets, std::size_t count,
                Vector<OrderStep> *path);
  // Forgets `lock`: its node and every edge from or to it. True if it had
  // any edge.
  bool RemoveNode(const void *lock);

  std::size_t EdgeCount() const { return edgeCount_; }
  std::size_t NodeCount() const { return nodeCount_; }
  // Gives back every table; the graph is empty afterwards.
  void Free();

 private:
  struct OutEdge {
    uint32_t to;  // node index
    EdgeOrigin origin;
  };
  struct Node {
    const void *lock;  // null: a free node
    Vector<OutEdge> out;
    Vector<uint32_t> in;  // the nodes with an edge to this one
    uint32_t visited;     // the search that saw it last
    uint32_t target;      // the search for which it is a target
  };
  // Where an edge sits in its nodes' lists.
  struct EdgePlace {
    uint32_t inOut;  // index in from's out
    uint32_t inIn;   // index in to's in
  };

  uint32_t NodeOf(const void *lock);  // added if new
  void RemoveOut(uint32_t from, uint32_t index);
  void RemoveIn(uint32_t to, uint32_t index);

  Vector<Node> nodes_;
  Vector<uint32_t> freeNodes_;
  AddressMap<uint32_t> nodeOf_;  // lock -> 1 + node index
  HashMap<LockPair, EdgePlace> edges_;
  std::size_t edgeCount_ = 0;
  std::size_t nodeCount_ = 0;
  uint32_t search_ = 0;
  struct Frame {
    uint32_t node;
    uint32_t next;  // the next out edge to follow
  };
  Vector<Frame> stack_;
};

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_ORDER_GRAPH_H
