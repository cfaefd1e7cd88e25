#include "nodehost/line/telnet_filter.h"

#include <libtelnet.h>

#include <cstddef>  // libtelnet.h uses size_t without including it
#include <new>

namespace {

// What this host does and lets the caller do; anything else is refused.
// BINARY both ways keeps CP437 and UTF-8 bytes whole; NAWS lets the caller
// report its window size, TTYPE (RFC 1091) its terminal's name.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},  {-1, 0, 0},
};

// NAWS: width and height, each 16 bits, high byte first (an 0xFF among them
// arrives doubled; libtelnet has undone that).
constexpr std::size_t kNawsSize = 4;
constexpr std::size_t kMaxTerminalType = 40;

// Redirects one of the filter's sinks for the length of a call.
class SinkScope {
 public:
  SinkScope(std::string*& sink, std::string& target) : sink_(sink) { sink_ = &target; }
  ~SinkScope() { sink_ = nullptr; }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  std::string*& sink_;
};

}  // namespace

TelnetFilter::TelnetFilter() : telnet_(::telnet_init(kOptions, &TelnetFilter::on_event, 0, this)) {
  if (telnet_ == nullptr) throw std::bad_alloc();
}

TelnetFilter::~TelnetFilter() { ::telnet_free(telnet_); }

void TelnetFilter::on_event(telnet_t* telnet, telnet_event_t* event, void* self) {
  auto& filter = *static_cast<TelnetFilter*>(self);
  switch (event->type) {
    case TELNET_EV_DATA: filter.take_data(event->data.buffer, event->data.size); break;
    case TELNET_EV_SEND:
      if (filter.send_sink_ != nullptr) filter.send_sink_->append(event->data.buffer, event->data.size);
      break;
    case TELNET_EV_SUBNEGOTIATION:
      // Comes before libtelnet starts inflating the caller's stream, so not
      // one inflated byte is taken.
      if (event->sub.telopt == TELNET_TELOPT_COMPRESS2) filter.broken_ = true;
      if (event->sub.telopt == TELNET_TELOPT_NAWS) filter.take_window_size(event->sub.buffer, event->sub.size);
      break;
    case TELNET_EV_COMPRESS:
      // The zlib stream libtelnet has just begun is never fed (see
      // from_caller).
      filter.broken_ = true;
      break;
    case TELNET_EV_WILL:
      if (event->neg.telopt == TELNET_TELOPT_TTYPE) ::telnet_ttype_send(telnet);
      break;
    case TELNET_EV_TTYPE: filter.take_terminal_type(event->ttype.cmd, event->ttype.name); break;
    default:
      // Commands, negotiation (already answered from the table),
      // subnegotiations and protocol errors from the caller: nothing for
      // the modules, nothing to say.
      break;
  }
}

void TelnetFilter::take_data(const char* bytes, std::size_t size) {
  if (data_sink_ == nullptr || broken_) return;
  for (std::size_t i = 0; i < size; ++i) {
    const char byte = bytes[i];
    // Enter arrives as CR NUL or CR LF; the modules want the CR alone.
    if (after_cr_ && (byte == '\0' || byte == '\n')) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = byte == '\r';
    data_sink_->push_back(byte);
  }
}

void TelnetFilter::take_window_size(const char* bytes, std::size_t size) {
  if (size != kNawsSize) return;  // not a size: the last good one stands
  const auto byte = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const int columns = byte(0) << 8 | byte(1);
  const int rows = byte(2) << 8 | byte(3);
  size_ = plausible_screen_size(rows, columns);
}

void TelnetFilter::take_terminal_type(unsigned char command, const char* name) {
  if (command != TELNET_TTYPE_IS || name == nullptr) return;
  // The first name a client gives is the one it is configured with; a
  // printable word, kept short.
  std::string type;
  for (const char* at = name; *at != '\0' && type.size() < kMaxTerminalType; ++at) {
    if (*at > ' ' && *at < 0x7f) type += *at;
  }
  if (!type.empty() && !terminal_type_) terminal_type_ = type;
}

void TelnetFilter::from_caller(std::string_view in, std::string& inward, std::string& reply) {
  if (broken_) return;
  SinkScope data(data_sink_, inward);
  SinkScope send(send_sink_, reply);
  // libtelnet ends a subnegotiation only at the byte after an IAC (SE, or
  // any other byte as a protocol error), and once one has asked for
  // compression it inflates the rest of the same call, nesting a call per
  // marker. So the bytes go in pieces that each end right after such a
  // byte, and the first piece that breaks the line is the last one parsed.
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool after_iac = after_iac_;
    after_iac_ = !after_iac && static_cast<unsigned char>(in[i]) == 0xFF;
    if (!after_iac) continue;
    ::telnet_recv(telnet_, in.data() + start, i + 1 - start);
    start = i + 1;
    if (broken_) return;
  }
  if (start < in.size()) ::telnet_recv(telnet_, in.data() + start, in.size() - start);
}

void TelnetFilter::to_caller(std::string_view in, std::string& out) {
  SinkScope send(send_sink_, out);
  ::telnet_send(telnet_, in.data(), in.size());
}

std::string TelnetFilter::opening() {
  std::string out;
  SinkScope send(send_sink_, out);
  ::telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  ::telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  ::telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
  ::telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  ::telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  ::telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
  ::telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
  return out;
}
