// The log checker against a simulated sound run of the stress program and
// against broken variants of it, each reported at the line where it breaks.
#include "stress/log_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using rwlock_logcheck::CheckResult;
using rwlock_logcheck::CheckRun;
using rwlock_logcheck::Input;
using rwlock_logcheck::kMaxLineBytes;
using rwlock_logcheck::OperationCounts;
using rwlock_logcheck::RunChecker;
using rwlock_logcheck::RunShape;

// One line of a built input: its text, its line end, and for worker lines
// and banners the worker and operation that wrote it.
struct Line {
  std::string text;
  // Held apart from the text so that a case can change a line's end alone; Insert relies on the
  // CRLF default, and console lines give their own.
  std::string end = "\r\n";
  // Stays -1 in the main thread's lines, in console lines and in lines added by Insert. Banners do
  // carry their worker and operation, although their text names neither, so a case can pick out a
  // whole operation.
  int worker = -1;
  int op = -1;
};

using Lines = std::vector<Line>;

// The log and the console output stay lists of lines until Bytes joins them, so a case can move or
// change single lines by index. The counts are tallied as operations finish, independently of the
// checker, whose own counts are compared with them.
struct BuiltRun {
  Lines log;
  Lines console;
  OperationCounts counts;
};

// Each line brings its own end, so a last line with an empty end gives input that stops without a
// line end.
std::string Bytes(const Lines &lines) {
  std::string out;
  for (const Line &line : lines) out += line.text + line.end;
  return out;
}

enum class Op { kRead, kWrite, kUpgrade };

// A fixed mix: about one operation in 50 a ReadToWrite, one in five a write.
Op OpOf(int worker, int op) {
  // Tested before the write rule, so an operation that meets both is an upgrade: worker 1,
  // operation 28 gives 31 + 476 = 507, remainder 7, and also 85 % 5 = 0. As 17 and 50 share no
  // factor, a worker meets this remainder once in any 50 operations in a row, so each worker of a
  // 56-operation run has at least one upgrade.
  if ((worker * 31 + op * 17) % 50 == 7) return Op::kUpgrade;
  if ((worker + 3 * op) % 5 == 0) return Op::kWrite;
  return Op::kRead;
}

// What a step does to the simulated data lock.
enum class Effect { kNone, kTakeRead, kDropRead, kTakeWrite, kDropWrite };

// One log line of an operation and what writing it means for the model of the data lock. BuildRun
// holds a step back while its effect is not yet allowed.
struct Step {
  const char *text;  // '#' stands for the worker index
  Effect effect;
};

// The tables are static, so the references handed out stay valid while BuildRun works through an
// operation. Their texts are spelled out here rather than taken from stress/log_texts.h, so a
// changed text has to be changed in both places.
const std::vector<Step> &StepsOf(Op op) {
  static const std::vector<Step> kRead = {{"Read:Start #", Effect::kNone},
                                          {"Read:Working #", Effect::kTakeRead},
                                          {"---- READ ------", Effect::kNone},
                                          {"Read:Stopping #", Effect::kDropRead},
                                          {"Read:Done#", Effect::kNone}};
  static const std::vector<Step> kWrite = {{"**Write:Start #", Effect::kNone},
                                           {"**Write:Working #", Effect::kTakeWrite},
                                           {"==== WRITE =====", Effect::kNone},
                                           {"**Write:Stopping #", Effect::kDropWrite},
                                           {"**Write:Done#", Effect::kNone}};
  // The read lock is dropped at Upgrading and the write lock taken only at Upgraded, so another
  // writer can come in between. Because an upgrader holds nothing while it waits, two of them
  // cannot block each other.
  static const std::vector<Step> kUpgrade = {
      {"ReadToWrite:Read:Start #", Effect::kNone},
      {"ReadToWrite:Read:Working #", Effect::kTakeRead},
      {"---- READ ------", Effect::kNone},
      {"****ReadToWrite:Upgrading #", Effect::kDropRead},
      {"****ReadToWrite:Upgraded #", Effect::kTakeWrite},
      {"==== WRITE =====", Effect::kNone},
      {"****ReadToWrite:Write:Stopping #", Effect::kDropWrite},
      {"****ReadToWrite:Done #", Effect::kNone}};
  if (op == Op::kRead) return kRead;
  if (op == Op::kWrite) return kWrite;
  return kUpgrade;
}

// Puts the index in place of each '#': "Read:Done#" with 7 becomes "Read:Done7". A banner has no
// '#' and comes out unchanged.
std::string Fill(const char *text, int index) {
  std::string out;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c == '#') {
      out += std::to_string(index);
    } else {
      out += *c;
    }
  }
  return out;
}

// A sound run: the workers' steps interleaved by a fixed pseudo-random
// schedule over a model of the data lock (shared reads, one writer, new
// readers held back while a writer waits). Killing stands after every
// worker line.
BuiltRun BuildRun(const RunShape &shape) {
  BuiltRun run;
  run.log.push_back({"*****Global RWLocks are ready******"});
  // All creating lines stand before the first worker line. In the full run they take indexes 1 to
  // 50, so worker lines begin at index 51, which the case WorkerLineBeforeLastCreating counts on.
  for (int i = 0; i < shape.workers; ++i) run.log.push_back({"======= creating thread ======="});
  run.console.push_back({"Starting to write to logfile.txt", "\n"});

  struct Worker {
    // Both are positions: `op` counts the finished operations, and `step` indexes the StepsOf
    // table of the current one.
    int op = 0;
    std::size_t step = 0;
  };
  std::vector<Worker> workers(static_cast<std::size_t>(shape.workers));
  int readers = 0;
  bool writer = false;
  // A constant seed makes every build give the same lines in the same order, so cases that search
  // from a given index or cut at a given line meet the same text on each run. The unsigned
  // arithmetic wraps by definition.
  uint32_t seed = 12345;
  const auto nextRandom = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const auto finished = [&](const Worker &w) { return w.op == shape.operations; };
  const auto effect = [&](const Worker &w) {
    // The worker's index is its distance from the start of the vector, so `w` has to be a
    // reference to an element; a copy would give a meaningless index.
    return StepsOf(OpOf(static_cast<int>(&w - workers.data()), w.op))[w.step].effect;
  };

  int remaining = shape.workers;
  while (remaining > 0) {
    // Counted afresh for each line, since the step just written may have brought a worker to a
    // write step or taken it past one.
    int waitingWriters = 0;
    for (const Worker &w : workers) {
      // A finished worker's `op` is one past its last, and OpOf would still name an operation for
      // it. Without the check it could count as a waiting writer for ever and hold back every
      // reader, and the search for a worker that can go on would not end.
      if (!finished(w) && effect(w) == Effect::kTakeWrite) ++waitingWriters;
    }
    const auto blocked = [&](const Worker &w) {
      if (finished(w)) return true;
      switch (effect(w)) {
        case Effect::kTakeRead:
          // A waiting writer is enough to stop new readers. Those already inside go on to their
          // Stopping or Upgrading lines, so the writer gets its turn.
          return writer || waitingWriters > 0;
        case Effect::kTakeWrite:
          // A writer needs the lock to itself. Several may wait at once; the first to be picked
          // sets `writer` and blocks the others.
          return writer || readers > 0;
        default:
          return false;
      }
    };
    const std::size_t first = nextRandom() % workers.size();
    // Starts at a random worker and goes round to the next one that can move. There always is one
    // while work remains: a lock holder's next steps are never blocked, and with no holder either
    // a waiting writer may enter or, if none waits, any reader may.
    std::size_t pick = first;
    while (blocked(workers[pick])) pick = (pick + 1) % workers.size();

    Worker &w = workers[pick];
    const int index = static_cast<int>(pick);
    const Op op = OpOf(index, w.op);
    const Step &step = StepsOf(op)[w.step];
    // The console line is added at the worker's very first step, so each "Started thread" stands
    // before the same worker's "Ended thread", while different workers interleave freely.
    if (w.op == 0 && w.step == 0) run.console.push_back({Fill("Started thread #", index), "\n"});
    // A taking effect counts from the line that shows it, and a dropping one only after its line,
    // so Working and Upgraded open a window and Stopping or Upgrading is the last line inside it.
    if (step.effect == Effect::kTakeRead) ++readers;
    if (step.effect == Effect::kTakeWrite) writer = true;
    run.log.push_back({Fill(step.text, index), "\r\n", index, w.op});
    if (step.effect == Effect::kDropRead) --readers;
    if (step.effect == Effect::kDropWrite) writer = false;
    // The last step ends the operation: it is counted by kind, and the worker goes back to step 0
    // of the next one. `op` was read before the increment, so the count goes to the operation just
    // finished.
    if (++w.step == StepsOf(op).size()) {
      if (op == Op::kRead) ++run.counts.reads;
      if (op == Op::kWrite) ++run.counts.writes;
      if (op == Op::kUpgrade) ++run.counts.upgrades;
      w.step = 0;
      if (++w.op == shape.operations) {
        run.console.push_back({Fill("Ended thread #", index), "\n"});
        // The only place where the outer loop comes nearer to its end; it is reached once per
        // worker, as a finished worker is blocked from then on.
        --remaining;
      }
    }
  }
  // These stand as the last three log lines in this order, and the cases reach them from the end:
  // Killing at size() - 3, killed1 at size() - 2, killed2 at size() - 1.
  run.log.push_back({"*****Killing global RWLocks********"});
  run.log.push_back({"killed1"});
  run.log.push_back({"killed2"});
  run.console.push_back({"killed3", "\r\n"});
  run.console.push_back({"*****Killed global RWLocks*********", "\r\n"});
  return run;
}

// Built once, at the first call, and shared by all tests. It is const, so a case that needs a
// broken run changes a copy.
const BuiltRun &FullRun() {
  static const BuiltRun run = BuildRun(RunShape{});
  return run;
}

// Returns the 0-based index of the first match at or after `from`. When nothing matches it records
// a failure and returns 0, so the test is marked as failed but its caller still gets an index to
// go on with.
std::size_t Find(const Lines &lines, const std::function<bool(const Line &)> &match,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (match(lines[i])) return i;
  }
  ADD_FAILURE() << "the built run has no line that the case needs";
  return 0;
}

// Compares the whole text, which suits banners and lines with a known index: "Read:Done7" is not
// met by a line of another worker.
std::size_t FindText(const Lines &lines, const std::string &text, std::size_t from = 0) {
  return Find(
      lines, [&](const Line &l) { return l.text == text; }, from);
}

// The prefix has to stand at the very start: "Read:Working " finds the line of a plain read but
// not "ReadToWrite:Read:Working 3".
std::size_t FindPrefix(const Lines &lines, const std::string &prefix, std::size_t from = 0) {
  return Find(
      lines, [&](const Line &l) { return l.text.rfind(prefix, 0) == 0; }, from);
}

// The line ends up at index `to` of the resulting list, whichever way it moves, because it is
// taken out before it is put back. The copy is needed, as the erase destroys the element.
void Move(Lines &lines, std::size_t from, std::size_t to) {
  const Line line = lines[from];
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(to), line);
}

// The new line takes index `at`, so the checker counts it as line at + 1. It ends in CRLF and
// belongs to no worker, which fits log lines only.
void Insert(Lines &lines, std::size_t at, const std::string &text) {
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{text});
}

// The run with the Killing line moved into the middle of a write window
// halfway through the workers' lines: sound too.
BuiltRun KillingAmongWorkers() {
  BuiltRun run = FullRun();
  const std::size_t killing = run.log.size() - 3;
  // The index right behind a Working line, so before the WRITE banner of that window. Killing
  // stands later in the list, so taking it out does not shift this index.
  const std::size_t inside = FindPrefix(run.log, "**Write:Working ", run.log.size() / 2) + 1;
  Move(run.log, killing, inside);
  return run;
}

// Gives text such as "log:12: message". It goes with failed checks, and one test also compares two
// of these strings to see that a verdict has not changed.
std::string Describe(const CheckResult &r) {
  return (r.input == Input::kLog ? std::string("log:") : std::string("console:")) +
         std::to_string(r.line) + ": " + r.message;
}

TEST(LogCheckTest, SoundRunsPassWithTheirCounts) {
  for (const BuiltRun &run : {FullRun(), KillingAmongWorkers()}) {
    const CheckResult result = CheckRun(Bytes(run.log), Bytes(run.console));
    ASSERT_TRUE(result.sound) << Describe(result);
    EXPECT_TRUE(result.consoleChecked);
    EXPECT_EQ(result.counts.reads, run.counts.reads);
    EXPECT_EQ(result.counts.writes, run.counts.writes);
    EXPECT_EQ(result.counts.upgrades, run.counts.upgrades);
    // Ties the default RunShape to 50 workers with 56 operations each, 2800 in all; equal counts
    // alone would also hold for another shape.
    EXPECT_EQ(result.counts.reads + result.counts.writes + result.counts.upgrades, 50 * 56);
    // Makes sure that the mix of OpOf has upgrades at all; without them the upgrade lines would go
    // unchecked here.
    EXPECT_GT(result.counts.upgrades, 0);
  }
}

// A broken variant of the full run: `apply` changes it and returns the
// 1-based line at which the checker must report it.
struct Breakage {
  // Also becomes the last part of the test's name, so it holds only letters and digits and is
  // unique within its table.
  const char *name;
  Input input;
  // The returned line is counted in the input named by `input`, the log or the console, after the
  // change has been made.
  std::function<std::size_t(BuiltRun &)> apply;
  const char *message;  // part of the expected message
};

class BrokenRunTest : public testing::TestWithParam<Breakage> {};

TEST_P(BrokenRunTest, ReportsTheFirstBrokenLine) {
  // A copy, so that one case's damage does not reach the next. Both inputs are given to the
  // checker each time: a console case also shows that the untouched log still passes, since
  // otherwise the result would name the log.
  BuiltRun run = FullRun();
  const std::size_t line = GetParam().apply(run);
  const CheckResult result = CheckRun(Bytes(run.log), Bytes(run.console));
  ASSERT_FALSE(result.sound);
  EXPECT_EQ(result.input, GetParam().input) << Describe(result);
  EXPECT_EQ(result.line, line) << Describe(result);
  EXPECT_NE(result.message.find(GetParam().message), std::string::npos) << Describe(result);
}

const Breakage kBreakages[] = {
    {"ForeignHolderInWriteWindow", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t working = FindPrefix(run.log, "**Write:Working ", 200);
       // Any worker but the owner of the window; the remainder keeps the index valid when the
       // owner is worker 49.
       const int other = (run.log[working].worker + 1) % 50;
       Insert(run.log, working + 1, "Read:Working " + std::to_string(other));
       return working + 2;
     },
     "exclusion broken: 'Read:Working"},
    {"SecondBannerInWriteWindow", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t working = FindPrefix(run.log, "**Write:Working ", 200);
       // The next WRITE banner after Working is this writer's own, because no other writer can be
       // inside before it has stopped.
       const std::size_t banner = FindText(run.log, "==== WRITE =====", working);
       Insert(run.log, banner + 1, "==== WRITE =====");
       return banner + 2;
     },
     "a second WRITE banner"},
    {"ReadBannerInWriteWindow", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t working = FindPrefix(run.log, "**Write:Working ", 200);
       Insert(run.log, working + 1, "---- READ ------");
       return working + 2;
     },
     "a READ banner inside worker"},
    {"MissingStartLine", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t start = FindPrefix(run.log, "**Write:Start ", 200);
       const int worker = run.log[start].worker;
       run.log.erase(run.log.begin() + static_cast<std::ptrdiff_t>(start));
       // With its Start line gone, the worker's next line is the one that breaks the order. The
       // search goes by the worker field and begins at the erased index, where the following line
       // now stands.
       return Find(
                  run.log, [&](const Line &l) { return l.worker == worker; }, start) +
              1;
     },
     "is between operations and must begin one"},
    {"MissingWriteBanner", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t working = FindPrefix(run.log, "**Write:Working ", 200);
       const std::size_t banner = FindText(run.log, "==== WRITE =====", working);
       run.log.erase(run.log.begin() + static_cast<std::ptrdiff_t>(banner));
       // The lack of a banner can be seen only when the window closes, so the report falls on the
       // Stopping line and not where the banner stood.
       return FindPrefix(run.log, "**Write:Stopping ", working) + 1;
     },
     "without its WRITE banner"},
    {"BareLf", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t at = FindPrefix(run.log, "Read:Working ", 300);
       run.log[at].end = "\n";
       return at + 1;
     },
     "bare LF"},
    {"DoubledCr", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t at = FindPrefix(run.log, "Read:Working ", 300);
       run.log[at].end = "\r\r\n";
       return at + 1;
     },
     "doubled CR"},
    {"StrayCrInsideLine", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t at = FindPrefix(run.log, "Read:Working ", 300);
       // Puts the CR between "Read" and the colon. The expected message shows it as a written-out
       // backslash and r, so the report itself stays printable.
       run.log[at].text.insert(4, "\r");
       return at + 1;
     },
     "stray CR inside 'Read\\r:Working"},
    {"NoFinalLineEnd", Input::kLog,
     [](BuiltRun &run) {
       run.log.back().end = "";
       return run.log.size();
     },
     "ends inside line 'killed2'"},
    {"BlankBeforeReadDoneIndex", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t at = FindText(run.log, "Read:Done7");
       run.log[at].text = "Read:Done 7";
       return at + 1;
     },
     "'Read:Done 7': expected the form 'Read:Done%d' (no blank before the index)"},
    {"WorkerWith55Operations", Input::kLog,
     [](BuiltRun &run) {
       Lines kept;
       for (const Line &l : run.log) {
         // Operation 55 is the 56th, counted from 0. All its lines go, its banners included, so
         // the rest of the log keeps every window rule and only the count is short.
         if (l.worker != 7 || l.op != 55) kept.push_back(l);
       }
       run.log = kept;
       // killed1 is the last line but one, so its 1-based number is size() - 1, taken after the
       // list has shrunk.
       return run.log.size() - 1;
     },
     "'killed1' stands while worker 7 has done 55 of its 56 operations"},
    {"WorkerLineAfterKilled1", Input::kLog,
     [](BuiltRun &run) {
       // Steps back over the main thread's closing lines to the last line that a worker wrote.
       std::size_t last = run.log.size() - 1;
       while (run.log[last].worker < 0) --last;
       Move(run.log, last, run.log.size() - 1);
       // The moved line now stands at the very end, yet the report falls on killed1, the first
       // line at which a worker's work is seen to be incomplete.
       return FindText(run.log, "killed1") + 1;
     },
     "'killed1' stands while worker"},
    {"Killed2BeforeKilled1", Input::kLog,
     [](BuiltRun &run) {
       std::swap(run.log[run.log.size() - 1], run.log[run.log.size() - 2]);
       return run.log.size() - 1;
     },
     "'killed2' without 'killed1'"},
    {"KillingMissing", Input::kLog,
     [](BuiltRun &run) {
       // After the erase killed1 is still the last line but one, so the number is computed from
       // the new size.
       run.log.erase(run.log.end() - 3);
       return run.log.size() - 1;
     },
     "'killed1' without the line '*****Killing global RWLocks********'"},
    {"KillingTwice", Input::kLog,
     [](BuiltRun &run) {
       const std::size_t first = run.log.size() - 3;
       Insert(run.log, 400, run.log[first].text);
       return first + 2;
     },
     "a second Killing line (the first is line 401)"},
    {"WorkerLineBeforeLastCreating", Input::kLog,
     [](BuiltRun &run) {
       Move(run.log, 51, 30);
       return std::size_t{31};
     },
     "before the 50th creating line (29 so far)"},
    {"EndedBeforeStarted", Input::kConsole,
     [](BuiltRun &run) {
       const std::size_t started = FindText(run.console, "Started thread 3");
       // The Ended line takes the place of the Started line and pushes it down by one, so it is
       // reported at the index where Started was found.
       Move(run.console, FindText(run.console, "Ended thread 3"), started);
       return started + 1;
     },
     "'Ended thread' for worker 3 before its 'Started thread'"},
    {"Killed3WithBareLf", Input::kConsole,
     [](BuiltRun &run) {
       // killed3 is the last console line but one, and both of these closing lines need CRLF,
       // unlike the lines before them.
       run.console[run.console.size() - 2].end = "\n";
       return run.console.size() - 1;
     },
     "'killed3' ends in a bare LF"},
    {"LastConsoleLineWithBareLf", Input::kConsole,
     [](BuiltRun &run) {
       run.console.back().end = "\n";
       return run.console.size();
     },
     "'*****Killed global RWLocks*********' ends in a bare LF"},
    {"WorkerConsoleLineWithCrlf", Input::kConsole,
     [](BuiltRun &run) {
       const std::size_t at = FindText(run.console, "Started thread 9");
       run.console[at].end = "\r\n";
       return at + 1;
     },
     "ends in CRLF"},
};

INSTANTIATE_TEST_SUITE_P(Breakages, BrokenRunTest, testing::ValuesIn(kBreakages),
                         [](const testing::TestParamInfo<Breakage> &info) {
                           return std::string(info.param.name);
                         });

// Small hand-made logs for the rules about windows and banners: a run of two
// workers with one operation each. Only the workers' part is written; the
// frame adds the main thread's lines around it.
struct Window {
  const char *name;
  std::vector<std::string> body;
  std::size_t line;     // 1-based within the body; 0 for a sound log
  const char *message;  // part of the expected message
};

class WindowTest : public testing::TestWithParam<Window> {};

TEST_P(WindowTest, JudgesTheInterleaving) {
  // Two workers with one operation each: the indexes 0 and 1 are valid, and a second operation by
  // either worker is one too many.
  const RunShape shape{2, 1};
  Lines log = {{"*****Global RWLocks are ready******"},
               {"======= creating thread ======="},
               {"======= creating thread ======="}};
  for (const std::string &text : GetParam().body) log.push_back({text});
  log.push_back({"*****Killing global RWLocks********"});
  log.push_back({"killed1"});
  log.push_back({"killed2"});

  // No console output is given, so the verdict rests on the log alone.
  const CheckResult result = CheckRun(Bytes(log), std::nullopt, shape);
  if (GetParam().line == 0) {
    EXPECT_TRUE(result.sound) << Describe(result);
    return;
  }
  ASSERT_FALSE(result.sound);
  EXPECT_EQ(result.line, GetParam().line + 3) << Describe(result);
  EXPECT_NE(result.message.find(GetParam().message), std::string::npos) << Describe(result);
}

const Window kWindows[] = {
    // Reader 1 stops first and takes the first banner; reader 0's banner
    // comes after it.
    {"SharedReadersBannersInAnyOrder",
     {"Read:Start 0", "Read:Start 1", "Read:Working 0", "Read:Working 1", "---- READ ------",
      "Read:Stopping 1", "---- READ ------", "Read:Stopping 0", "Read:Done1", "Read:Done0"},
     0,
     ""},
    // Start and Done lines of others may stand in a write window, and a
    // writer may pass between Upgrading and Upgraded.
    {"UpgradeAroundAnotherWriter",
     {"ReadToWrite:Read:Start 0", "ReadToWrite:Read:Working 0", "---- READ ------",
      "**Write:Start 1", "****ReadToWrite:Upgrading 0", "**Write:Working 1", "==== WRITE =====",
      "**Write:Stopping 1", "****ReadToWrite:Upgraded 0", "==== WRITE =====", "**Write:Done1",
      "****ReadToWrite:Write:Stopping 0", "****ReadToWrite:Done 0"},
     0,
     ""},
    {"ReadBannerWithNoReader",
     {"Read:Start 0", "---- READ ------"},
     2,
     "a READ banner while no worker is inside a read window"},
    {"ReadBannerTooMany",
     {"Read:Start 0", "Read:Working 0", "---- READ ------", "---- READ ------"},
     4,
     "a READ banner too many"},
    // The counts add up, but the first banner stands before reader 1 came in.
    {"ReadBannerBeforeTheWindow",
     {"Read:Start 0", "Read:Start 1", "Read:Working 0", "---- READ ------", "Read:Working 1",
      "Read:Stopping 1", "---- READ ------", "Read:Stopping 0", "Read:Done1", "Read:Done0"},
     6,
     "worker 1 leaves its read window (opened at line 8) with no READ banner"},
    // The reader's Stopping comes only after the write window has closed.
    {"WriterEntersWhileReaderInside",
     {"Read:Start 0", "Read:Working 0", "---- READ ------", "**Write:Start 1", "**Write:Working 1",
      "==== WRITE =====", "**Write:Stopping 1", "**Write:Done1", "Read:Stopping 0", "Read:Done0"},
     5,
     "worker 1 enters its write window while worker 0 is inside its read window"},
    {"UpgradedInsideAnotherWriteWindow",
     {"ReadToWrite:Read:Start 0", "ReadToWrite:Read:Working 0", "---- READ ------",
      "****ReadToWrite:Upgrading 0", "**Write:Start 1", "**Write:Working 1",
      "****ReadToWrite:Upgraded 0"},
     7,
     "exclusion broken: '****ReadToWrite:Upgraded 0' of worker 0 stands inside worker 1's"},
    {"UpgradeSkipsAStep",
     {"ReadToWrite:Read:Start 0", "ReadToWrite:Read:Working 0", "---- READ ------",
      "****ReadToWrite:Upgraded 0"},
     4,
     "goes on with '****ReadToWrite:Upgrading 0'"},
    {"NoBlankBeforeUpgradeDoneIndex",
     {"ReadToWrite:Read:Start 0", "ReadToWrite:Read:Working 0", "---- READ ------",
      "****ReadToWrite:Upgrading 0", "****ReadToWrite:Upgraded 0",
      "==== WRITE =====", "****ReadToWrite:Write:Stopping 0", "****ReadToWrite:Done0"},
     8,
     "expected the form '****ReadToWrite:Done %d' (one blank before the index)"},
    {"IndexOutOfRange", {"Read:Start 2"}, 1, "worker index 2 out of range 0..1"},
    {"LeadingZeroIndex", {"Read:Start 01"}, 1, "malformed worker line 'Read:Start 01'"},
    {"OneOperationTooMany",
     {"**Write:Start 0", "**Write:Working 0", "==== WRITE =====", "**Write:Stopping 0",
      "**Write:Done0", "Read:Start 0"},
     6,
     "worker 0 begins operation 2 but performs exactly 1"},
};

INSTANTIATE_TEST_SUITE_P(Windows, WindowTest, testing::ValuesIn(kWindows),
                         [](const testing::TestParamInfo<Window> &info) {
                           return std::string(info.param.name);
                         });

// ---- Files that are no log --------------------------------------------------
//
// Bad bytes in place of the log or the console output of the full run: each
// must be reported at its line with a short printable message, whatever the
// size of the input.

struct BadInput {
  const char *name;
  Input input;
  // Builds the bad input from the full run's log and console bytes, and
  // returns the 1-based line at which it must be reported.
  std::function<std::size_t(std::string &log, std::string &console)> apply;
  const char *message;  // part of the expected message
};

// The offset of the first byte of the 1-based line `line` in `bytes`.
std::size_t LineStart(const std::string &bytes, std::size_t line) {
  std::size_t at = 0;
  for (std::size_t n = 1; n < line; ++n) at = bytes.find('\n', at) + 1;
  return at;
}

// Built from a count, not from a C string, so it can also make a run of NUL bytes.
std::string Repeat(std::size_t count, char c) { return std::string(count, c); }

const BadInput kBadInputs[] = {
    {"EmptyLog", Input::kLog,
     [](std::string &log, std::string &) {
       log.clear();
       return std::size_t{1};
     },
     "the log is empty"},
    {"LogCutInsideALine", Input::kLog,
     [](std::string &log, std::string &) {
       log.resize(LineStart(log, 1000) + 5);
       return std::size_t{1000};
     },
     "the log ends inside line"},
    {"LogCutAtALineEnd", Input::kLog,
     [](std::string &log, std::string &) {
       log.resize(LineStart(log, 1000));
       return std::size_t{1000};
     },
     "the log ends while worker"},
    {"NulByte", Input::kLog,
     [](std::string &log, std::string &) {
       // Offset 2 within the line is column 3, as columns are counted from 1.
       log[LineStart(log, 500) + 2] = '\0';
       return std::size_t{500};
     },
     "binary data: byte '\\x00' at column 3 of "},
    {"InvalidByte", Input::kLog,
     [](std::string &log, std::string &) {
       log[LineStart(log, 500)] = '\xff';
       return std::size_t{500};
     },
     "binary data: byte '\\xff' at column 1 of "},
    {"Utf8Text", Input::kLog,
     [](std::string &log, std::string &) {
       // Inserts two bytes above the ASCII range behind the first four of the line; the report
       // names the first of them, at column 5.
       log.insert(LineStart(log, 60) + 4, "\xc3\xa9");
       return std::size_t{60};
     },
     "binary data: byte '\\xc3' at column 5 of "},
    {"Tab", Input::kLog,
     [](std::string &log, std::string &) {
       log.insert(LineStart(log, 60), "\t");
       return std::size_t{60};
     },
     "binary data: byte '\\x09' at column 1"},
    {"AllBinary", Input::kLog,
     [](std::string &log, std::string &) {
       log.clear();
       // The first byte is 0, which is the one reported. As 7919 is odd, every 256 bytes in a row
       // hold each value once, and the largest product, about 792 million, still fits an int.
       for (int i = 0; i < 100000; ++i) log += static_cast<char>((i * 7919) % 256);
       return std::size_t{1};
     },
     "binary data: byte '\\x00' at column 1"},
    // A line of the limit's length is a line (an unknown one); one byte more
    // is not.
    {"LineAtTheLimit", Input::kLog,
     [](std::string &log, std::string &) {
       // The CR counts towards the limit and the LF does not: 4095 letters and the CR make exactly
       // 4096 bytes, still a line, which is then rejected for its text.
       log.insert(LineStart(log, 2), Repeat(kMaxLineBytes - 1, 'A') + "\r\n");
       return std::size_t{2};
     },
     "unknown line 'AAAA"},
    {"LineOverTheLimit", Input::kLog,
     [](std::string &log, std::string &) {
       // 4096 letters and the CR make 4097 bytes, one over the limit.
       log.insert(LineStart(log, 2), Repeat(kMaxLineBytes, 'A') + "\r\n");
       return std::size_t{2};
     },
     "line longer than 4096 bytes, beginning 'AAAA"},
    {"HundredMegabyteLine", Input::kLog,
     [](std::string &log, std::string &) {
       // 104,857,600 bytes without a single LF. The length check has to answer here, with a
       // message that quotes only the beginning.
       log = Repeat(100u << 20, 'A');
       return std::size_t{1};
     },
     "line longer than 4096 bytes, beginning 'AAAA"},
    // Binary data among a long line's first kMaxLineBytes + 1 bytes is named
    // as such; past them the line is only too long.
    {"BinaryAtTheEndOfTheLimit", Input::kLog,
     [](std::string &log, std::string &) {
       // The NUL is byte 4097, the last one that is still examined in an overlong line.
       log = Repeat(kMaxLineBytes, 'A') + '\0' + Repeat(10, 'A');
       return std::size_t{1};
     },
     "binary data: byte '\\x00' at column 4097"},
    {"BinaryPastTheLimit", Input::kLog,
     [](std::string &log, std::string &) {
       // One letter more puts the NUL at byte 4098, past the examined part, so the length is
       // reported instead.
       log = Repeat(kMaxLineBytes + 1, 'A') + '\0';
       return std::size_t{1};
     },
     "line longer than 4096 bytes"},
    {"CrLineEndsOnly", Input::kLog,
     [](std::string &log, std::string &) {
       // Without any LF the whole input is one unfinished line. Cutting it to 300 bytes keeps it
       // under the length limit, so the report is about the end of the input and not about the
       // length.
       std::replace(log.begin(), log.end(), '\n', '\r');
       log.resize(300);
       return std::size_t{1};
     },
     "the log ends inside line '*****Global RWLocks are ready******\\r\\r===="},
    {"EmptyConsole", Input::kConsole,
     [](std::string &, std::string &console) {
       console.clear();
       return std::size_t{1};
     },
     "the console output is empty"},
    {"ConsoleCutInsideALine", Input::kConsole,
     [](std::string &, std::string &console) {
       console.resize(LineStart(console, 20) + 3);
       return std::size_t{20};
     },
     "the console output ends inside line 'Sta'"},
    {"BinaryConsole", Input::kConsole,
     [](std::string &, std::string &console) {
       console[LineStart(console, 3) + 1] = '\x80';
       return std::size_t{3};
     },
     "binary data: byte '\\x80' at column 2 of "},
    {"LongConsoleLine", Input::kConsole,
     [](std::string &, std::string &console) {
       console.insert(LineStart(console, 4), Repeat(1u << 20, 'x'));
       return std::size_t{4};
     },
     "line longer than 4096 bytes, beginning 'xxxx"},
};

struct BadFiles {
  std::string log;
  std::string console;
  std::size_t line;
};

BadFiles Make(const BadInput &bad) {
  // Starts from new copies of the full run's bytes, so a case changes only the input it is about
  // and the other one stays sound.
  BadFiles files{Bytes(FullRun().log), Bytes(FullRun().console), 0};
  files.line = bad.apply(files.log, files.console);
  return files;
}

class BadInputTest : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, IsReportedAtItsLineWithAShortPrintableMessage) {
  const BadFiles files = Make(GetParam());
  const CheckResult result = CheckRun(files.log, files.console);
  ASSERT_FALSE(result.sound);
  EXPECT_EQ(result.input, GetParam().input) << Describe(result);
  EXPECT_EQ(result.line, files.line) << Describe(result);
  EXPECT_NE(result.message.find(GetParam().message), std::string::npos) << Describe(result);
  // Holds for the 100 MiB line as well: a message may quote only a bounded part of the input.
  EXPECT_LT(result.message.size(), 1000u);
  for (char c : result.message) {
    // Bytes from 0x80 up fail whether char is signed, when they are negative, or unsigned, when
    // they are above the range.
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "unprintable byte in " << Describe(result);
  }
}

INSTANTIATE_TEST_SUITE_P(BadInputs, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput> &info) {
                           return std::string(info.param.name);
                         });

// Feeds the inputs to a RunChecker in pieces of `piece` bytes, up to the
// first broken rule.
CheckResult CheckInPieces(const std::string &log, const std::optional<std::string> &console,
                          std::size_t piece) {
  RunChecker checker;
  bool sound = true;
  // Feeding stops once FeedLog returns false. The last piece may be shorter, as substr cuts it at
  // the end of the input.
  for (std::size_t at = 0; sound && at < log.size(); at += piece) {
    sound = checker.FeedLog(std::string_view(log).substr(at, piece));
  }
  // The result of EndLog is not kept in `sound`. If the log breaks only at its end, the loop below
  // still feeds one console piece, which must be refused without changing the verdict.
  checker.EndLog();
  if (console) {
    for (std::size_t at = 0; sound && at < console->size(); at += piece) {
      sound = checker.FeedConsole(std::string_view(*console).substr(at, piece));
    }
    checker.EndConsole();
  }
  return checker.result();
}

// Wherever the inputs are cut, the verdict is the one of the whole inputs;
// for a sound run too.
TEST(LogCheckTest, InputsInPiecesGetTheVerdictOfTheWholeInputs) {
  std::vector<BadFiles> inputs = {{Bytes(FullRun().log), Bytes(FullRun().console), 0}};
  for (const BadInput &bad : kBadInputs) {
    // Every other case takes part; LineOverTheLimit still sends an overlong line through in
    // pieces.
    if (std::string(bad.name) != "HundredMegabyteLine") inputs.push_back(Make(bad));
  }
  for (const BadFiles &files : inputs) {
    const CheckResult whole = CheckRun(files.log, files.console);
    // Pieces of one byte part each CR from its LF, and pieces of 7 cut lines at shifting places.
    // The next two sizes put the cut right at the line limit and just past it, and the last, 65536
    // bytes, is far larger than a line may be.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, kMaxLineBytes, kMaxLineBytes + 1, std::size_t{1} << 16}) {
      const CheckResult pieces = CheckInPieces(files.log, files.console, piece);
      EXPECT_EQ(pieces.sound, whole.sound) << Describe(whole);
      EXPECT_EQ(pieces.input, whole.input) << Describe(whole);
      EXPECT_EQ(pieces.line, whole.line) << Describe(whole);
      EXPECT_EQ(pieces.message, whole.message) << "pieces of " << piece;
      EXPECT_EQ(pieces.counts.reads, whole.counts.reads);
      EXPECT_EQ(pieces.consoleChecked, whole.consoleChecked);
    }
  }
}

// After the first broken rule the checker looks at nothing more: the verdict
// stays, and Feed says so, however much follows.
TEST(LogCheckTest, StopsAtTheFirstBrokenRule) {
  RunChecker checker;
  EXPECT_TRUE(checker.FeedLog("*****Global RWLocks are ready******\r\n"));
  EXPECT_FALSE(checker.FeedLog("killed1\r\n"));
  const std::string verdict = Describe(checker.result());
  EXPECT_FALSE(checker.FeedLog(Repeat(1u << 20, '\0')));
  EXPECT_FALSE(checker.EndLog());
  EXPECT_FALSE(checker.FeedConsole("Starting to write to logfile.txt\n"));
  EXPECT_FALSE(checker.EndConsole());
  EXPECT_EQ(Describe(checker.result()), verdict);
  EXPECT_EQ(checker.result().line, 2u);
  EXPECT_FALSE(checker.result().consoleChecked);
}

// The console's first bytes end the log when EndLog was not called.
TEST(LogCheckTest, ConsoleBytesEndTheLog) {
  RunChecker checker;
  checker.FeedLog(Bytes(FullRun().log));
  // EndLog has not been called, so this call has to finish the log before it looks at the console
  // bytes.
  EXPECT_TRUE(checker.FeedConsole(Bytes(FullRun().console)));
  EXPECT_TRUE(checker.EndConsole());
  EXPECT_TRUE(checker.result().sound) << Describe(checker.result());
  EXPECT_TRUE(checker.result().consoleChecked);
  EXPECT_EQ(checker.result().counts.writes, FullRun().counts.writes);

  RunChecker cut;
  cut.FeedLog("*****Global RWLocks are ready******\r\n");
  EXPECT_FALSE(cut.FeedConsole("Starting to write to logfile.txt\n"));
  EXPECT_EQ(cut.result().input, Input::kLog);
  EXPECT_EQ(cut.result().line, 2u);
}

TEST(LogCheckTest, ShapeWithoutWorkersOrOperationsIsRefused) {
  // The log is the sound full run, so the refusal comes from the shape alone: no workers, no
  // operations, and negative counts for both.
  for (const RunShape shape : {RunShape{0, 56}, RunShape{50, 0}, RunShape{-1, -1}}) {
    const CheckResult result = CheckRun(Bytes(FullRun().log), std::nullopt, shape);
    EXPECT_FALSE(result.sound);
    EXPECT_NE(result.message.find("at least one worker and one operation"), std::string::npos);
  }
}

}  // namespace
