// The character memory of a two-line HD44780-style LCD controller with a 16-column window, as the
// simulated display keeps it: what a write changes, and which 16 characters of each line can be seen.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace board::sim {

class LcdModel {
 public:
  static constexpr int ROWS = 2;
  static constexpr int VISIBLE_COLUMNS = 16;
  // Each line of the controller's memory holds 40 characters; the display window shows 16 of them.
  static constexpr int LINE_LENGTH = 40;

  // Starts blank, cursor home, no shift, autoscroll off.
  LcdModel();
  // Blanks the memory, homes the cursor and undoes the shift (autoscroll stays as it was).
  void clear();
  // Moves the cursor; rows and columns outside the memory are wrapped into it, as the address is.
  void setCursor(int row, int column);
  // Stores each byte at the cursor and advances it; from the end of one line it goes on at the start of
  // the other. With autoscroll on, each byte also shifts the window one column on.
  void write(std::string_view text);
  // Switches the shift-per-write mode.
  void setAutoscroll(bool on);

  // The 16 bytes of a row that the window shows now.
  std::string visibleRow(int row) const;
  // The same characters, without a string to hold them.
  std::array<char, VISIBLE_COLUMNS> visibleCharacters(int row) const;
  // The byte stored at a row (0 or 1) and column (0 to 39) of the line memory.
  char at(int row, int column) const {
    return lines_[static_cast<std::size_t>(row & 1)][static_cast<std::size_t>(column)];
  }
  // Whether autoscroll is on.
  bool autoscroll() const { return autoscroll_; }
  // The cursor's row.
  int cursorRow() const { return cursorRow_; }
  // The cursor's column in the line memory (0 to 39).
  int cursorColumn() const { return cursorColumn_; }

 private:
  using Line = std::array<char, LINE_LENGTH>;
  std::array<Line, ROWS> lines_;
  int cursorRow_ = 0;
  int cursorColumn_ = 0;
  int shift_ = 0;
  bool autoscroll_ = false;
};

}  // namespace board::sim
