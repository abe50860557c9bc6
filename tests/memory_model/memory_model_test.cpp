// memory_model_test - runs the scenarios (scenarios.h) under Relacy.
//
// Built against the real rwlock/rwlock.h, every scenario must pass two
// searches: Relacy's random scheduler, kRandomRuns runs from fixed seeds,
// and its context-bound scheduler, every schedule with at most the
// scenario's bound of preemptions (3, or 2 where 3 would take seconds), to
// the end; and together they must reach what the scenario is there for
// (its marks: a reader waited for a writer, an upgrade gave up, ...).
// Relacy's full search is not used: it does not end on the lock's spin
// loops, and it takes two writers that overtake each other forever for a
// livelock (the lock promises no order among waiting writers).
//
// Built against a copy of the header with a planted fault (RWLOCK_MODEL_
// EXPECTED_FAULT, see CMakeLists.txt), it succeeds only when the fault is
// found: each scenario that the fault reaches must fail the random search
// with a data race or a failed check (it does within a few runs; a
// deadlock, a livelock or a crash does not count).
//
// Usage: memory_model_test [SCENARIO...]   the named scenarios only
//        memory_model_test --list          the scenarios' names
// Environment: RWLOCK_MEMORY_MODEL_HISTORY=1  show the checker's whole
//   report (the history of the failed run) of the expected failures too.
#include "scenarios.h"

namespace {

// The fault this build was made for ("" for the real header), and the one
// that the header it includes was planted with.
#ifdef RWLOCK_MODEL_EXPECTED_FAULT
constexpr const char *kExpectedFault = RWLOCK_MODEL_EXPECTED_FAULT;
constexpr const char *kPlantedFault = RWLOCK_MODEL_PLANTED_FAULT;
#else
constexpr const char *kExpectedFault = "";
constexpr const char *kPlantedFault = "";
#endif
constexpr bool kFaultBuild = kExpectedFault[0] != '\0';

constexpr rl::iteration_t kRandomRuns = 20000;

// Longer than any run of a scenario: a run that has not ended after this
// many scheduling points is a livelock.
constexpr unsigned kDepthLimit = 20000;

// The faults that can be planted (plant_fault.cmake), and the scenarios each
// must be found in: those where its faulty code meets another thread.
struct Fault {
  const char *name;
  const char *foundIn;  // scenario names, each enclosed in spaces; "*" for every one
};
constexpr Fault kFaults[] = {
    // The guard's freeing store relaxed: every hand-over of a hold.
    {"release_relaxed", "*"},
    // The guard's compare-and-exchange relaxed: every hand-over of a hold.
    {"acquire_relaxed", "*"},
    // RWLockReleaseWrite clears the writer flag after freeing the guard:
    // every scenario has a writer that drops its hold that way.
    {"writer_cleared_after_release", "*"},
    // RWLockAcquireWrite waits for read holds to drain without the guard:
    // where a writer can wait for a reader.
    {"drain_without_guard",
     " writer_and_two_readers tries upgrade_and_downgrade kill_and_init many_on_two_locks "},
};

bool FoundIn(const Fault &fault, const char *scenario) {
  return std::strcmp(fault.foundIn, "*") == 0 ||
         std::strstr(fault.foundIn, (std::string(" ") + scenario + " ").c_str()) != nullptr;
}

// One search of a scenario, as rl::simulate does it: on a failure, the
// failed run once more from its state, recording its history, which Relacy
// writes to params.output_stream. (rl::simulate builds all three of
// Relacy's schedulers for every scenario, a third of the compile time; a
// fault's build needs the random one only.)
template <class Suite>
rl::test_result_e Search(rl::test_params &params, rl::ostringstream &state, bool again) {
  constexpr rl::thread_id_t kThreads = Suite::params::thread_count;
#ifndef RWLOCK_MODEL_EXPECTED_FAULT
  if (params.search_type == rl::sched_bound)
    return rl::run_test<Suite, rl::context_bound_scheduler<kThreads>>(params, state, again);
#endif
  return rl::run_test<Suite, rl::random_scheduler<kThreads>>(params, state, again);
}

template <class Suite>
void Simulate(rl::test_params &params) {
  static_assert(Suite::params::thread_count <= model::kMaxThreads,
                "model::waitsIn has a place for each thread of a scenario");
  rl::ostringstream state;
  if (Search<Suite>(params, state, false) == rl::test_result_success) return;
  const rl::test_result_e result = params.test_result;
  const rl::iteration_t failedAt = params.stop_iteration;
  params.initial_state = state.str();
  params.collect_history = true;
  rl::ostringstream unused;
  (void)Search<Suite>(params, unused, true);
  params.test_result = result;
  params.stop_iteration = failedAt;
}

struct Scenario {
  const char *name;
  void (*simulate)(rl::test_params &params);
  unsigned contextBound;
  // What its searches must reach (model::mark), as the scenario is there
  // for it; up to the first null.
  const char *reach[6];
};
namespace mark = model::mark;
constexpr Scenario kScenarios[] = {
    {"writer_and_two_readers",
     Simulate<model::WriterAndTwoReaders>,
     3,
     {mark::kGuardBusy, mark::kReaderWaits, mark::kWriterWaits}},
    {"two_writers", Simulate<model::TwoWriters>, 3, {mark::kGuardBusy, mark::kWriterWaits}},
    {"tries",
     Simulate<model::Tries>,
     3,
     {mark::kTryReadFails, mark::kTryReadTakes, mark::kTryWriteFails, mark::kTryWriteTakes}},
    {"upgrade_and_downgrade",
     Simulate<model::UpgradeAndDowngrade>,
     2,
     {mark::kUpgradeKeeps, mark::kUpgradeGivesUp, mark::kUpgradeWaits, mark::kTryUpgradeConverts,
      mark::kTryUpgradeFails}},
    {"kill_and_init",
     Simulate<model::KillAndInit>,
     3,
     {mark::kKillWaits, mark::kWaitsAtRetired, mark::kReaderWaits, mark::kWriterWaits}},
    {"two_upgrades",
     Simulate<model::TwoUpgrades>,
     2,
     {mark::kUpgradeKeeps, mark::kYieldsToUpgrade, mark::kUpgradeWaits}},
    {"upgrade_group_full",
     Simulate<model::UpgradeGroupFull>,
     2,
     {mark::kUpgradeKeeps, mark::kGroupFull, mark::kUpgradeWaits}},
    {"many_on_two_locks",
     Simulate<model::ManyOnTwoLocks>,
     2,
     {mark::kListedPassesAgain, mark::kReaderWaits, mark::kWriterWaits}},
    {"many_on_three_locks",
     Simulate<model::ManyOnThreeLocks>,
     2,
     {mark::kArrayPassesAgain, mark::kListedPassesAgain, mark::kReaderWaits}},
};

struct Outcome {
  rl::test_result_e result;
  rl::iteration_t runs;
  double seconds;
  std::string report;
};

// The checker's report with its control characters spelled out: it prints
// the guard's values, a uint8_t, as characters.
std::string Printable(const rl::string &report) {
  std::string text;
  for (const char c : report) {
    if (c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      text += escaped;
    }
  }
  return text;
}

// bound 0: the random search.
Outcome Run(const Scenario &scenario, unsigned bound) {
  // Relacy's string streams, which allocate with malloc: the checker
  // replaces operator new, and inside a run it allocates from the run, so a
  // std::ostringstream that grows there is freed with the wrong one.
  rl::ostringstream report;
  rl::ostringstream progress;
  rl::test_params params;
  params.search_type = bound == 0 ? rl::sched_random : rl::sched_bound;
  params.iteration_count = kRandomRuns;
  params.context_bound = bound;
  params.execution_depth_limit = kDepthLimit;
  params.output_stream = &report;
  params.progress_stream = &progress;
  const auto start = std::chrono::steady_clock::now();
  scenario.simulate(params);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {params.test_result, params.stop_iteration, took.count(), Printable(report.str())};
}

// A failure that shows an ordering fault: a data race, or a scenario's
// check that found what the fault let happen.
bool ShowsOrderingFault(rl::test_result_e result) {
  return result == rl::test_result_data_race || result == rl::test_result_user_assert_failed ||
         result == rl::test_result_user_invariant_failed;
}

// The first line of the checker's report, such as "DATA RACE (data race
// detected)".
std::string Verdict(const std::string &report) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) return line;
  return "(no report)";
}

// Runs one search and says how it went; returns whether it passed.
bool Show(const Scenario &scenario, unsigned bound, const Outcome &outcome) {
  const std::string search = bound == 0 ? "random" : "context bound " + std::to_string(bound);
  std::printf("  %-24s %-16s ", scenario.name, search.c_str());
  if (outcome.result == rl::test_result_success) {
    std::printf("passed, %llu runs, %.2f s\n", static_cast<unsigned long long>(outcome.runs),
                outcome.seconds);
    return true;
  }
  std::printf("FAILED in run %llu: %s\n", static_cast<unsigned long long>(outcome.runs),
              Verdict(outcome.report).c_str());
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<const Scenario *> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) {
      for (const Scenario &scenario : kScenarios) std::printf("%s\n", scenario.name);
      return 0;
    }
    const Scenario *found = nullptr;
    for (const Scenario &scenario : kScenarios)
      if (std::strcmp(argv[i], scenario.name) == 0) found = &scenario;
    if (found == nullptr) {
      std::fprintf(stderr, "memory_model_test: no scenario '%s' (--list names them)\n", argv[i]);
      return 2;
    }
    chosen.push_back(found);
  }
  if (chosen.empty())
    for (const Scenario &scenario : kScenarios) chosen.push_back(&scenario);
  const bool showHistory = std::getenv("RWLOCK_MEMORY_MODEL_HISTORY") != nullptr;

  const Fault *fault = nullptr;
  if (kFaultBuild) {
    for (const Fault &candidate : kFaults)
      if (std::strcmp(candidate.name, kExpectedFault) == 0) fault = &candidate;
    if (fault == nullptr || std::strcmp(kPlantedFault, kExpectedFault) != 0) {
      std::fprintf(stderr, "memory_model_test: built for the fault '%s', which it does not know\n",
                   kExpectedFault);
      return 2;
    }
    std::printf("memory_model_test: rwlock/rwlock.h with the planted fault '%s'\n", fault->name);
  } else {
    std::printf("memory_model_test: the real rwlock/rwlock.h\n");
  }

  int wrong = 0;
  double seconds = 0;
  for (const Scenario *scenario : chosen) {
    if (fault == nullptr) {
      model::Reach::Forget();
      for (const unsigned bound : {0u, scenario->contextBound}) {
        const Outcome outcome = Run(*scenario, bound);
        seconds += outcome.seconds;
        if (!Show(*scenario, bound, outcome)) {
          ++wrong;
          std::printf("%s\n", outcome.report.c_str());
        }
      }
      for (const char *what : scenario->reach) {
        if (what == nullptr) break;
        if (model::Reach::Reached(what)) continue;
        ++wrong;
        std::printf("    ^ never reached: %s\n", what);
      }
      continue;
    }
    if (!FoundIn(*fault, scenario->name)) continue;
    const Outcome outcome = Run(*scenario, 0);
    seconds += outcome.seconds;
    if (Show(*scenario, 0, outcome)) {
      ++wrong;
      std::printf("    ^ the planted fault '%s' was not found\n", fault->name);
    } else if (!ShowsOrderingFault(outcome.result)) {
      ++wrong;
      std::printf("    ^ not a data race or a failed check: a fault of another kind\n%s\n",
                  outcome.report.c_str());
    } else if (showHistory) {
      std::printf("%s\n", outcome.report.c_str());
    }
  }

  const char *verdict = wrong != 0    ? "FAILED"
                        : kFaultBuild ? "the planted fault was found in every scenario it reaches"
                                      : "every scenario passed";
  std::printf("memory_model_test: %.1f s in the checker; %s\n", seconds, verdict);
  return wrong == 0 ? 0 : 1;
}
