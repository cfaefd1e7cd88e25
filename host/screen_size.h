// The caller's screen size as the host hands it on. A size nobody reported,
// a zero, or one no real screen has is taken as the usual 80x24, so a module
// never lays out for a terminal that does not exist.
#pragma once

inline constexpr int kDefaultScreenRows = 24;
inline constexpr int kDefaultScreenColumns = 80;
inline constexpr int kMinScreenRows = 5;
inline constexpr int kMaxScreenRows = 500;
inline constexpr int kMinScreenColumns = 10;
inline constexpr int kMaxScreenColumns = 1000;

struct ScreenSize {
  int rows = kDefaultScreenRows;
  int columns = kDefaultScreenColumns;
  bool operator==(const ScreenSize&) const = default;
};

constexpr bool plausible_rows(int rows) { return rows >= kMinScreenRows && rows <= kMaxScreenRows; }

// The size itself when both of its numbers are plausible, else 80x24.
constexpr ScreenSize plausible_screen_size(int rows, int columns) {
  if (!plausible_rows(rows) || columns < kMinScreenColumns || columns > kMaxScreenColumns) return {};
  return {rows, columns};
}
