// Comparison: one figure of a benchmark, measured the same way for our code and for the
// peers it is compared with (see bench/README.md for the discipline it carries out).
//
// A comparison holds contenders: ours, and the peers (other libraries, tools, or a bare
// floor such as a reader with an empty handler). Run() first warms every contender up
// and works out how many calls of its body fill one turn (VELL_BENCH_TURN_MS, 250 ms
// by default), then runs rounds (VELL_BENCH_ROUNDS, 9 by default) in which every
// contender takes one turn, the order shifted by one each round so that no contender
// always follows the same other one. Each turn is timed as a whole, on the comparison's
// clock, less the spans a body excludes with Turn::Pause and Turn::Resume. Peers run with
// the program's counting allocation hooks switched off (their blocks go straight to the
// C heap, as they would in a program of their own); ours run with the hooks on.
//
// After the rounds, each contender's time per call (median and range) is printed, each
// ratio is worked out round by round from the two turns of the same round, and its
// median is checked against the target. The Google Benchmark line of the comparison
// shows our median time per call and every ratio's median as counters; the ratio lines
// (`ratio | ...`) are printed together when the program ends, and scripts/bench.sh
// gathers them from every program.
//
// Not thread-safe: a comparison is made, run and dropped inside one benchmark function.
// A body may start threads of its own (choose Clock::kWall then).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace VellBench {

enum class Clock {
  kCpu,     // processor time of the whole process: what other work on the machine
            // does not inflate; for bodies that run on the calling thread
  kThread,  // processor time of the calling thread alone: for a caller's cost while
            // threads of the code under test work beside it
  kWall,    // elapsed time: for bodies that wait on other threads, processes or sockets
};

// The timed span of one turn; a body may leave its own set-up and tear-down out of it.
class Turn {
 public:
  explicit Turn(Clock clock) : clock_(clock) {}
  // Pause and Resume read the clock, a fraction of a microsecond each: use them in
  // bodies that take milliseconds, not in ones that take nanoseconds.
  void Pause();
  void Resume();
  // For a body that times itself (a peer measuring its work in a process of its own):
  // the turn then counts the seconds its bodies report instead of its clock.
  void Took(double seconds) {
    reported_ += seconds;
    reportedAny_ = true;
  }

 private:
  friend class Comparison;
  double Now() const;
  void Start();
  // The timed span since Start; Elapsed() then gives the whole span, pauses included.
  double Stop();
  double Elapsed() const { return elapsed_; }

  Clock clock_;
  double start_ = 0;
  double pausedAt_ = 0;
  double paused_ = 0;  // paused spans so far: Stop() leaves them out, Elapsed() keeps them
  double elapsed_ = 0;
  double reported_ = 0;
  bool reportedAny_ = false;
};

class Comparison {
 public:
  // `title` names the figure in the printed results ("JSON read of the 1 MB sample").
  Comparison(benchmark::State& state, std::string title, Clock clock = Clock::kCpu);
  Comparison(const Comparison&) = delete;
  Comparison& operator=(const Comparison&) = delete;

  // Our code, under the program's allocation hooks. The first contender named by Ours
  // gives the Google Benchmark line its time.
  Comparison& Ours(std::string name, std::function<void(Turn&)> body);
  // A peer, with our allocation hooks switched off while its turn runs (its untimed
  // parts too).
  Comparison& Peer(std::string name, std::function<void(Turn&)> body);
  // Sets how many calls make one turn instead of measuring it: for bodies that are long
  // on their own (a run of requests, a file of a gigabyte), where one call is a turn.
  Comparison& CallsPerTurn(int calls);
  // Makes every turn last at least `seconds`, more than the default turn: for figures
  // whose calls vary with the machine's load (requests over loopback, say), where a
  // short turn would let one burst of other work decide the ratio.
  Comparison& MinimumTurn(double seconds);

  // Reports `contender` net of `baseline` (both named before): its time per call less
  // the baseline's in the same round, for work that a caller does anyway around the
  // call being measured (building the argument it hands over, say).
  Comparison& Net(const std::string& contender, const std::string& baseline);

  // Ratios, read round by round. TimeAtMost: `ours`'s time over `peer`'s, at most
  // `bound` (1.3: "at most 1.3 times the peer's time"). SpeedAtLeast: `peer`'s time over
  // `ours`'s, at least `bound` (2: "twice as fast"; 0.9: "at least 0.9 of the peer's
  // throughput"). Time and Speed without a bound are shown as figures with no target.
  Comparison& TimeAtMost(const std::string& ours, const std::string& peer, double bound);
  Comparison& SpeedAtLeast(const std::string& ours, const std::string& peer, double bound);
  Comparison& Time(const std::string& ours, const std::string& peer);
  Comparison& Speed(const std::string& ours, const std::string& peer);

  // Runs the rounds and reports; call once, inside the benchmark's loop (which runs once,
  // see VELL_COMPARISON).
  void Run();

  // Median time per call, in seconds, of a contender after Run (0 when unknown).
  double MedianSeconds(const std::string& name) const;

 private:
  struct Contender {
    std::string name;
    bool peer;
    std::function<void(Turn&)> body;
    long calls = 0;
    std::vector<double> perCall;  // seconds per call, one entry per round
    std::string baseline;         // Net: taken off round by round before the report
  };
  struct RatioTarget {
    std::string ours;
    std::string peer;
    bool time;     // time over time; else speed over speed
    bool bounded;  // at most `limit` for time, at least `limit` for speed
    double limit;
  };

  // The timed seconds of `calls` calls; `elapsed`, when given, gets the whole span.
  double TimeTurn(Contender& contender, long calls, double* elapsed = nullptr);
  void Calibrate(Contender& contender);
  const Contender* Find(const std::string& name) const;
  Contender* Find(const std::string& name);
  void Report();

  benchmark::State& state_;
  std::string title_;
  Clock clock_;
  int fixedCalls_ = 0;
  double minimumTurn_ = 0;
  std::vector<Contender> contenders_;
  std::vector<RatioTarget> ratios_;
};

struct Options {
  // Single-threaded programs are pinned to the core that VELL_BENCH_CPU names (set by
  // scripts/bench.sh), so that the scheduler does not move them between cores mid-turn.
  // Programs whose bodies start threads or processes stay unpinned.
  bool pinToOneCore = true;
};

// Start: applies the allocator conditions every program shares (the heap keeps freed
// memory instead of handing it back and faulting it in again: 64 MiB blocks and more
// are mapped on their own, 512 MiB of free top is kept) and pins the process when
// asked; then initialises Google Benchmark. Finish prints the ratio lines.
void Start(int& argc, char** argv, const Options& options = {});
void Finish();
// Start, every registered benchmark, Finish.
int Main(int argc, char** argv, const Options& options = {});

// A figure that is no ratio (a memory bound, say), printed with the ratio lines:
// `value` as measured, `target` as text, and whether it held.
void Figure(const std::string& title, const std::string& what, double value, const std::string& target, bool held);

// Our allocation hooks switched off for as long as it lives (a peer's turn does this
// itself; for peer work outside a comparison, such as building a peer's source document).
class PeerAllocations {
 public:
  PeerAllocations();
  ~PeerAllocations();
  PeerAllocations(const PeerAllocations&) = delete;
  PeerAllocations& operator=(const PeerAllocations&) = delete;

 private:
  bool wasCounting_;
};

}  // namespace VellBench

// Registers a benchmark function that runs one Comparison. Chain ->Arg(...) as usual.
#define VELL_COMPARISON(function, unit) \
  BENCHMARK(function)->Iterations(1)->UseManualTime()->Unit(unit)

#define VELL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::VellBench::Main(argc, argv); }
