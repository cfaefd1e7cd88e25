#include "host/terminal/key_reader.h"

namespace {
constexpr unsigned char kEsc = 0x1B;
// Parameter numbers stop growing here: no key has one this large, and the
// caller's digits must not overflow the int they are read into.
constexpr int kParamCeiling = 100000;

bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool is_param(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }

// Every escape sequence with a name, as one table: the xterm and VT forms
// (CSI or SS3 and a letter, CSI and a number and '~') and those of ANSI-BBS
// terminals (SyncTERM, NetRunner, the DOS programs), which send CSI V and
// CSI U for PgUp and PgDn, CSI K for End and CSI @ for Insert.
enum class Form {
  Letter,     // ESC [ x and ESC O x
  CsiLetter,  // ESC [ x only
  Tilde,      // ESC [ n ~
};

struct KeyForm {
  Form form;
  int code;  // the final byte, or the number before '~'
  int key;
};

constexpr KeyForm kKeyForms[] = {
    {Form::Letter, 'A', kKeyUp},        {Form::Letter, 'B', kKeyDown},
    {Form::Letter, 'C', kKeyRight},     {Form::Letter, 'D', kKeyLeft},
    {Form::Letter, 'H', kKeyHome},      {Form::Letter, 'F', kKeyEnd},
    {Form::Letter, 'P', kKeyF1},        {Form::Letter, 'Q', kKeyF1 + 1},
    {Form::Letter, 'R', kKeyF1 + 2},    {Form::Letter, 'S', kKeyF1 + 3},
    {Form::CsiLetter, 'K', kKeyEnd},    {Form::CsiLetter, '@', kKeyInsert},
    {Form::CsiLetter, 'V', kKeyPageUp}, {Form::CsiLetter, 'U', kKeyPageDown},
    {Form::Tilde, 1, kKeyHome},         {Form::Tilde, 7, kKeyHome},
    {Form::Tilde, 2, kKeyInsert},       {Form::Tilde, 3, kKeyDelete},
    {Form::Tilde, 4, kKeyEnd},          {Form::Tilde, 8, kKeyEnd},
    {Form::Tilde, 5, kKeyPageUp},       {Form::Tilde, 6, kKeyPageDown},
    {Form::Tilde, 11, kKeyF1},          {Form::Tilde, 12, kKeyF1 + 1},
    {Form::Tilde, 13, kKeyF1 + 2},      {Form::Tilde, 14, kKeyF1 + 3},
    {Form::Tilde, 15, kKeyF1 + 4},      {Form::Tilde, 17, kKeyF1 + 5},
    {Form::Tilde, 18, kKeyF1 + 6},      {Form::Tilde, 19, kKeyF1 + 7},
    {Form::Tilde, 20, kKeyF1 + 8},      {Form::Tilde, 21, kKeyF1 + 9},
    {Form::Tilde, 23, kKeyF1 + 10},     {Form::Tilde, 24, kKeyF12},
};

int key_of(Form form, int code) {
  for (const KeyForm& entry : kKeyForms) {
    const bool form_fits = entry.form == form || (entry.form == Form::Letter && form == Form::CsiLetter);
    if (form_fits && entry.code == code) return entry.key;
  }
  return kKeyUnknown;
}

int tilde_key(int number) { return key_of(Form::Tilde, number); }
int csi_letter_key(unsigned char final) { return key_of(Form::CsiLetter, final); }
int ss3_letter_key(unsigned char final) { return key_of(Form::Letter, final); }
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
  return csi_letter_key(final);  // modifiers (ESC[1;5C) do not change the key
}

void KeyReader::take_byte(unsigned char byte) {
  switch (state_) {
    case State::Plain: start_plain(byte); return;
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
        end_sequence(ss3_letter_key(byte));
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
