// A model of a GPIO chip as the kernel's character device shows it: lines with a direction, a level and a
// holder. A line request is refused as the kernel refuses it (EBUSY for a held line, EINVAL for an offset
// past the chip or a request that is neither input nor output); each level a program drives is kept with
// its time, so tests can count an LED's blinks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emulated {

struct LineChange {
  std::chrono::steady_clock::time_point when;
  bool high;  // the physical level
};

struct LineState {
  std::string consumer;        // empty while nobody holds the line
  std::optional<bool> output;  // the direction, once someone requested it
  bool activeLow = false;
  std::uint64_t flags = 0;  // of the request that holds or held it
  bool high = false;        // the physical level: driven by the holder of an output, set by the test for an input
  std::vector<LineChange> changes;
};

class GpioChipModel {
 public:
  GpioChipModel(std::string name, std::string label, unsigned lines)
      : name_(std::move(name)), label_(std::move(label)), lines_(lines) {}

  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }
  unsigned lines() const { return lines_; }

  // A request for lines (the kernel's line request); the request's number, or the errno value as a negative
  // number. `values` are the active levels an output starts at.
  long request(const std::vector<unsigned>& offsets, std::uint64_t flags, std::uint64_t values,
               const std::string& consumer);
  // Ends a request: its lines are free again.
  void release(long request);
  // Drives the request's lines (active levels by bit), or reads them; 0 or the errno value.
  int set(long request, std::uint64_t bits, std::uint64_t mask);
  int get(long request, std::uint64_t& bits, std::uint64_t mask);

  // The line as the chip's line information gives it.
  LineState line(unsigned offset) const;
  // The test holds a line for another consumer (a kernel driver, say), or sets an input's physical level.
  void hold(unsigned offset, const std::string& consumer);
  void setInput(unsigned offset, bool high);
  // Called, on the caller's thread, after a request drove a line to a new level.
  void onChange(std::function<void(unsigned offset, bool high)> hook);
  // How often the line went from low to high.
  long risingEdges(unsigned offset) const;

 private:
  struct Request {
    std::vector<unsigned> offsets;
  };
  int setLocked(long request, std::uint64_t bits, std::uint64_t mask, std::vector<std::pair<unsigned, bool>>& changed);

  mutable std::mutex mutex_;
  std::string name_;
  std::string label_;
  unsigned lines_;
  std::map<unsigned, LineState> state_;
  std::map<long, Request> requests_;
  long nextRequest_ = 1;
  std::function<void(unsigned, bool)> onChange_;
};

}  // namespace emulated
