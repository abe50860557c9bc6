/*
 * Parses the command line and prints usage and help, all from the one table kOptions. ParseOptions
 * finds the row for each argument, reads and checks a value if the row takes one, and lets the
 * row's apply store it in an Options that starts with the defaults. The usage line and the help
 * text walk the same rows, so a new row reaches all three. Errors and --help end in Usage, which
 * exits, so ParseOptions returns only when the whole line was accepted.
 */
#include "torture/options.h"

#include "torture/affinity.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/allowed_cpus.h"
#include "torture/try_spinner.h"

namespace rwlock_torture {
namespace {

constexpr int kMaxThreads = 1000;
constexpr int kMaxLocks = 256;

// What an option is followed by.
enum class Takes {
  kNothing,  // a flag
  kWhole,    // a whole number from `least` to `most`
  kSeconds,  // a positive number of seconds
  kHelp,     // --help itself: prints the help text
};

// One option. The fields least and most count only for kWhole; kSeconds rows leave them 0, since
// ParseSeconds has limits of its own. The value is "" for a row that takes none, which also drops
// the space after the name in the printed texts.
struct OptionRow {
  const char *name;
  const char *value;  // the value's placeholder in the usage line, or ""
  Takes takes;
  uint64_t least;
  uint64_t most;
  // The default as the help text shows it, read from a default Options, or
  // nullptr for none.
  std::string (*byDefault)(const Options &defaults);
  // What the option does. "{range}" stands for "least to most".
  const char *meaning;
  // Gets both a whole number and seconds and uses the one its row takes, if any. It is null for
  // --help alone, whose case in ParseOptions never calls it.
  void (*apply)(Options &options, uint64_t whole, double seconds);
};

// The count is a literal in the help text, so a change of the constant must stop the build until
// the text follows.
static_assert(TrySpinner::kUpgradeTries == 100, "--try-spinners' text names the count");

// The defaults are Options' own; --help shows them from here.
constexpr Options kDefaults{};
static_assert(!kDefaults.seedGiven && kDefaults.cpus == 0 && kDefaults.retire &&
                  !kDefaults.expectAll && kDefaults.steps == 0,
              "the option table names these defaults in words, or shows none");

// A number of seconds as the first line of a run prints it.
std::string Seconds(double seconds) {
  // %g prints 5 as "5", where std::to_string would print "5.000000".
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Rows are shown in this order. The lambdas capture nothing, so they convert to plain function
// pointers. The range is checked before apply runs, so the casts to int for --threads and --locks
// lose nothing.
const OptionRow kOptions[] = {
    {"--threads", "N", Takes::kWhole, 1, kMaxThreads,
     [](const Options &d) { return std::to_string(d.threads); }, "worker threads ({range})",
     [](Options &o, uint64_t n, double) { o.threads = static_cast<int>(n); }},
    {"--seconds", "S", Takes::kSeconds, 0, 0, [](const Options &d) { return Seconds(d.seconds); },
     "how long the threads run; then each drops its holds and ends",
     [](Options &o, uint64_t, double s) { o.seconds = s; }},
    {"--locks", "L", Takes::kWhole, 2, kMaxLocks,
     [](const Options &d) { return std::to_string(d.locks); },
     "shared locks ({range}): the first half nested, the rest in multi-lock groups of at most 4",
     [](Options &o, uint64_t n, double) { o.locks = static_cast<int>(n); }},
    {"--seed", "X", Takes::kWhole, 0, UINT64_MAX,
     [](const Options &) { return std::string("from the clock"); },
     "seed of every thread's generator (thread i draws from one seeded by X and i); printed at "
     "the start. No choice depends on timing (a failed try is followed by the blocking form), so "
     "the same seed replays the same operations per thread",
     [](Options &o, uint64_t n, double) {
       // 0 is a seed like any other, so seedGiven has to tell "--seed 0" from no seed at all.
       o.seed = n;
       o.seedGiven = true;
     }},
    {"--cpus", "N", Takes::kWhole, 1, rwlock::platform::kMaxAllowedCpus,
     [](const Options &) { return std::string("as started"); },
     "pins the process to N of its CPUs before the first RWLockInit, so the wait policy is chosen "
     "for N processors (1: the one-processor policy)",
     [](Options &o, uint64_t n, double) { o.cpus = static_cast<int>(n); }},
    {"--no-retire", "", Takes::kNothing, 0, 0, nullptr, "no RWLockKill or RWLockInit",
     [](Options &o, uint64_t, double) { o.retire = false; }},
    {"--watchdog", "S", Takes::kSeconds, 0, 0, [](const Options &d) { return Seconds(d.watchdog); },
     "a thread that completes no operation while the process has S seconds of processor time "
     "per CPU it may use (S seconds on an idle machine), or for 30 x S seconds (at least 60) of "
     "wall time, ends the run",
     [](Options &o, uint64_t, double s) { o.watchdog = s; }},
    {"--steps", "N", Takes::kWhole, 1, UINT64_MAX, nullptr,
     "each thread stops after N steps (or at the time limit); prints a digest of every choice "
     "made, equal for equal seeds",
     [](Options &o, uint64_t n, double) { o.steps = n; }},
    {"--expect-all", "", Takes::kNothing, 0, 0, nullptr,
     "fail (status 1) if some operation never ran",
     [](Options &o, uint64_t, double) { o.expectAll = true; }},
    {"--try-spinners", "N", Takes::kWhole, 0, kMaxThreads,
     [](const Options &d) { return std::to_string(d.trySpinners); },
     "threads beside the workers ({range}) that loop on try-operations with no yield between "
     "tries: a read or write try repeated until it succeeds, a try-upgrade repeated up to 100 "
     "times before the blocking upgrade, then a release",
     [](Options &o, uint64_t n, double) { o.trySpinners = static_cast<int>(n); }},
    {"--help", "", Takes::kHelp, 0, 0, nullptr, "prints this list of options (also -h)", nullptr},
};

constexpr int kUsageWidth = 80;

// "usage: rwlock_torture [--threads N] ...", wrapped at kUsageWidth.
std::string UsageLine() {
  const std::string head = "usage: rwlock_torture";
  std::string text = head;
  std::size_t lineStart = 0;
  for (const OptionRow &o : kOptions) {
    if (o.takes == Takes::kHelp) continue;
    std::string item = std::string("[") + o.name + (*o.value ? " " : "") + o.value + "]";
    // The 1 is the space before the item. The head takes 21 columns and the first four items bring
    // the line to 72; "[--cpus N]" would make it 72 + 1 + 10 = 83, so it starts the second line.
    if (text.size() - lineStart + 1 + item.size() > kUsageWidth) {
      text += "\n";
      lineStart = text.size();
      // Indents by the head's width, so that later lines begin below the first item.
      text += std::string(head.size(), ' ');
    }
    text += " " + item;
  }
  return text + "\n";
}

std::string Meaning(const OptionRow &o) {
  std::string text = o.meaning;
  const std::string::size_type at = text.find("{range}");
  // Replaces the first "{range}", 7 characters long; --locks then reads "2 to 256".
  if (at != std::string::npos)
    text.replace(at, 7, std::to_string(o.least) + " to " + std::to_string(o.most));
  return text;
}

// Each option on a line of its own, with its default, and its meaning below
// it, wrapped at kUsageWidth.
std::string HelpText() {
  std::string text = "options:\n";
  for (const OptionRow &o : kOptions) {
    text += std::string("  ") + o.name + (*o.value ? " " : "") + o.value;
    if (o.byDefault != nullptr) text += " (default " + o.byDefault(kDefaults) + ")";
    text += "\n";
    const std::string indent = "      ";
    std::string line = indent;
    const std::string meaning = Meaning(o);
    std::size_t from = 0;
    while (from < meaning.size()) {
      std::size_t to = meaning.find(' ', from);
      if (to == std::string::npos) to = meaning.size();
      const std::string word = meaning.substr(from, to - from);
      // The first test keeps a word too long for any line from leaving an empty line before it;
      // such a word goes over the width instead.
      if (line.size() > indent.size() && line.size() + 1 + word.size() > kUsageWidth) {
        text += line + "\n";
        line = indent;
      }
      line += (line.size() > indent.size() ? " " : "") + word;
      // Steps past the space. After the last word, from is one beyond the size, which ends the
      // loop.
      from = to + 1;
    }
    text += line + "\n";
  }
  return text;
}

// Never returns, so callers need no path for a bad value. Status 0 means help was asked for: the
// text goes to standard output with the option list added.
[[noreturn]] void Usage(const char *message, int status = 3) {
  std::fprintf(status == 0 ? stdout : stderr, "rwlock_torture: %s\n%s%s", message,
               UsageLine().c_str(), status == 0 ? HelpText().c_str() : "");
  std::exit(status);
}

uint64_t ParseUnsigned(const char *name, const char *text, uint64_t least, uint64_t most) {
  char *end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  const unsigned long long value = std::strtoull(text, &end, 0);
  // errno catches overflow, end == text an empty value, and *end trailing characters such as the
  // "k" in "5k". strtoull turns "-1" into the largest value, which the range of --seed would
  // admit, so a leading minus is refused separately.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < least ||
      value > most) {
    static char message[160];
    std::snprintf(message, sizeof message,
                  "%s takes a whole number from %" PRIu64 " to %" PRIu64 ", not '%s'", name, least,
                  most, text);
    Usage(message);
  }
  return value;
}

double ParseSeconds(const char *name, const char *text) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // Written as !(value > 0) because a NaN fails every comparison and is refused this way too; the
  // upper limit also refuses infinity.
  if (errno != 0 || end == text || *end != '\0' || !(value > 0) || value > 1e6) {
    static char message[160];
    std::snprintf(message, sizeof message, "%s takes a positive number of seconds, not '%s'", name,
                  text);
    Usage(message);
  }
  return value;
}

}  // namespace

Options ParseOptions(int argc, char **argv) {
  // Arguments are applied from left to right, so an option given twice keeps its last value, and
  // whichever comes first of an error and --help ends the process.
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const OptionRow *row = nullptr;
    for (const OptionRow &o : kOptions)
      if (arg == o.name || (o.takes == Takes::kHelp && arg == "-h")) row = &o;
    if (row == nullptr) Usage(("unknown option " + arg).c_str());
    const char *value = nullptr;
    if (row->takes == Takes::kWhole || row->takes == Takes::kSeconds) {
      if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
      // The next argument is taken whatever it looks like: in "--seed --steps", "--steps" is the
      // value and fails to parse as a number.
      value = argv[++i];
    }
    switch (row->takes) {
      case Takes::kNothing:
        row->apply(options, 0, 0);
        break;
      case Takes::kWhole:
        row->apply(options, ParseUnsigned(row->name, value, row->least, row->most), 0);
        break;
      case Takes::kSeconds:
        row->apply(options, 0, ParseSeconds(row->name, value));
        break;
      case Takes::kHelp:
        // Needs no break, as Usage does not return.
        Usage("randomized torture of the lock library", 0);
    }
  }
  if (!options.seedGiven) {
    // The process id goes into the upper half, so that processes started at the same clock reading
    // still get different seeds. seedGiven stays false.
    options.seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(ProcessId()) << 32);
  }
  return options;
}

}  // namespace rwlock_torture
