// A caller's terminal for tests: a program run on a pseudo-terminal, its
// output drawn by a real terminal emulator (libvterm), so that tests read the
// screen a caller would see rather than the bytes that drew it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_process.h"

struct VTerm;
struct VTermScreen;

class EmulatedTerminal {
 public:
  explicit EmulatedTerminal(const std::vector<std::string>& args, int rows = 25, int cols = 80);
  ~EmulatedTerminal();
  EmulatedTerminal(const EmulatedTerminal&) = delete;
  EmulatedTerminal& operator=(const EmulatedTerminal&) = delete;

  // Row 1..rows as UTF-8, trailing blanks gone.
  std::string row(int r) const;
  std::string cell_text(int r, int c) const;
  // The DOS colour number (0-15) of the character at row r, column c.
  int colour(int r, int c) const;
  // Every row, each ended by a newline.
  std::string screen() const;
  // The first row that holds text, 0 when none does.
  int row_with(const std::string& text) const;

  // Reads and draws until the screen shows what is wanted; false when the
  // program ends first, or after guard_ms (a stuck test fails instead of
  // hanging).
  bool wait_for(const std::function<bool()>& shown, int guard_ms = 30000);
  bool wait_for_text(int r, const std::string& text);
  bool wait_for_anywhere(const std::string& text);

  // Keys one at a time, each after the screen has taken the one before.
  void type(const std::string& keys);

  // The caller resizes their window: the emulator and the terminal's size,
  // which the kernel announces to the program with SIGWINCH.
  void resize(int rows, int cols);
  int rows() const { return rows_; }

  PtyProgram& program() { return program_; }
  // Reads to the end (within a guard) and waits: exit status or 128 + signal.
  int finish();

 private:
  void draw();

  int rows_;
  int cols_;
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
  VTermScreen* screen_ = nullptr;
  PtyProgram program_;
  std::size_t drawn_ = 0;
};
