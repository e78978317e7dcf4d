#include "lcd_model.h"

#include <algorithm>
#include <cstring>

namespace board::sim {
namespace {

int wrap(int value, int modulus) {
  const int rest = value % modulus;
  // The remainder keeps the sign of `value`: column -1 gives -1, then 39, a valid index.
  return rest < 0 ? rest + modulus : rest;
}

}  // namespace

LcdModel::LcdModel() { clear(); }

void LcdModel::clear() {
  for (auto& line : lines_) {
    line.fill(' ');
  }
  cursorRow_ = 0;
  cursorColumn_ = 0;
  shift_ = 0;
}

void LcdModel::setCursor(int row, int column) {
  cursorRow_ = wrap(row, ROWS);
  cursorColumn_ = wrap(column, LINE_LENGTH);
}

void LcdModel::write(std::string_view text) {
  // The bytes go in runs up to the end of the cursor's line; every byte moves the window one column on
  // with autoscroll, so it moves by their number in all.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t count = std::min(static_cast<std::size_t>(LINE_LENGTH - cursorColumn_), text.size() - at);
    std::memcpy(lines_[static_cast<std::size_t>(cursorRow_)].data() + cursorColumn_, text.data() + at, count);
    at += count;
    cursorColumn_ += static_cast<int>(count);
    if (cursorColumn_ == LINE_LENGTH) {
      cursorColumn_ = 0;
      cursorRow_ = (cursorRow_ + 1) % ROWS;
    }
  }
  if (autoscroll_) {
    shift_ = static_cast<int>((static_cast<std::size_t>(shift_) + text.size() % LINE_LENGTH) % LINE_LENGTH);
  }
}

void LcdModel::setAutoscroll(bool on) { autoscroll_ = on; }

std::string LcdModel::visibleRow(int row) const {
  const std::array<char, VISIBLE_COLUMNS> shown = visibleCharacters(row);
  return std::string(shown.data(), shown.size());
}

std::array<char, LcdModel::VISIBLE_COLUMNS> LcdModel::visibleCharacters(int row) const {
  const Line& line = lines_[static_cast<std::size_t>(wrap(row, ROWS))];
  // The window, wrapped round the end of the line memory when the shift puts it there.
  const int first = std::min(VISIBLE_COLUMNS, LINE_LENGTH - shift_);
  std::array<char, VISIBLE_COLUMNS> shown;
  std::memcpy(shown.data(), line.data() + shift_, static_cast<std::size_t>(first));
  if (first < VISIBLE_COLUMNS) {
    std::memcpy(shown.data() + first, line.data(), static_cast<std::size_t>(VISIBLE_COLUMNS - first));
  }
  return shown;
}

}  // namespace board::sim
