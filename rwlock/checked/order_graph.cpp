// The lock-order graph (see order_graph.h).
#include "rwlock/checked/order_graph.h"

namespace rwlock {
namespace checked {

uint32_t OrderGraph::NodeOf(const void *lock) {
  bool added = false;
  uint32_t *slot = nodeOf_.FindOrAdd(lock, &added);
  if (!added) return *slot - 1;
  const uint32_t index = TakeIndex(nodes_, freeNodes_);
  nodes_[index].lock = lock;
  *slot = index + 1;
  ++nodeCount_;
  return index;
}

bool OrderGraph::AddEdge(const void *from, const void *to, const EdgeOrigin &origin) {
  bool added = false;
  EdgePlace *place = edges_.FindOrAdd(LockPair{from, to}, &added);
  if (!added) return false;
  const uint32_t f = NodeOf(from);
  const uint32_t t = NodeOf(to);
  place->inOut = static_cast<uint32_t>(nodes_[f].out.size());
  place->inIn = static_cast<uint32_t>(nodes_[t].in.size());
  nodes_[f].out.push_back(OutEdge{t, origin});
  nodes_[t].in.push_back(f);
  ++edgeCount_;
  return true;
}

const EdgeOrigin *OrderGraph::FindEdge(const void *from, const void *to) {
  const EdgePlace *place = edges_.Find(LockPair{from, to});
  if (place == nullptr) return nullptr;
  return &nodes_[*nodeOf_.Find(from) - 1].out[place->inOut].origin;
}

bool OrderGraph::FindPath(const void *start, const void *const *targets, std::size_t count,
                          Vector<OrderStep> *path) {
  path->clear();
  const uint32_t *first = nodeOf_.Find(start);
  if (first == nullptr) return false;
  if (++search_ == 0) {  // the stamps wrapped: clear them
    for (Node &node : nodes_) node.visited = node.target = 0;
    search_ = 1;
  }
  bool anyTarget = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (const uint32_t *target = nodeOf_.Find(targets[i])) {
      nodes_[*target - 1].target = search_;
      anyTarget = true;
    }
  }
  if (!anyTarget) return false;
  stack_.clear();
  stack_.push_back(Frame{*first - 1, 0});
  nodes_[*first - 1].visited = search_;
  while (!stack_.empty()) {
    Frame &top = stack_.back();
    Node &node = nodes_[top.node];
    if (top.next == node.out.size()) {
      stack_.pop_back();
      continue;
    }
    const uint32_t next = node.out[top.next++].to;
    Node &reached = nodes_[next];
    if (reached.target == search_) {
      stack_.push_back(Frame{next, 0});
      for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
        const Node &from = nodes_[stack_[i].node];
        const OutEdge &edge = from.out[stack_[i].next - 1];
        path->push_back(OrderStep{from.lock, nodes_[edge.to].lock, edge.origin});
      }
      return true;
    }
    if (reached.visited == search_) continue;
    reached.visited = search_;
    stack_.push_back(Frame{next, 0});
  }
  return false;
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
  const uint32_t *slot = nodeOf_.Find(lock);
  if (slot == nullptr) return false;
  const uint32_t n = *slot - 1;
  Node &node = nodes_[n];
  const bool hadEdges = !node.out.empty() || !node.in.empty();
  // Edges out of it leave their targets' in lists; edges into it leave
  // their sources' out lists.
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
    if (from != n) RemoveOut(from, edges_.Find(key)->inOut);
    edges_.Remove(key);
    node.in.pop_back();
    --edgeCount_;
  }
  node.out.Free();
  node.in.Free();
  node.lock = nullptr;
  node.visited = node.target = 0;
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
  edgeCount_ = nodeCount_ = 0;
  search_ = 0;
}

}  // namespace checked
}  // namespace rwlock
