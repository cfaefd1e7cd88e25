#include "host/terminal/key_reader.h"

namespace {
constexpr unsigned char kEsc = 0x1B;
// Parameter numbers stop growing here: no key has one this large, and the
// caller's digits must not overflow the int they are read into.
constexpr int kParamCeiling = 100000;

bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool is_param(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }

int tilde_key(int number) {
  switch (number) {
    case 1: case 7: return kKeyHome;
    case 2: return kKeyInsert;
    case 3: return kKeyDelete;
    case 4: case 8: return kKeyEnd;
    case 5: return kKeyPageUp;
    case 6: return kKeyPageDown;
    case 11: case 12: case 13: case 14: case 15: return kKeyF1 + number - 11;
    case 17: case 18: case 19: case 20: case 21: return kKeyF1 + 5 + number - 17;
    case 23: case 24: return kKeyF1 + 10 + number - 23;
    default: return kKeyUnknown;
  }
}

int letter_key(unsigned char final) {
  switch (final) {
    case 'A': return kKeyUp;
    case 'B': return kKeyDown;
    case 'C': return kKeyRight;
    case 'D': return kKeyLeft;
    case 'H': return kKeyHome;
    case 'F': return kKeyEnd;
    case 'P': return kKeyF1;
    case 'Q': return kKeyF1 + 1;
    case 'R': return kKeyF1 + 2;
    case 'S': return kKeyF1 + 3;
    default: return kKeyUnknown;
  }
}
}  // namespace

void KeyReader::feed(std::string_view bytes) {
  for (char c : bytes) take_byte(static_cast<unsigned char>(c));
}

void KeyReader::escape_wait_over() {
  if (state_ == State::Escape) end_sequence(kKeyEscape);
}

int KeyReader::take_key() {
  if (keys_.empty()) return 0;
  const int key = keys_.front();
  keys_.pop_front();
  return key;
}

void KeyReader::end_sequence(int key) {
  keys_.push_back(key);
  state_ = State::Plain;
}

void KeyReader::start_plain(unsigned char byte) {
  const bool swallow = after_cr_ && (byte == '\n' || byte == 0);
  after_cr_ = false;
  if (swallow || byte == 0) return;  // NUL is no key: 0 means "none" to callers
  if (byte == kEsc) {
    state_ = State::Escape;
  } else if (byte == '\r') {
    keys_.push_back(kKeyEnter);
    after_cr_ = true;
  } else {
    keys_.push_back(byte);
  }
}

int KeyReader::csi_key(unsigned char final) const {
  if (odd_sequence_) return kKeyUnknown;
  if (final == 'Z' && params_.empty()) return kKeyBackTab;
  int first = 0;
  bool has_first = false;
  for (char c : params_) {
    if (c == ';') break;
    if (c < '0' || c > '9') return kKeyUnknown;  // private forms (?, <, =, >)
    first = first >= kParamCeiling ? kParamCeiling : first * 10 + (c - '0');
    has_first = true;
  }
  for (char c : params_) {
    if (c != ';' && (c < '0' || c > '9')) return kKeyUnknown;
  }
  if (final == '~') return has_first ? tilde_key(first) : kKeyUnknown;
  return letter_key(final);  // modifiers (ESC[1;5C) do not change the key
}

void KeyReader::take_byte(unsigned char byte) {
  switch (state_) {
    case State::Plain:
      start_plain(byte);
      return;
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        params_.clear();
        odd_sequence_ = false;
      } else if (byte == 'O') {
        state_ = State::Ss3;
        params_.clear();
      } else {
        // ESC and then an ordinary byte: the Escape key, then that byte.
        end_sequence(kKeyEscape);
        start_plain(byte);
      }
      return;
    case State::Csi:
      if (byte == '[' && params_.empty() && !odd_sequence_) {
        state_ = State::LinuxFunction;  // the Linux console's ESC [ [ A .. E
      } else if (is_param(byte)) {
        if (params_.size() < kMaxParams) {
          params_ += static_cast<char>(byte);
        } else {
          odd_sequence_ = true;
        }
      } else if (is_intermediate(byte)) {
        odd_sequence_ = true;
      } else if (is_final(byte)) {
        end_sequence(csi_key(byte));
      } else {
        // A byte no sequence holds ends it; the byte is a key of its own.
        end_sequence(kKeyUnknown);
        start_plain(byte);
      }
      return;
    case State::Ss3:
      if (is_param(byte)) {
        // Modifier digits some terminals send; they do not change the key.
        if (params_.size() < kMaxParams) params_ += static_cast<char>(byte);
      } else if (is_final(byte)) {
        end_sequence(letter_key(byte));
      } else {
        end_sequence(kKeyUnknown);
        start_plain(byte);
      }
      return;
    case State::LinuxFunction:
      if (byte >= 'A' && byte <= 'E') {
        end_sequence(kKeyF1 + (byte - 'A'));
      } else if (is_final(byte)) {
        end_sequence(kKeyUnknown);
      } else {
        end_sequence(kKeyUnknown);
        start_plain(byte);
      }
      return;
  }
}
