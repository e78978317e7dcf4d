/*
 * Renders figures as Prometheus text by appending to one growing string, and puts a finished text
 * on disk by rename. Each public family method writes the HELP and TYPE lines through family first
 * and the figures through sample after them, so the samples of one call stay under their own
 * header. A Histogram gathers its counts apart from the text and is read only when it is rendered.
 * Nothing clears the string, so one MetricsText serves for one rendering.
 */
#include "metrics_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace telora_metrics {
namespace {

// HELP texts escape backslash and line break; label values also the double quote.
std::string escaped(std::string_view text, bool quote) {
  // Each source character is looked at once, so a backslash added here is not escaped again. With
  // quote set, a"b becomes a\"b; without it the text stays as it is.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string labelText(const Labels& labels) {
  if (labels.empty()) {
    return {};
  }
  std::string text = "{";
  for (const auto& [name, value] : labels) {
    // The text starts as the brace alone, so a size above 1 means a pair is already there and a
    // comma is due: {a="1",b="2"}.
    text += (text.size() > 1 ? "," : "") + name + "=\"" + escaped(value, true) + "\"";
  }
  return text + "}";
}

}  // namespace

// The counts are sized from the member, not from the moved-from parameter; this works because
// bounds_ is declared first. The extra slot takes values above the last bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::observe(double value) {
  // Finds the first bound not less than the value, so a value equal to a bound belongs to it. With
  // bounds 1 and 5, the value 1 goes to slot 0, 3 to slot 1 and 7 to slot 2, the extra one.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += value;
  ++count_;
}

std::string number(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot run
  // out of room. It writes no terminator; the returned pointer marks the end.
  char text[64];
  // Locale-independent, and the shortest text that reads back as the same number.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void MetricsText::family(std::string_view name, std::string_view help, const char* type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += escaped(help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::sample(std::string_view name, const Labels& labels, double value) {
  text_ += name;
  text_ += labelText(labels);
  text_ += ' ';
  text_ += number(value);
  text_ += '\n';
}

void MetricsText::counter(std::string_view name, std::string_view help, double value) {
  family(name, help, "counter");
  sample(name, {}, value);
}

void MetricsText::gauge(std::string_view name, std::string_view help, double value) {
  family(name, help, "gauge");
  sample(name, {}, value);
}

void MetricsText::counters(std::string_view name, std::string_view help,
                           const std::vector<std::pair<Labels, double>>& samples) {
  // The header is written even when there are no samples.
  family(name, help, "counter");
  for (const auto& [labels, value] : samples) {
    sample(name, labels, value);
  }
}

void MetricsText::gauges(std::string_view name, std::string_view help,
                         const std::vector<std::pair<Labels, double>>& samples) {
  family(name, help, "gauge");
  for (const auto& [labels, value] : samples) {
    sample(name, labels, value);
  }
}

void MetricsText::histogramSamples(std::string_view name, const Labels& labels, const Histogram& histogram) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // Runs one step past the bounds to reach the extra slot, written as +Inf. Slot counts of 2, 3
  // and 1 come out as 2, 5 and 6, the last equal to the _count sample.
  for (std::size_t i = 0; i <= histogram.bounds().size(); ++i) {
    cumulative += histogram.counts()[i];
    // A fresh copy for each bucket, so the le labels do not pile up and _sum and _count go out
    // without one.
    Labels withBound = labels;
    withBound.emplace_back("le", i < histogram.bounds().size() ? number(histogram.bounds()[i]) : "+Inf");
    sample(bucket, withBound, static_cast<double>(cumulative));
  }
  sample(std::string(name) + "_sum", labels, histogram.sum());
  sample(std::string(name) + "_count", labels, static_cast<double>(histogram.count()));
}

void MetricsText::histogram(std::string_view name, std::string_view help, const Histogram& histogram) {
  family(name, help, "histogram");
  histogramSamples(name, {}, histogram);
}

void MetricsText::histograms(std::string_view name, std::string_view help,
                             const std::vector<std::pair<Labels, Histogram>>& samples) {
  family(name, help, "histogram");
  for (const auto& [labels, histogram] : samples) {
    histogramSamples(name, labels, histogram);
  }
}

std::string replaceFile(const std::string& path, const std::string& text) {
  // Kept beside the target because rename replaces a file in one step only within a file system. A
  // leftover of this name is removed first, or the exclusive open below would fail.
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (file < 0) {
    return std::strerror(errno);
  }
  std::string problem;
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what is done.
    const ssize_t written = ::write(file, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      problem = written < 0 ? std::strerror(errno) : "short write";
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  // The umask may have taken bits off: the collector, another user, must read the file.
  if (problem.empty() && ::fchmod(file, 0644) != 0) {
    problem = std::strerror(errno);
  }
  // Closing can still report a failed write; an earlier reason is kept over this one.
  if (::close(file) != 0 && problem.empty()) {
    problem = std::strerror(errno);
  }
  // Reached with a complete, closed file only; after a failure the old file stays in place.
  if (problem.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) {
    problem = std::strerror(errno);
  }
  if (!problem.empty()) {
    ::unlink(temporary.c_str());
  }
  return problem;
}

}  // namespace telora_metrics
