/*
 * Collects benchmarks and their descriptions, then turns them into a JSON catalog and an order of
 * registration for one pass. The state lives in function-local statics, built at first use, so
 * that static initializers of other files can queue safely before main. Queue, RunTogether and the
 * Describe functions fill it, and Catalog reads it. RegisterQueued then groups names into rows and
 * rows into blocks, shuffles the blocks, orders what is inside them with BalancedPosition and
 * calls each stored callback. Nothing here is locked, so calls must not overlap between threads.
 */
#include "registry.h"

#include <algorithm>
#include <map>
#include <utility>

#include "random.h"

namespace bench {
namespace {

struct Queued {
  std::string name;
  Registration add;
};

std::vector<Queued> &TheQueue() {
  static std::vector<Queued> queue;
  return queue;
}

// row -> the block it runs in, for rows made one block by RunTogether.
std::map<std::string, std::string> &Blocks() {
  static std::map<std::string, std::string> blocks;
  return blocks;
}

// Keys in the order first put, each with its members in the order put.
template <class T>
struct Groups {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<T>> members;
  // A key is recorded when its first member arrives, not when its map entry appears. The Describe
  // functions rely on this: their look at members[key] may create an empty entry, and the Put that
  // follows still adds the key.
  void Put(const std::string &key, T member) {
    std::vector<T> &of = members[key];
    if (of.empty()) keys.push_back(key);
    of.push_back(member);
  }
};

struct Workload {
  std::string label, unit;
  std::vector<int> threads;
  Groups<std::pair<std::string, std::string>> cases;  // case -> its label
};

Groups<std::string> &Roles() {
  static Groups<std::string> roles;
  return roles;
}

Groups<Workload> &Workloads() {
  static Groups<Workload> workloads;
  return workloads;
}

// Makes a JSON string: a quote or backslash gets a backslash before it, and other characters are
// copied as they are.
std::string Quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

template <class T, class Write>
std::string List(const std::vector<T> &items, Write write) {
  std::string out = "[";
  // `write` must return a std::string, since the separator on its left is a plain character
  // pointer. No items give "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + write(items[i]);
  return out + "]";
}

}  // namespace

void DescribeLock(const std::string &lock, const std::string &role) {
  // The first role given to a lock stays; later calls for the same name are ignored.
  if (Roles().members[lock].empty()) Roles().Put(lock, role);
}

void DescribeWorkload(const std::string &workload, const std::string &label,
                      const std::string &unit, const std::vector<int> &threads) {
  if (Workloads().members[workload].empty()) Workloads().Put(workload, {label, unit, threads, {}});
}

void DescribeCase(const std::string &workload, const std::string &kase, const std::string &label) {
  // The workload must have been described first: at() throws std::out_of_range for an unknown
  // name. As with locks, the first label of a case stays.
  Workload &of = Workloads().members.at(workload).front();
  if (of.cases.members[kase].empty()) of.cases.Put(kase, {kase, label});
}

std::string Grouped(std::size_t value) {
  std::string text = std::to_string(value);
  // Works from the right, so an insertion never shifts the places still to come: "1234567" becomes
  // "1234,567", then "1,234,567". Up to three digits stay unchanged.
  for (std::size_t i = text.size(); i > 3; i -= 3) text.insert(i - 3, ",");
  return text;
}

std::string Catalog() {
  std::vector<std::string> locks = Roles().keys;
  for (const Queued &queued : TheQueue()) {
    const std::string row = RowOf(queued.name);
    const std::size_t star = row.find('*');
    if (star == std::string::npos) continue;
    // RowOf keeps all the text before the third part, so the star's index in the row is also where
    // the lock type starts in the full name. In "table/r90/x/8" it is 10, and the text up to the
    // next slash is "x".
    const std::size_t end = queued.name.find('/', star);
    const std::string lock = queued.name.substr(star, end == std::string::npos ? end : end - star);
    if (std::find(locks.begin(), locks.end(), lock) == locks.end()) locks.push_back(lock);
  }
  const auto role = [](const std::string &lock) {
    // Uses find rather than [], so that asking for a lock without a role adds no entry.
    const auto found = Roles().members.find(lock);
    return found == Roles().members.end() || found->second.empty() ? std::string("variant")
                                                                   : found->second.front();
  };
  std::string out =
      "{\"locks\": " + List(locks, [&](const std::string &lock) {
        return "{\"name\": " + Quoted(lock) + ", \"role\": " + Quoted(role(lock)) + "}";
      });
  out += ", \"workloads\": " + List(Workloads().keys, [](const std::string &name) {
           const Workload &w = Workloads().members.at(name).front();
           return "{\"name\": " + Quoted(name) + ", \"label\": " + Quoted(w.label) +
                  ", \"unit\": " + Quoted(w.unit) +
                  ", \"threads\": " + List(w.threads, [](int t) { return std::to_string(t); }) +
                  ", \"cases\": " +
                  List(w.cases.keys,
                       [&](const std::string &kase) {
                         return "{\"name\": " + Quoted(kase) +
                                ", \"label\": " + Quoted(w.cases.members.at(kase).front().second) +
                                "}";
                       }) +
                  "}";
         });
  std::vector<std::string> names;
  for (const Queued &queued : TheQueue()) names.push_back(queued.name);
  return out + ", \"benchmarks\": " + List(names, Quoted) + "}";
}

void Queue(const std::string &name, Registration add) {
  TheQueue().push_back({name, std::move(add)});
}

void RunTogether(const std::vector<std::string> &rows) {
  // A block is named after its first row. A row given again in a later call moves to that call's
  // block, and an empty list does nothing.
  for (const std::string &row : rows) Blocks()[row] = rows.front();
}

std::string RowOf(const std::string &name) {
  const std::size_t second = name.find('/');
  const std::size_t third = second == std::string::npos ? second : name.find('/', second + 1);
  if (third == std::string::npos) return name;
  const std::size_t end = name.find('/', third + 1);
  return name.substr(0, third + 1) + "*" + (end == std::string::npos ? "" : name.substr(end));
}

std::size_t BalancedPosition(std::size_t size, uint64_t pass, std::size_t position) {
  // The first pass's order: 0, 1, size - 1, 2, size - 2, ...; every later
  // pass adds its number to each member, modulo the size. For an odd size,
  // every second round of `size` passes reads the order backwards.
  const bool mirrored = size % 2 == 1 && (pass / size) % 2 == 1;
  // With size 4, pass 0 runs 0, 1, 3, 2 and pass 1 runs 1, 2, 0, 3. With size 3, pass 0 runs 0, 1,
  // 2 and pass 3, the first mirrored one, runs 2, 1, 0. The size must not be 0, as it is a
  // divisor, and `position` must be below it.
  const std::size_t j = mirrored ? size - 1 - position : position;
  const std::size_t first = j == 0 ? 0 : (j % 2 == 1 ? (j + 1) / 2 : size - j / 2);
  return static_cast<std::size_t>((first + pass % size) % size);
}

void RegisterQueued(uint64_t pass, uint64_t seed) {
  Groups<const Queued *> rows;
  // The rows hold pointers into the queue's vector, so a callback must not queue anything: growth
  // of the vector would leave them dangling. The queue is cleared only after the last use.
  for (const Queued &queued : TheQueue()) rows.Put(RowOf(queued.name), &queued);
  Groups<std::string> blocks;
  for (const std::string &row : rows.keys) {
    const auto block = Blocks().find(row);
    blocks.Put(block == Blocks().end() ? row : block->second, row);
  }
  std::vector<std::string> order = blocks.keys;
  Random random(seed ^ (pass * 0x9E3779B97F4A7C15ull));
  // A Fisher-Yates shuffle from the end, where Below(i) draws from 0 to i - 1. The same seed and
  // pass give the same order again.
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.Below(i)]);
  for (const std::string &block : order) {
    const std::vector<std::string> &inBlock = blocks.members[block];
    for (std::size_t i = 0; i < inBlock.size(); ++i) {
      const std::vector<const Queued *> &row =
          rows.members[inBlock[BalancedPosition(inBlock.size(), pass, i)]];
      for (std::size_t j = 0; j < row.size(); ++j) {
        const Queued *queued = row[BalancedPosition(row.size(), pass, j)];
        queued->add(queued->name.c_str());
      }
    }
  }
  TheQueue().clear();
}

}  // namespace bench
