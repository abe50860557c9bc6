// The profile's two forms, the table and the machine-readable lines, and
// the write at exit that the environment directs (rwlock/profile.h).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "rwlock/profile.h"
#include "rwlock/profile/rows.h"

#if !defined(_WIN32) && defined(__has_include)
#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
// Without this macro FormatSite skips the module lookup, and a call site is printed as its bare
// address.
#define RWLOCK_PROFILE_DLADDR 1
#endif
#if defined(__linux__) && __has_include(<elf.h>) && __has_include(<link.h>)
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// Set only inside the dlfcn.h branch's platforms, on Linux, where the module's file can be mapped
// and its section table read.
#define RWLOCK_PROFILE_SYMTAB 1
#endif
#endif

namespace rwlock {
namespace profile {
namespace {

// Also the fallback when RWLOCK_PROFILE_TOP is empty, is not a plain number or is out of range.
constexpr int kDefaultTop = 20;

// One row as the report reads it, at one moment.
struct Copy {
  // Not unique among the rows: Find passes over a forgotten row, so a later lock at the same
  // address gets a second one.
  uintptr_t address;
  bool forgotten;
  // Points at the row's own text, not at a copy. It stays readable because RWLockName leaves a
  // replaced name allocated.
  const char *name;
  uint64_t readsWaited, writesWaited, guardWaits, failedTries;
  // waits counts the timed waits, for holders and for a guard alike, so it can exceed readsWaited
  // + writesWaited. A guard wait inside a wait for holders raises guardWaits but not waits, since
  // its time is already in the outer wait.
  uint64_t waits, waitNs, longestNs;
  uintptr_t longestSite, mostSite;  // 0 when no site is known
  struct {
    uintptr_t pc;
    uint64_t waits, waitNs, longestNs;
  } sites[kSites];
  // Waits from call sites that found all kSites places of the row taken by other sites.
  uint64_t otherWaits, otherWaitNs, otherLongestNs;
};

// Relaxed order is enough because each count stands by itself. The counts of one row are therefore
// not a single consistent moment while other threads still wait.
uint64_t Load(const std::atomic<uint64_t> &count) { return count.load(std::memory_order_relaxed); }

// Every row that waited, ranked by time waited (then by waits, failed tries
// and address), and the count of rows known, waited or not. The caller
// frees *rows.
struct Snapshot {
  // Grown with realloc in Take and freed by Finish, so a path that leaves a report without Finish
  // would leak it.
  Copy *rows = nullptr;
  size_t count = 0;
  size_t known = 0;
  // The sum over the rows kept here, which makes it the whole that Share divides by.
  uint64_t waitNs = 0;
  // Set when memory ran out. The report is still written from the rows gathered so far, and Finish
  // then returns -1.
  bool failed = false;
};

Snapshot Take() {
  // Must come before the rows are read: a thread's last guard wait sits in its own record until
  // its next hook, and a thread that has ended would never add it.
  AddPendingGuardWaits();
  Snapshot snapshot;
  size_t capacity = 0;
  ForEachRow([&](const Row &row) {
    ++snapshot.known;
    Copy copy{};
    copy.address = row.address;
    copy.forgotten = row.forgotten.load(std::memory_order_acquire);
    // The acquire pairs with the release store in RWLockName, so the characters of the name are
    // visible once the pointer is.
    copy.name = row.name.load(std::memory_order_acquire);
    copy.readsWaited = Load(row.readsWaited);
    copy.writesWaited = Load(row.writesWaited);
    copy.guardWaits = Load(row.guardWaits);
    copy.failedTries = Load(row.failedTries);
    copy.waits = Load(row.waits);
    copy.waitNs = Load(row.waitNs);
    copy.longestNs = Load(row.longestNs);
    // The best values so far, for longestSite and mostSite.
    uint64_t longest = 0, most = 0;
    for (int i = 0; i < kSites; ++i) {
      auto &site = copy.sites[i];
      site.pc = row.sites[i].pc.load(std::memory_order_relaxed);
      site.waits = Load(row.sites[i].waits);
      site.waitNs = Load(row.sites[i].waitNs);
      site.longestNs = Load(row.sites[i].longestNs);
      // A place can have a pc but no waits yet, because RecordWait claims the pc before it adds
      // the count.
      if (site.pc == 0 || site.waits == 0) continue;
      // The test for 0 accepts the first usable site even if its longest wait is 0 ns. After that
      // only a strictly longer wait replaces it, so on a tie the earlier place stays: longest
      // waits of 300, 700 and 700 choose the second.
      if (copy.longestSite == 0 || site.longestNs > longest) {
        copy.longestSite = site.pc;
        longest = site.longestNs;
      }
      if (copy.mostSite == 0 || site.waits > most) {
        copy.mostSite = site.pc;
        most = site.waits;
      }
    }
    copy.otherWaits = Load(row.otherWaits);
    copy.otherWaitNs = Load(row.otherWaitNs);
    copy.otherLongestNs = Load(row.otherLongestNs);
    // RWLockName makes a row for a lock that may never wait. Such a row counts as known but is not
    // listed; the return ends this callback, not Take.
    if (copy.waits == 0 && copy.guardWaits == 0 && copy.failedTries == 0) return;
    // Room grows from 64 rows to 128, 256 and so on. The first realloc gets a null pointer and so
    // acts as malloc.
    if (snapshot.count == capacity) {
      const size_t grown = capacity == 0 ? 64 : capacity * 2;
      void *more = std::realloc(snapshot.rows, grown * sizeof(Copy));
      if (more == nullptr) {
        // A failed realloc leaves the old block intact, so snapshot.rows still holds the earlier
        // rows and must still be freed.
        snapshot.failed = true;
        return;
      }
      snapshot.rows = static_cast<Copy *>(more);
      capacity = grown;
    }
    snapshot.rows[snapshot.count++] = copy;
    // Added after the row is stored, so that a row dropped for want of memory does not count in
    // the total and the shares still add up over the rows written.
    snapshot.waitNs += copy.waitNs;
  });
  // The later keys make the order repeatable for rows with no time waited, such as those with
  // failed tries alone. With no rows the range is empty and nothing is sorted.
  std::sort(snapshot.rows, snapshot.rows + snapshot.count, [](const Copy &a, const Copy &b) {
    if (a.waitNs != b.waitNs) return a.waitNs > b.waitNs;
    if (a.waits != b.waits) return a.waits > b.waits;
    if (a.failedTries != b.failedTries) return a.failedTries > b.failedTries;
    return a.address < b.address;
  });
  return snapshot;
}

// "850 ns", "12.3 us", "4.56 ms", "1.23 s": three figures and a unit.
void FormatNs(uint64_t ns, char *out, size_t size) {
  if (ns < 1000) {
    snprintf(out, size, "%" PRIu64 " ns", ns);
    return;
  }
  static const char *const units[] = {"us", "ms", "s"};
  double value = static_cast<double>(ns) / 1000.0;
  int unit = 0;
  // Stops at seconds, the last unit: 5000000000000 ns becomes 5000 s. For 12345 ns the loop does
  // not run, and 12.345 us prints as "12.3 us".
  while (value >= 1000.0 && unit < 2) {
    value /= 1000.0;
    ++unit;
  }
  // The number of decimals falls as the value grows: 4.56, then 12.3, then 123.
  snprintf(out, size,
           value >= 100.0  ? "%.0f %s"
           : value >= 10.0 ? "%.1f %s"
                           : "%.2f %s",
           value, units[unit]);
}

#ifdef RWLOCK_PROFILE_SYMTAB
// The function of the module's own symbol table (.symtab, which a program
// keeps unless it is stripped, static functions included) that holds
// `address`, an address as the module's symbols give them. Copies its name
// into `name` and returns the offset into it, or returns -1.
long FunctionInSymtab(const char *path, uintptr_t address, char *name, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  long found = -1;
  // The file must hold at least a whole ELF header before the header is read through the mapping.
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(ElfW(Ehdr))) {
    const size_t length = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const char *base = static_cast<const char *>(map);
      const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(base);
      // The entry size must match this build's section header type, because the sections are
      // indexed below as an array of that type.
      const bool sound = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                         header->e_shentsize == sizeof(ElfW(Shdr)) &&
                         header->e_shoff + header->e_shnum * sizeof(ElfW(Shdr)) <= length;
      const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(base + header->e_shoff);
      for (int i = 0; sound && i < header->e_shnum && found < 0; ++i) {
        const ElfW(Shdr) &table = sections[i];
        // For a symbol table, sh_link is the index of the section that holds its names.
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum ||
            table.sh_offset + table.sh_size > length)
          continue;
        const ElfW(Shdr) &strings = sections[table.sh_link];
        if (strings.sh_offset + strings.sh_size > length) continue;
        const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(base + table.sh_offset);
        const size_t count = table.sh_size / sizeof(ElfW(Sym));
        for (size_t k = 0; k < count; ++k) {
          const ElfW(Sym) &symbol = symbols[k];
          // The range is half open. A function at 0x1200 of size 0x40 holds 0x1210, giving offset
          // 0x10, but not 0x1240. A symbol of size 0 holds no address.
          if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_name >= strings.sh_size ||
              address < symbol.st_value || address >= symbol.st_value + symbol.st_size)
            continue;
          // The precision keeps the read within the string table even if the name has no
          // terminator there. The name is copied because the mapping goes away below.
          snprintf(name, size, "%.*s", static_cast<int>(strings.sh_size - symbol.st_name),
                   base + strings.sh_offset + symbol.st_name);
          found = static_cast<long>(address - symbol.st_value);
          // Leaves the symbol loop; the section loop then ends too, as found is no longer
          // negative.
          break;
        }
      }
      munmap(map, length);
    }
  }
  close(fd);
  return found;
}
#endif

// A call site as "function+0xoffset (module+0xoffset)" where the program's
// symbols name it (its dynamic symbols, or on Linux its symbol table),
// "module+0xoffset" where only its module is known (addr2line -f -C -e
// module offset names it), else the bare address.
void FormatSite(uintptr_t pc, char *out, size_t size) {
  // Rows without a recorded site reach this from the data form, which then shows "unknown" in both
  // site fields.
  if (pc == 0) {
    snprintf(out, size, "unknown");
    return;
  }
#ifdef RWLOCK_PROFILE_DLADDR
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(pc), &info) != 0 && info.dli_fname != nullptr) {
    const char *module = std::strrchr(info.dli_fname, '/');
    module = module != nullptr ? module + 1 : info.dli_fname;
    // The offset from the load base stays the same from run to run, even when the module is loaded
    // at another address.
    const uintptr_t inModule = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
    // The dynamic symbols are tried first, since they need no file access. Static functions are
    // usually not among them, hence the search of the file below.
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      snprintf(out, size, "%s+0x%" PRIxPTR " (%s+0x%" PRIxPTR ")", info.dli_sname,
               pc - reinterpret_cast<uintptr_t>(info.dli_saddr), module, inModule);
      return;
    }
#ifdef RWLOCK_PROFILE_SYMTAB
    // The module as the loader found it: a program run by a relative path
    // is found from the working directory it started in.
    const auto *header = static_cast<const ElfW(Ehdr) *>(info.dli_fbase);
    // In a position-independent module the symbol values count from the load base; in a program
    // linked at a fixed address they are the run-time addresses. With a base of 0x10000, pc
    // 0x11210 is looked up as 0x1210 in the first case and unchanged in the second.
    const uintptr_t address = header->e_type == ET_DYN ? inModule : pc;
    char function[256];
    // Opens and maps the module's file anew for each site, so a long report repeats this work.
    const long offset = FunctionInSymtab(info.dli_fname, address, function, sizeof function);
    if (offset >= 0) {
      snprintf(out, size, "%s+0x%lx (%s+0x%" PRIxPTR ")", function, offset, module, inModule);
      return;
    }
#endif
    snprintf(out, size, "%s+0x%" PRIxPTR, module, inModule);
    return;
  }
#endif
  snprintf(out, size, "0x%" PRIxPTR, pc);
}

// The lock as a row names it: its name, else its address.
void FormatLock(const Copy &row, char *out, size_t size) {
  if (row.name != nullptr)
    snprintf(out, size, "%s (0x%" PRIxPTR ")%s", row.name, row.address,
             row.forgotten ? ", forgotten" : "");
  else
    snprintf(out, size, "0x%" PRIxPTR "%s", row.address, row.forgotten ? ", forgotten" : "");
}

// The whole is 0 when the listed locks have only failed tries; the share is then 0 instead of a
// division by zero.
double Share(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

int Top() {
  const char *text = std::getenv("RWLOCK_PROFILE_TOP");
  if (text == nullptr || *text == '\0') return kDefaultTop;
  char *end = nullptr;
  const long top = std::strtol(text, &end, 10);
  // "12x" stops at the x and gives the default, as does "-5". A number too large for long comes
  // back as the largest long, which the upper limit rejects. "0" passes and means every lock.
  if (*end != '\0' || top < 0 || top > 1000000000L) return kDefaultTop;
  return static_cast<int>(top);
}

// Writes text as a JSON string, quotes included.
void JsonString(FILE *out, const char *text) {
  fputc('"', out);
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != 0; ++c) {
    if (*c == '"' || *c == '\\')
      fprintf(out, "\\%c", *c);
    else if (*c < 0x20)
      fprintf(out, "\\u%04x", *c);
    else
      fputc(*c, out);
  }
  fputc('"', out);
}

// Writes text as a CSV field, quoted when it holds a comma, a quote or a
// line end.
void CsvField(FILE *out, const char *text) {
  if (std::strpbrk(text, ",\"\r\n") == nullptr) {
    fputs(text, out);
    return;
  }
  fputc('"', out);
  for (const char *c = text; *c != 0; ++c) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (*c == '"') fputc('"', out);
    fputc(*c, out);
  }
  fputc('"', out);
}

int Finish(FILE *out, const Snapshot &snapshot) {
  std::free(snapshot.rows);
  // The flush brings out errors of output still in the buffer, so that 0 is not returned for text
  // that never left it.
  return snapshot.failed || ferror(out) || fflush(out) != 0 ? -1 : 0;
}

// The room for one lock or call site as text; snprintf cuts what is longer.
constexpr size_t kText = 512;

}  // namespace
}  // namespace profile
}  // namespace rwlock

using namespace rwlock::profile;

extern "C" {

int RWLockProfileWrite(FILE *out) {
  Snapshot snapshot = Take();
  char total[32];
  FormatNs(snapshot.waitNs, total, sizeof total);
  fprintf(out, "rwlock profile: %zu of %zu known locks waited, %s in all", snapshot.count,
          snapshot.known, total);
  if (NotRecorded() != 0)
    fprintf(out, "; %" PRIu64 " records lost, the profile's table being full", NotRecorded());
  fputc('\n', out);
  fprintf(out, "%4s %10s %6s %10s %9s %10s %11s %11s %12s  %s\n", "rank", "waited", "share",
          "longest", "waits", "read-waits", "write-waits", "guard-waits", "failed-tries", "lock");
  if (snapshot.count == 0) fputs("no lock waited\n", out);
  const int top = Top();
  // A top of 0 removes the limit; the shares still refer to all the locks, not only to those
  // shown.
  for (size_t i = 0; i < snapshot.count && (top == 0 || i < static_cast<size_t>(top)); ++i) {
    const Copy &row = snapshot.rows[i];
    char waited[32], longest[32], lock[kText], atLongest[kText], atMost[kText];
    FormatNs(row.waitNs, waited, sizeof waited);
    FormatNs(row.longestNs, longest, sizeof longest);
    FormatLock(row, lock, sizeof lock);
    fprintf(out,
            "%4zu %10s %5.1f%% %10s %9" PRIu64 " %10" PRIu64 " %11" PRIu64 " %11" PRIu64
            " %12" PRIu64 "  %s\n",
            i + 1, waited, 100.0 * Share(row.waitNs, snapshot.waitNs), longest, row.waits,
            row.readsWaited, row.writesWaited, row.guardWaits, row.failedTries, lock);
    // A lock with failed tries but no timed wait has no site, so it gets no second line. Take sets
    // both sites together, so they are either both known or both 0.
    if (row.longestSite == 0 && row.mostSite == 0) continue;
    FormatSite(row.longestSite, atLongest, sizeof atLongest);
    FormatSite(row.mostSite, atMost, sizeof atMost);
    fprintf(out, "%58s longest wait at %s; most waits at %s\n", "", atLongest, atMost);
  }
  // With 25 locks and a top of 20 this reports 5 more.
  if (top != 0 && snapshot.count > static_cast<size_t>(top))
    fprintf(out, "(%zu more locks waited; RWLOCK_PROFILE_TOP=0 lists all)\n",
            snapshot.count - static_cast<size_t>(top));
  return Finish(out, snapshot);
}

int RWLockProfileWriteData(FILE *out, int form) {
  // An unknown form is refused before anything is written or any snapshot is taken.
  if (form != RWLOCK_PROFILE_JSON_LINES && form != RWLOCK_PROFILE_CSV) return -1;
  Snapshot snapshot = Take();
  if (form == RWLOCK_PROFILE_JSON_LINES) {
    fprintf(out,
            "{\"kind\":\"summary\",\"locks_known\":%zu,\"locks_waited\":%zu,\"wait_ns\":%" PRIu64
            ",\"not_recorded\":%" PRIu64 "}\n",
            snapshot.known, snapshot.count, snapshot.waitNs, NotRecorded());
  } else {
    // CSV has no summary line, so the totals appear only in the JSON form. The order of these
    // names must match the order of the values written for each row below.
    fputs(
        "rank,lock,name,address,forgotten,wait_ns,share,longest_ns,waits,contended,"
        "contended_read,contended_write,guard_waits,failed_tries,longest_site,most_site\n",
        out);
  }
  for (size_t i = 0; i < snapshot.count; ++i) {
    const Copy &row = snapshot.rows[i];
    char lock[kText], address[32], site[kText], atLongest[kText], atMost[kText];
    snprintf(address, sizeof address, "0x%" PRIxPTR, row.address);
    // The lock field always has text, the address standing in for a missing name, while the name
    // field is left empty in CSV or null in JSON.
    snprintf(lock, sizeof lock, "%s", row.name != nullptr ? row.name : address);
    FormatSite(row.longestSite, atLongest, sizeof atLongest);
    FormatSite(row.mostSite, atMost, sizeof atMost);
    const double share = Share(row.waitNs, snapshot.waitNs);
    // Acquisitions that waited for holders. It leaves out the guard waits that are part of waits.
    const uint64_t contended = row.readsWaited + row.writesWaited;
    if (form == RWLOCK_PROFILE_CSV) {
      fprintf(out, "%zu,", i + 1);
      CsvField(out, lock);
      fputc(',', out);
      CsvField(out, row.name != nullptr ? row.name : "");
      fprintf(out,
              ",%s,%d,%" PRIu64 ",%.6f,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
              ",%" PRIu64 ",%" PRIu64 ",",
              address, row.forgotten ? 1 : 0, row.waitNs, share, row.longestNs, row.waits,
              contended, row.readsWaited, row.writesWaited, row.guardWaits, row.failedTries);
      CsvField(out, atLongest);
      fputc(',', out);
      CsvField(out, atMost);
      fputc('\n', out);
      continue;
    }
    fprintf(out, "{\"kind\":\"lock\",\"rank\":%zu,\"lock\":", i + 1);
    JsonString(out, lock);
    fputs(",\"name\":", out);
    if (row.name != nullptr)
      JsonString(out, row.name);
    else
      fputs("null", out);
    fprintf(out,
            ",\"address\":\"%s\",\"forgotten\":%s,\"wait_ns\":%" PRIu64
            ",\"share\":%.6f,\"longest_ns\":%" PRIu64 ",\"waits\":%" PRIu64
            ",\"contended\":%" PRIu64 ",\"contended_read\":%" PRIu64 ",\"contended_write\":%" PRIu64
            ",\"guard_waits\":%" PRIu64 ",\"failed_tries\":%" PRIu64 ",\"longest_site\":",
            address, row.forgotten ? "true" : "false", row.waitNs, share, row.longestNs, row.waits,
            contended, row.readsWaited, row.writesWaited, row.guardWaits, row.failedTries);
    JsonString(out, atLongest);
    fputs(",\"most_site\":", out);
    JsonString(out, atMost);
    fputs(",\"sites\":[", out);
    // Puts a comma before each site but the first one written, which need not be the first place
    // in the array.
    bool first = true;
    for (const auto &place : row.sites) {
      // The same test as in Take, so a site listed here is one that could have been chosen as
      // longest or most frequent.
      if (place.pc == 0 || place.waits == 0) continue;
      FormatSite(place.pc, site, sizeof site);
      fputs(first ? "{\"site\":" : ",{\"site\":", out);
      first = false;
      JsonString(out, site);
      fprintf(out,
              ",\"pc\":\"0x%" PRIxPTR "\",\"waits\":%" PRIu64 ",\"wait_ns\":%" PRIu64
              ",\"longest_ns\":%" PRIu64 "}",
              place.pc, place.waits, place.waitNs, place.longestNs);
    }
    // RecordWait adds each wait either to one site or to these counts, so in a row at rest the
    // sites and other_sites together make up waits.
    fprintf(out,
            "],\"other_sites\":{\"waits\":%" PRIu64 ",\"wait_ns\":%" PRIu64
            ",\"longest_ns\":%" PRIu64 "}}\n",
            row.otherWaits, row.otherWaitNs, row.otherLongestNs);
  }
  return Finish(out, snapshot);
}

}  // extern "C"

namespace {

// The suffix ".csv" chooses CSV; any other name JSON lines.
int FormOf(const char *path) {
  const size_t length = std::strlen(path);
  // The comparison is case sensitive: "out.csv" gives CSV, "out.CSV" JSON lines. The length test
  // keeps the pointer from starting before a short name.
  return length >= 4 && std::strcmp(path + length - 4, ".csv") == 0 ? RWLOCK_PROFILE_CSV
                                                                    : RWLOCK_PROFILE_JSON_LINES;
}

void WriteTo(const char *path, int (*write)(FILE *, int), int form) {
  // Replaces the contents of an existing file. Failures go to standard error, as at exit there is
  // no caller to return them to.
  FILE *out = fopen(path, "w");
  if (out == nullptr) {
    fprintf(stderr, "rwlock profile: cannot write %s: %s\n", path, std::strerror(errno));
    return;
  }
  const int written = write(out, form);
  // fclose stands first in the condition so that the file is closed even when the write failed,
  // and its own result counts because it may still write buffered text.
  if (fclose(out) != 0 || written != 0)
    fprintf(stderr, "rwlock profile: writing %s failed\n", path);
}

// Gives the table the signature WriteTo expects; the form is ignored.
int WriteTable(FILE *out, int) { return RWLockProfileWrite(out); }

// At exit: the table to RWLOCK_PROFILE_FILE (standard error when unset or
// empty), the lines to RWLOCK_PROFILE_DATA, or beside the table.
void WriteAtExit() {
  const char *file = std::getenv("RWLOCK_PROFILE_FILE");
  const char *data = std::getenv("RWLOCK_PROFILE_DATA");
  if (file != nullptr && *file != '\0')
    WriteTo(file, WriteTable, 0);
  else
    (void)RWLockProfileWrite(stderr);
  // The data form takes a snapshot of its own, so it can differ from the table if other threads
  // are still waiting on locks. With neither variable set, no data is written.
  if (data != nullptr && *data != '\0') {
    WriteTo(data, RWLockProfileWriteData, FormOf(data));
  } else if (file != nullptr && *file != '\0') {
    const size_t length = std::strlen(file);
    // sizeof counts the terminating zero: "prof.txt" needs 8 + 7 bytes for "prof.txt.jsonl". The
    // second memcpy copies that zero along.
    char *beside = static_cast<char *>(std::malloc(length + sizeof ".jsonl"));
    if (beside == nullptr) return;
    std::memcpy(beside, file, length);
    std::memcpy(beside + length, ".jsonl", sizeof ".jsonl");
    WriteTo(beside, RWLockProfileWriteData, RWLOCK_PROFILE_JSON_LINES);
    std::free(beside);
  }
}

}  // namespace

// StartProfile calls this at load. Exit handlers run in reverse order of registration, so handlers
// the program registers later run first, and their waits still reach the profile.
void rwlock::profile::WriteAtExitLater() { std::atexit(WriteAtExit); }
