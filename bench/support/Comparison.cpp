/*
 * Times contenders against each other in interleaved turns and reports medians, ranges and ratios,
 * with a verdict where a ratio has a bound. A caller adds contenders and ratios to a Comparison
 * and then calls Run, which calibrates the calls per turn, times the rounds and hands the per-call
 * times to Report. Our contenders must run under the counting allocation hooks, while peers run
 * with them taken off. Ratio lines from Report and Figure gather in one program-wide list that
 * Finish prints, so Start, which sets the program name they carry, has to come first.
 */
#include "bench/support/Comparison.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

#include "base/Memory.h"
#include "base/platform/HeapFigures.h"

namespace VellBench {
namespace {

// The ratio lines of the whole program, printed by Finish.
std::vector<std::string>& RatioLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::string gProgram;

// Falls back when the variable is unset, empty, zero, negative or does not start with a number, so
// callers can rely on a positive result as long as their fallback is positive.
int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// At least one round is certain, which Report needs when it dereferences the lowest and highest
// times. With an odd count such as 9 the median is a measured value, not a mean of two.
int Rounds() { return EnvInt("VELL_BENCH_ROUNDS", 9); }
double TurnSeconds() { return EnvInt("VELL_BENCH_TURN_MS", 250) / 1000.0; }

// Takes a copy because sorting in place would lose the order of the rounds, by which Report pairs
// contenders. {4, 1, 2, 3} gives 2.5, and an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Duration(double seconds) {
  char text[32];
  if (seconds >= 1) {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
  }
  return text;
}

// Fewer decimals as the value grows: 1.2 becomes "1.200", 12.34 becomes "12.3" and 250.4 becomes
// "250". A negative value takes the three-decimal form.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.3f", value);
  return text;
}

}  // namespace

// --- turns ---------------------------------------------------------------------------------

double Turn::Now() const {
  // Only differences between two readings of the same clock mean anything. The steady clock is
  // used for elapsed time because it does not jump when the system time is set.
  if (clock_ == Clock::kWall) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  timespec now{};
  clock_gettime(clock_ == Clock::kThread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void Turn::Start() {
  paused_ = 0;
  pausedAt_ = 0;
  reported_ = 0;
  reportedAny_ = false;
  // The clock is read last so that the resets above are not timed.
  start_ = Now();
}

// A reported time replaces the measured one; otherwise the paused spans are taken off, so 10 ms
// with 4 ms paused gives 6 ms. The full 10 ms stays in elapsed_, which Calibrate needs to limit
// how long a turn really lasts.
double Turn::Stop() {
  elapsed_ = Now() - start_;
  return reportedAny_ ? reported_ : elapsed_ - paused_;
}

// Only one start is remembered, so pauses cannot nest: each needs its Resume before the next
// Pause.
void Turn::Pause() { pausedAt_ = Now(); }

void Turn::Resume() { paused_ += Now() - pausedAt_; }

// --- allocation hooks ----------------------------------------------------------------------

PeerAllocations::PeerAllocations() {
  Vell::Memory::AllocatorHooks hooks = Vell::Memory::GetAllocatorHooks();
  // Remembers whether this scope is the one that took the counting hooks off. A nested scope finds
  // them already gone and leaves them so, and the outermost one puts them back.
  wasCounting_ = hooks.allocate == &Vell::Memory::CountingAllocate;
  if (wasCounting_) Vell::Memory::SetAllocatorHooks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

PeerAllocations::~PeerAllocations() {
  if (!wasCounting_) return;
  // Blocks cross freely between the two: the counting hooks keep no header of their own,
  // so a block the heap gave a peer may be freed through them and the other way round.
  Vell::Memory::SetAllocatorHooks(Vell::Memory::CountingAllocate, Vell::Memory::CountingFree,
                                  Vell::Memory::CountingReallocate, Vell::Memory::CountingDuplicate,
                                  Vell::Memory::CountingBlockSize, Vell::Memory::ProcessCounterBlock());
}

// --- comparisons ---------------------------------------------------------------------------

Comparison::Comparison(benchmark::State& state, std::string title, Clock clock)
    : state_(state), title_(std::move(title)), clock_(clock) {}

Comparison& Comparison::Ours(std::string name, std::function<void(Turn&)> body) {
  contenders_.push_back({std::move(name), false, std::move(body), 0, {}, {}});
  return *this;
}

Comparison& Comparison::Peer(std::string name, std::function<void(Turn&)> body) {
  contenders_.push_back({std::move(name), true, std::move(body), 0, {}, {}});
  return *this;
}

// A positive count replaces the calibrated one, though the untimed first call is still made. Zero
// or less leaves calibration on.
Comparison& Comparison::CallsPerTurn(int calls) {
  fixedCalls_ = calls;
  return *this;
}

// Both contenders must have been added already. The baseline is kept by name, since a pointer into
// contenders_ could dangle once another contender is added.
Comparison& Comparison::Net(const std::string& contender, const std::string& baseline) {
  Contender* found = Find(contender);
  if (found == nullptr || Find(baseline) == nullptr) {
    state_.SkipWithError(("no contender for the net figure " + contender + " - " + baseline).c_str());
  } else {
    found->baseline = baseline;
  }
  return *this;
}

// Can only lengthen a turn: Calibrate takes the larger of this and the configured turn.
Comparison& Comparison::MinimumTurn(double seconds) {
  minimumTurn_ = seconds;
  return *this;
}

// The names are looked up in Report, not here, so a wrong one shows only after the rounds have
// run.
Comparison& Comparison::TimeAtMost(const std::string& ours, const std::string& peer, double bound) {
  ratios_.push_back({ours, peer, true, true, bound});
  return *this;
}

Comparison& Comparison::SpeedAtLeast(const std::string& ours, const std::string& peer, double bound) {
  ratios_.push_back({ours, peer, false, true, bound});
  return *this;
}

Comparison& Comparison::Time(const std::string& ours, const std::string& peer) {
  ratios_.push_back({ours, peer, true, false, 0});
  return *this;
}

Comparison& Comparison::Speed(const std::string& ours, const std::string& peer) {
  ratios_.push_back({ours, peer, false, false, 0});
  return *this;
}

double Comparison::TimeTurn(Contender& contender, long calls, double* elapsed) {
  Turn turn(clock_);
  if (contender.peer) {
    // The hooks are swapped before Start and put back after Stop, so the swap is not part of the
    // peer's time.
    PeerAllocations peer;
    turn.Start();
    for (long i = 0; i < calls; ++i) contender.body(turn);
    const double timed = turn.Stop();
    if (elapsed != nullptr) *elapsed = turn.Elapsed();
    return timed;
  }
  if (Vell::Memory::GetAllocatorHooks().allocate != &Vell::Memory::CountingAllocate) {
    // A PeerAllocations scope left open around the comparison.
    state_.SkipWithError("our code ran without the program's allocation hooks");
  }
  turn.Start();
  for (long i = 0; i < calls; ++i) contender.body(turn);
  const double timed = turn.Stop();
  if (elapsed != nullptr) *elapsed = turn.Elapsed();
  return timed;
}

void Comparison::Calibrate(Contender& contender) {
  // One call first, untimed: the first call of a contender pays for its caches, its
  // first pages and its lazily made tables.
  TimeTurn(contender, 1);
  if (fixedCalls_ > 0) {
    contender.calls = fixedCalls_;
    return;
  }
  // Doubling until a batch takes a tenth of a turn (or, with its paused spans, eight
  // tenths); the turn's calls are scaled from that batch.
  const double turn = std::max(TurnSeconds(), minimumTurn_);
  // With a turn of 0.25 s this is 2 s, so doubling stops at 25 ms of timed work or 200 ms of
  // elapsed time, whichever comes first.
  const double longest = 8 * turn;
  long calls = 1;
  double elapsed = 0;
  double seconds = TimeTurn(contender, calls, &elapsed);
  // The cap on calls ends the loop even for a body whose time never registers.
  while (seconds < turn / 10 && elapsed < longest / 10 && calls < (1L << 40)) {
    calls *= 2;
    seconds = TimeTurn(contender, calls, &elapsed);
  }
  // The floor avoids a division by zero below when the batch measured or reported no time.
  const double perCall = std::max(seconds, 1e-9) / static_cast<double>(calls);
  const double elapsedPerCall = std::max(elapsed, 1e-9) / static_cast<double>(calls);
  // The tighter limit wins: with a 0.25 s turn, 1 ms timed but 20 ms elapsed per call allows 250
  // calls by the first and 100 by the second, so 100 are made. A call much longer than a turn
  // would round to 0 and is raised to 1.
  contender.calls = std::max(1L, std::lround(std::min(turn / perCall, longest / elapsedPerCall)));
}

const Comparison::Contender* Comparison::Find(const std::string& name) const {
  for (const Contender& contender : contenders_) {
    if (contender.name == name) return &contender;
  }
  return nullptr;
}

Comparison::Contender* Comparison::Find(const std::string& name) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is sound because this object is not const here.
  return const_cast<Contender*>(std::as_const(*this).Find(name));
}

// Gives 0 for an unknown name or before Run. Afterwards, a contender with a baseline yields its
// net figure.
double Comparison::MedianSeconds(const std::string& name) const {
  const Contender* contender = Find(name);
  return contender == nullptr ? 0 : Median(contender->perCall);
}

// Call once per Comparison: the per-call times are appended and not cleared, and Report rewrites
// the net ones in place.
void Comparison::Run() {
  for (Contender& contender : contenders_) Calibrate(contender);
  const int rounds = Rounds();
  const size_t count = contenders_.size();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < count; ++i) {
      // Each round starts one contender later, so with three the orders are 0 1 2, then 1 2 0,
      // then 2 0 1. That way no contender always follows the same point in a round, and entry r of
      // every perCall comes from round r.
      Contender& contender = contenders_[(round + i) % count];
      contender.perCall.push_back(TimeTurn(contender, contender.calls) / static_cast<double>(contender.calls));
    }
  }
  Report();
}

void Comparison::Report() {
  // Net figures first, from the baselines' own rounds.
  for (Contender& contender : contenders_) {
    if (contender.baseline.empty()) continue;
    // Not null, because Net stores a baseline only after finding it and contenders are not
    // removed.
    const Contender* baseline = Find(contender.baseline);
    for (size_t r = 0; r < contender.perCall.size() && r < baseline->perCall.size(); ++r) {
      // Subtracted round by round. The tiny floor keeps a result positive when noise makes the
      // baseline slower, so the ratios below never divide by zero.
      contender.perCall[r] = std::max(contender.perCall[r] - baseline->perCall[r], 1e-12);
    }
  }
  const int rounds = Rounds();
  const char* clock = clock_ == Clock::kCpu ? "processor" : clock_ == Clock::kThread ? "thread processor" : "elapsed";
  std::ostringstream block;
  block << "-- " << title_ << ": " << rounds << " interleaved rounds, " << clock
        << " time per call, median (lowest-highest)\n";
  double oursMedian = 0;
  for (const Contender& contender : contenders_) {
    const double median = Median(contender.perCall);
    const auto [low, high] = std::minmax_element(contender.perCall.begin(), contender.perCall.end());
    block << "   " << (contender.peer ? "[peer] " : "[ours] ") << contender.name
          << (contender.baseline.empty() ? "" : ", net of " + contender.baseline) << ": " << Duration(median) << " ("
          << Duration(*low) << " - " << Duration(*high) << "), " << contender.calls << " calls a turn\n";
    state_.counters[contender.name + "_ms"] = median * 1e3;
    // The first of our contenders stands for the whole comparison as the benchmark's iteration
    // time; with peers alone it stays 0.
    if (!contender.peer && oursMedian == 0) oursMedian = median;
  }
  state_.SetIterationTime(oursMedian);

  for (const RatioTarget& wanted : ratios_) {
    const Contender* ours = Find(wanted.ours);
    const Contender* peer = Find(wanted.peer);
    if (ours == nullptr || peer == nullptr) {
      state_.SkipWithError(("no contender for the ratio " + wanted.ours + " / " + wanted.peer).c_str());
      continue;
    }
    const bool time = wanted.time;
    // The ratio is taken within each round and then the median, so a slowdown that hits a whole
    // round cancels out. Times of 2, 4, 3 against 1, 2, 3 give ratios 2, 2, 1 and a median of 2,
    // where the ratio of the medians would be 1.5.
    std::vector<double> perRound;
    for (size_t r = 0; r < ours->perCall.size() && r < peer->perCall.size(); ++r) {
      // Above 1 means slower for a time and faster for a speed: 2 ms against 6 ms is a time of
      // 0.333 and a speed of 3.
      perRound.push_back(time ? ours->perCall[r] / peer->perCall[r] : peer->perCall[r] / ours->perCall[r]);
    }
    const double median = Median(perRound);
    const auto [low, high] = std::minmax_element(perRound.begin(), perRound.end());
    const std::string what = time ? "time of " + wanted.ours + " over " + wanted.peer
                                  : "speed of " + wanted.ours + " against " + wanted.peer;
    std::string target = "no target";
    std::string verdict = "-";
    if (wanted.bounded && time) {
      target = "at most " + Number(wanted.limit);
      // Judged on the unrounded median, so 1.2004 prints as 1.200 yet misses a limit of 1.2.
      verdict = median <= wanted.limit ? "held" : "MISSED";
    } else if (wanted.bounded) {
      target = "at least " + Number(wanted.limit);
      verdict = median >= wanted.limit ? "held" : "MISSED";
    }
    state_.counters[(time ? "time " : "speed ") + wanted.ours + "/" + wanted.peer] = median;
    block << "   " << what << ": " << Number(median) << " (" << Number(*low) << " - " << Number(*high) << "), "
          << target << ": " << verdict << "\n";
    RatioLines().push_back("ratio | " + gProgram + " | " + title_ + ": " + what + " | " + Number(median) + " (" +
                           Number(*low) + "-" + Number(*high) + ") | " + target + " | " + verdict);
  }
  std::cout << block.str() << std::flush;
}

// --- programs ------------------------------------------------------------------------------

void Figure(const std::string& title, const std::string& what, double value, const std::string& target, bool held) {
  RatioLines().push_back("ratio | " + gProgram + " | " + title + ": " + what + " | " + Number(value) + " | " + target +
                         " | " + (held ? "held" : "MISSED"));
}

void Start(int& argc, char** argv, const Options& options) {
  // Keeps the part after the last slash, so "build/JsonBench" is listed as "JsonBench".
  gProgram = argc > 0 ? argv[0] : "bench";
  if (size_t slash = gProgram.rfind('/'); slash != std::string::npos) gProgram.erase(0, slash + 1);
  // Every contender, ours and the peers, runs under the same heap settings, set before
  // any of them allocates.
  Vell::Platform::KeepFreedHeapMemory(size_t{64} << 20, size_t{512} << 20);
  if (options.pinToOneCore) {
    // The leading digit is required because atoi turns other text into 0, which would silently pin
    // to core 0. A failed pin is only reported, and the run goes on unpinned.
    if (const char* cpu = std::getenv("VELL_BENCH_CPU"); cpu != nullptr && *cpu >= '0' && *cpu <= '9') {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(std::atoi(cpu), &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) std::fprintf(stderr, "could not pin to core %s\n", cpu);
    }
  }
  // Removes the flags it knows from argc and argv, which is why argc is a reference: Main then
  // checks what remains.
  benchmark::Initialize(&argc, argv);
}

void Finish() {
  benchmark::Shutdown();
  if (RatioLines().empty()) return;
  std::cout << "\n";
  for (const std::string& line : RatioLines()) std::cout << line << "\n";
  std::cout << std::flush;
}

// An unknown argument ends the program with 1 before anything is measured. A missed target shows
// only in the printed lines and does not change the exit code.
int Main(int argc, char** argv, const Options& options) {
  Start(argc, argv, options);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  Finish();
  return 0;
}

}  // namespace VellBench
