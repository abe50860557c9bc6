#include "registry.h"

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
  void Put(const std::string &key, T member) {
    std::vector<T> &of = members[key];
    if (of.empty()) keys.push_back(key);
    of.push_back(member);
  }
};

}  // namespace

void Queue(const std::string &name, Registration add) {
  TheQueue().push_back({name, std::move(add)});
}

void RunTogether(const std::vector<std::string> &rows) {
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
  const std::size_t j = mirrored ? size - 1 - position : position;
  const std::size_t first = j == 0 ? 0 : (j % 2 == 1 ? (j + 1) / 2 : size - j / 2);
  return static_cast<std::size_t>((first + pass % size) % size);
}

void RegisterQueued(uint64_t pass, uint64_t seed) {
  Groups<const Queued *> rows;
  for (const Queued &queued : TheQueue()) rows.Put(RowOf(queued.name), &queued);
  Groups<std::string> blocks;
  for (const std::string &row : rows.keys) {
    const auto block = Blocks().find(row);
    blocks.Put(block == Blocks().end() ? row : block->second, row);
  }
  std::vector<std::string> order = blocks.keys;
  Random random(seed ^ (pass * 0x9E3779B97F4A7C15ull));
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
