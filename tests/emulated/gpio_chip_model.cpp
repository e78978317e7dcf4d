/*
 * Keeps the lines of one chip and the numbered requests that hold them, all under one mutex
 * because programs' calls and the test's own arrive on different threads. A request claims lines
 * and gets a number, set and get work through that number, and release frees the lines. Programs
 * speak in active levels by position in the request, while the model stores physical levels by
 * chip offset, so each crossing applies activeLow.
 */
#include "gpio_chip_model.h"

#include <linux/gpio.h>

#include <cerrno>

namespace emulated {

long GpioChipModel::request(const std::vector<unsigned>& offsets, std::uint64_t flags, std::uint64_t values,
                            const std::string& consumer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const bool input = (flags & GPIO_V2_LINE_FLAG_INPUT) != 0;
  const bool output = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
  // Equal flags mean that both directions or neither were asked for.
  if (offsets.empty() || input == output) return -EINVAL;
  // All offsets are checked before any line is claimed, so a refused request leaves no line held.
  for (const unsigned offset : offsets) {
    if (offset >= lines_) return -EINVAL;
    if (!state_[offset].consumer.empty()) return -EBUSY;
  }
  const long number = nextRequest_++;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t index = 0; index < offsets.size(); ++index) {
    LineState& line = state_[offsets[index]];
    line.consumer = consumer.empty() ? "?" : consumer;
    line.output = output;
    line.activeLow = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    line.flags = flags;
    if (output) {
      // Comparing with activeLow flips the level for active-low lines: an active value of 1
      // becomes physical low. The first level is recorded even when it is low, which gives the
      // history a starting point.
      const bool high = (((values >> index) & 1) != 0) != line.activeLow;
      if (line.changes.empty() || high != line.high) line.changes.push_back({now, high});
      line.high = high;
    }
  }
  requests_[number] = Request{offsets};
  return number;
}

// Only the holder is cleared; level, direction and history stay for the test to inspect. An
// unknown number is ignored.
void GpioChipModel::release(long request) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requests_.find(request);
  if (found == requests_.end()) return;
  for (const unsigned offset : found->second.offsets) state_[offset].consumer.clear();
  requests_.erase(found);
}

// The hook is copied under the mutex but called after it is released, so it may call back into the
// model without deadlock. setLocked takes the mutex itself and must be called without it.
int GpioChipModel::set(long request, std::uint64_t bits, std::uint64_t mask) {
  std::vector<std::pair<unsigned, bool>> changed;
  std::function<void(unsigned, bool)> hook;
  {
    const int error = setLocked(request, bits, mask, changed);
    if (error != 0) return error;
    const std::lock_guard<std::mutex> lock(mutex_);
    hook = onChange_;
  }
  if (hook) {
    for (const auto& [offset, high] : changed) hook(offset, high);
  }
  return 0;
}

void GpioChipModel::onChange(std::function<void(unsigned offset, bool high)> hook) {
  const std::lock_guard<std::mutex> lock(mutex_);
  onChange_ = std::move(hook);
}

int GpioChipModel::setLocked(long request, std::uint64_t bits, std::uint64_t mask,
                             std::vector<std::pair<unsigned, bool>>& changed) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requests_.find(request);
  if (found == requests_.end()) return EBADF;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t index = 0; index < found->second.offsets.size(); ++index) {
    if (((mask >> index) & 1) == 0) continue;
    LineState& line = state_[found->second.offsets[index]];
    if (!line.output.value_or(false)) return EPERM;  // the kernel refuses to drive an input
    const bool high = (((bits >> index) & 1) != 0) != line.activeLow;
    // Driving a line to the level it already has adds no history and does not reach the hook.
    if (high != line.high) {
      line.changes.push_back({now, high});
      changed.emplace_back(found->second.offsets[index], high);
    }
    line.high = high;
  }
  return 0;
}

int GpioChipModel::get(long request, std::uint64_t& bits, std::uint64_t mask) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requests_.find(request);
  if (found == requests_.end()) return EBADF;
  bits = 0;
  for (std::size_t index = 0; index < found->second.offsets.size(); ++index) {
    if (((mask >> index) & 1) == 0) continue;
    const LineState& line = state_[found->second.offsets[index]];
    // The reverse of the conversion in set: a low active-low line reads as 1. Lines outside the
    // mask read as 0.
    if (line.high != line.activeLow) bits |= std::uint64_t{1} << index;
  }
  return 0;
}

LineState GpioChipModel::line(unsigned offset) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = state_.find(offset);
  return found == state_.end() ? LineState{} : found->second;
}

void GpioChipModel::hold(unsigned offset, const std::string& consumer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  state_[offset].consumer = consumer;
}

// Leaves the history alone, so risingEdges counts only levels driven through requests.
void GpioChipModel::setInput(unsigned offset, bool high) {
  const std::lock_guard<std::mutex> lock(mutex_);
  state_[offset].high = high;
}

long GpioChipModel::risingEdges(unsigned offset) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = state_.find(offset);
  if (found == state_.end()) return 0;
  long edges = 0;
  // Starting from low makes a first recorded high count as an edge: high, low, high gives 2.
  bool before = false;
  for (const LineChange& change : found->second.changes) {
    if (change.high && !before) ++edges;
    before = change.high;
  }
  return edges;
}

}  // namespace emulated
