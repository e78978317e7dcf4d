// Figures in Prometheus' text format, for the gateway's file that node_exporter's textfile collector reads
// and for devcloud's /metrics: a family at a time (its HELP and TYPE lines, then its samples), names as
// Prometheus' conventions have them (counters end in _total, units in the name, base units: seconds,
// bytes). No label value comes from outside but through the escaper, so none can break a line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telora_metrics {

// A histogram's buckets (upper bounds, ascending), their counts, and the sum and count of what it observed.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);
  const std::vector<double>& bounds() const { return bounds_; }
  // Observations at or under each bound (not cumulative), then those above the last.
  const std::vector<std::uint64_t>& counts() const { return counts_; }
  double sum() const { return sum_; }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

// Label names and values of one sample, in the order given.
using Labels = std::vector<std::pair<std::string, std::string>>;

class MetricsText {
 public:
  // A family of one sample without labels.
  void counter(std::string_view name, std::string_view help, double value);
  void gauge(std::string_view name, std::string_view help, double value);
  // A family of samples told apart by their labels.
  void counters(std::string_view name, std::string_view help, const std::vector<std::pair<Labels, double>>& samples);
  void gauges(std::string_view name, std::string_view help, const std::vector<std::pair<Labels, double>>& samples);
  void histogram(std::string_view name, std::string_view help, const Histogram& histogram);
  // Histograms told apart by their labels.
  void histograms(std::string_view name, std::string_view help,
                  const std::vector<std::pair<Labels, Histogram>>& samples);

  const std::string& text() const { return text_; }

 private:
  void family(std::string_view name, std::string_view help, const char* type);
  void sample(std::string_view name, const Labels& labels, double value);
  void histogramSamples(std::string_view name, const Labels& labels, const Histogram& histogram);
  std::string text_;
};

// A number as the format writes it: integers without a fraction, +Inf, -Inf and NaN by name.
std::string number(double value);

// Replaces the file at path with the text: a temporary file in the same directory (mode 0644: the collector
// runs as another user) renamed over it, so a reader sees the old text or the new, never half of one. The
// system's reason on failure, empty on success.
std::string replaceFile(const std::string& path, const std::string& text);

}  // namespace telora_metrics
