// Turns the bytes a caller's terminal sends into key presses, one key per
// press: the escape sequences of cursor and function keys become a single
// key code of 256 or more, never several keys. A pure decoder: it is fed
// bytes and told when the wait after a lone ESC is over, and knows no fds.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEscape = 27;

inline constexpr int kKeyUp = 256;
inline constexpr int kKeyDown = 257;
inline constexpr int kKeyRight = 258;
inline constexpr int kKeyLeft = 259;
inline constexpr int kKeyHome = 260;
inline constexpr int kKeyEnd = 261;
inline constexpr int kKeyInsert = 262;
inline constexpr int kKeyDelete = 263;
inline constexpr int kKeyPageUp = 264;
inline constexpr int kKeyPageDown = 265;
inline constexpr int kKeyBackTab = 266;
inline constexpr int kKeyF1 = 270;  // kKeyF1 + n - 1 is Fn, up to F12
inline constexpr int kKeyF12 = kKeyF1 + 11;
inline constexpr int kKeyUnknown = 299;  // a whole sequence we have no name for

// How long a lone ESC waits for the rest of a sequence before it counts as
// the Escape key itself.
inline constexpr int kEscapeWaitMs = 40;

class KeyReader {
 public:
  void feed(std::string_view bytes);
  // No byte followed a lone ESC within kEscapeWaitMs: it is the Escape key.
  void escape_wait_over();

  bool has_key() const { return !keys_.empty(); }
  std::size_t queued() const { return keys_.size(); }
  // The oldest decoded key, or 0 when none is ready.
  int take_key();
  // A lone ESC is waiting to learn whether a sequence follows.
  bool escape_pending() const { return state_ == State::Escape; }

 private:
  enum class State { Plain, Escape, Csi, Ss3, LinuxFunction };
  static constexpr std::size_t kMaxParams = 16;

  void take_byte(unsigned char byte);
  void start_plain(unsigned char byte);
  void end_sequence(int key);
  int csi_key(unsigned char final) const;

  State state_ = State::Plain;
  bool after_cr_ = false;      // a LF or NUL right after CR is part of that Enter
  std::string params_;         // CSI parameter bytes
  bool odd_sequence_ = false;  // intermediates, overlong or out-of-order bytes
  std::deque<int> keys_;
};
