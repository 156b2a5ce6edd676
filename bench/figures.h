#pragma once

// The figures a benchmark program prints after its runs: each run's time
// and throughput kept by name (with repetitions, the median's), for ratios
// against targets.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        rate_[name] = it->second.value;
      }
    }
  }

  // Seconds per iteration, and bytes per second, of the run of that name.
  std::optional<double> seconds(const std::string& name) const { return find(seconds_, name); }
  std::optional<double> rate(const std::string& name) const { return find(rate_, name); }

 private:
  static std::optional<double> find(const std::map<std::string, double>& m,
                                    const std::string& name) {
    const auto it = m.find(name);
    return it == m.end() ? std::nullopt : std::optional<double>(it->second);
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> rate_;
};

// Runs the benchmarks the command line selects, then prints the figures.
// (bench/run: --benchmark_repetitions=N gives steadier figures on a busy machine.)
inline int run_with_figures(int argc, char** argv,
                            const std::function<void(const FigureReporter&)>& figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  figures(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
