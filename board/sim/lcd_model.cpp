#include "lcd_model.h"

#include <algorithm>

namespace board::sim {
namespace {

int wrap(int value, int modulus) {
  const int rest = value % modulus;
  return rest < 0 ? rest + modulus : rest;
}

}  // namespace

LcdModel::LcdModel() { clear(); }

void LcdModel::clear() {
  for (auto& line : lines_) {
    line.assign(LINE_LENGTH, ' ');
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
  for (const char byte : text) {
    lines_[cursorRow_][cursorColumn_] = byte;
    if (++cursorColumn_ == LINE_LENGTH) {
      cursorColumn_ = 0;
      cursorRow_ = (cursorRow_ + 1) % ROWS;
    }
    if (autoscroll_) {
      shift_ = (shift_ + 1) % LINE_LENGTH;
    }
  }
}

void LcdModel::setAutoscroll(bool on) { autoscroll_ = on; }

std::string LcdModel::visibleRow(int row) const {
  const std::array<char, VISIBLE_COLUMNS> shown = visibleCharacters(row);
  return std::string(shown.data(), shown.size());
}

std::array<char, LcdModel::VISIBLE_COLUMNS> LcdModel::visibleCharacters(int row) const {
  const std::string& line = lines_[wrap(row, ROWS)];
  // The window, wrapped round the end of the line memory when the shift puts it there.
  const int first = std::min(VISIBLE_COLUMNS, LINE_LENGTH - shift_);
  std::array<char, VISIBLE_COLUMNS> shown{};
  line.copy(shown.data(), static_cast<std::size_t>(first), static_cast<std::size_t>(shift_));
  if (first < VISIBLE_COLUMNS) {
    line.copy(shown.data() + first, static_cast<std::size_t>(VISIBLE_COLUMNS - first), 0);
  }
  return shown;
}

}  // namespace board::sim
