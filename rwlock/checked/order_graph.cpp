// The lock-order graph (see order_graph.h).
//
// An edge from -> to with place(from) < place(to) keeps the order. One with
// place(to) < place(from) does not, and only the nodes placed in between can
// be affected: the search goes forwards from `to` through nodes placed below
// `from` (reaching `from` is a cycle) and backwards from `from` through
// nodes placed above `to`. The nodes found backwards then take the lowest
// of the places the two sets held, in their old order, and those found
// forwards the rest, in theirs: every edge goes up again.
#include "rwlock/checked/order_graph.h"

#include <algorithm>

namespace rwlock {
namespace checked {

uint32_t OrderGraph::NodeOf(const void *lock) {
  bool added = false;
  uint32_t *cell = nodeOf_.FindOrAdd(lock, &added);
  if (!added) return *cell - 1;
  const uint32_t index = TakeIndex(nodes_, freeNodes_);
  nodes_[index].lock = lock;
  nodes_[index].place = nextPlace_++;
  nodes_[index].visited = 0;
  *cell = index + 1;
  ++nodeCount_;
  return index;
}

uint32_t OrderGraph::NewSearch() {
  if (++search_ == 0) {  // the stamps wrapped: clear them
    for (Node &node : nodes_) node.visited = 0;
    search_ = 1;
  }
  return search_;
}

OrderGraph::Added OrderGraph::AddEdge(const void *from, const void *to, const EdgeOrigin &origin,
                                      Vector<OrderStep> *cycle) {
  lastVisits_ = 0;
  if (edges_.Find(LockPair{from, to}) != nullptr) return kKnown;
  const uint32_t f = NodeOf(from);
  const uint32_t t = NodeOf(to);
  if (nodes_[t].place < nodes_[f].place) {
    const uint32_t mark = NewSearch();
    if (SearchForward(t, f, nodes_[f].place, mark, cycle)) return kCycle;
    SearchBackward(f, nodes_[t].place, mark);
    Reorder();
  }
  EdgePlace *place = edges_.FindOrAdd(LockPair{from, to});
  place->inOut = static_cast<uint32_t>(nodes_[f].out.size());
  place->inIn = static_cast<uint32_t>(nodes_[t].in.size());
  nodes_[f].out.push_back(OutEdge{t, origin});
  nodes_[t].in.push_back(f);
  ++edgeCount_;
  return kAdded;
}

// Depth first from `start` through nodes placed below `below`, collecting
// them in forward_; true (with the path in `cycle`) if it reaches `end`.
bool OrderGraph::SearchForward(uint32_t start, uint32_t end, uint64_t below, uint32_t mark,
                               Vector<OrderStep> *cycle) {
  forward_.clear();
  stack_.clear();
  stack_.push_back(Frame{start, 0});
  nodes_[start].visited = mark;
  forward_.push_back(start);
  while (!stack_.empty()) {
    Frame &top = stack_.back();
    Node &node = nodes_[top.node];
    if (top.next == node.out.size()) {
      stack_.pop_back();
      continue;
    }
    const uint32_t next = node.out[top.next++].to;
    Node &reached = nodes_[next];
    if (next == end) {
      cycle->clear();
      stack_.push_back(Frame{next, 0});
      for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
        const Node &stepFrom = nodes_[stack_[i].node];
        const OutEdge &edge = stepFrom.out[stack_[i].next - 1];
        cycle->push_back(OrderStep{stepFrom.lock, nodes_[edge.to].lock, edge.origin});
      }
      lastVisits_ = forward_.size();
      return true;
    }
    if (reached.visited == mark || reached.place >= below) continue;
    reached.visited = mark;
    forward_.push_back(next);
    stack_.push_back(Frame{next, 0});
  }
  lastVisits_ = forward_.size();
  return false;
}

// Depth first from `start` against the edges, through nodes placed above
// `above`, collecting them in backward_. The forward set cannot be met: a
// node in both would close a cycle, which the forward search has ruled out.
void OrderGraph::SearchBackward(uint32_t start, uint64_t above, uint32_t mark) {
  backward_.clear();
  stack_.clear();
  stack_.push_back(Frame{start, 0});
  nodes_[start].visited = mark;
  backward_.push_back(start);
  while (!stack_.empty()) {
    Frame &top = stack_.back();
    Node &node = nodes_[top.node];
    if (top.next == node.in.size()) {
      stack_.pop_back();
      continue;
    }
    const uint32_t next = node.in[top.next++];
    Node &reached = nodes_[next];
    if (reached.visited == mark || reached.place <= above) continue;
    reached.visited = mark;
    backward_.push_back(next);
    stack_.push_back(Frame{next, 0});
  }
  lastVisits_ += backward_.size();
}

void OrderGraph::Reorder() {
  const auto byPlace = [this](uint32_t a, uint32_t b) { return nodes_[a].place < nodes_[b].place; };
  std::sort(backward_.begin(), backward_.end(), byPlace);
  std::sort(forward_.begin(), forward_.end(), byPlace);
  places_.clear();
  for (uint32_t node : backward_) places_.push_back(nodes_[node].place);
  for (uint32_t node : forward_) places_.push_back(nodes_[node].place);
  std::sort(places_.begin(), places_.end());
  std::size_t next = 0;
  for (uint32_t node : backward_) nodes_[node].place = places_[next++];
  for (uint32_t node : forward_) nodes_[node].place = places_[next++];
}

const EdgeOrigin *OrderGraph::FindEdge(const void *from, const void *to) {
  const EdgePlace *place = edges_.Find(LockPair{from, to});
  if (place == nullptr) return nullptr;
  return &nodes_[*nodeOf_.Find(from) - 1].out[place->inOut].origin;
}

bool OrderGraph::OrderHolds() const {
  for (const Node &node : nodes_) {
    if (node.lock == nullptr) continue;
    for (const OutEdge &edge : node.out)
      if (nodes_[edge.to].place <= node.place) return false;
  }
  return true;
}

// Drops out[index] of node `from`, moving the last edge into its place.
void OrderGraph::RemoveOut(uint32_t from, uint32_t index) {
  Vector<OutEdge> &out = nodes_[from].out;
  if (index + 1 != out.size()) {
    out[index] = out.back();
    edges_.Find(LockPair{nodes_[from].lock, nodes_[out[index].to].lock})->inOut = index;
  }
  out.pop_back();
}

// Drops in[index] of node `to`, moving the last entry into its place.
void OrderGraph::RemoveIn(uint32_t to, uint32_t index) {
  Vector<uint32_t> &in = nodes_[to].in;
  if (index + 1 != in.size()) {
    in[index] = in.back();
    edges_.Find(LockPair{nodes_[in[index]].lock, nodes_[to].lock})->inIn = index;
  }
  in.pop_back();
}

bool OrderGraph::RemoveNode(const void *lock) {
  const uint32_t *cell = nodeOf_.Find(lock);
  if (cell == nullptr) return false;
  const uint32_t n = *cell - 1;
  Node &node = nodes_[n];
  const bool hadEdges = !node.out.empty() || !node.in.empty();
  // Edges out of it leave their targets' in lists; edges into it leave
  // their sources' out lists. The others keep their places: removing
  // edges never breaks the order.
  while (!node.out.empty()) {
    const uint32_t to = node.out.back().to;
    const LockPair key{lock, nodes_[to].lock};
    RemoveIn(to, edges_.Find(key)->inIn);
    edges_.Remove(key);
    node.out.pop_back();
    --edgeCount_;
  }
  while (!node.in.empty()) {
    const uint32_t from = node.in.back();
    const LockPair key{nodes_[from].lock, lock};
    RemoveOut(from, edges_.Find(key)->inOut);
    edges_.Remove(key);
    node.in.pop_back();
    --edgeCount_;
  }
  node.out.Free();
  node.in.Free();
  node.lock = nullptr;
  node.visited = 0;
  nodeOf_.Remove(lock);
  freeNodes_.push_back(n);
  --nodeCount_;
  return hadEdges;
}

void OrderGraph::Free() {
  for (Node &node : nodes_) {
    node.out.Free();
    node.in.Free();
  }
  nodes_.Free();
  freeNodes_.Free();
  nodeOf_.Free();
  edges_.Free();
  stack_.Free();
  forward_.Free();
  backward_.Free();
  places_.Free();
  edgeCount_ = nodeCount_ = lastVisits_ = 0;
  nextPlace_ = 0;
  search_ = 0;
}

}  // namespace checked
}  // namespace rwlock
