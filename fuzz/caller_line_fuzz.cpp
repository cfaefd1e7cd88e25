// The whole caller line as the host's prompts read it: bytes from the
// caller's connection through the line's stages (telnet, character set) and
// the key reader, into the line editor, with echoes going back out through
// the stages; the screen size the line reports must stay plausible whatever
// the caller claims. Byte 0: bit 0 telnet, bit 1 UTF-8; the rest is what
// the caller sends before hanging up.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "host/host_services.h"
#include "host/terminal/line_editor.h"
#include "host/unique_fd.h"
#include "nodehost/line/caller_filters.h"
#include "nodehost/line/caller_keys.h"
#include "nodehost/line/caller_line.h"

namespace {

int null_output() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

class Pipe {
 public:
  Pipe() : ends_(make_pipe(O_CLOEXEC)) {}

  int read_end() const { return ends_.read.get(); }
  // What fits into the pipe of bytes, then the end of input.
  void send_and_close(std::string_view bytes) {
    const int fd = ends_.write.get();
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ends_.write.reset();
  }

 private:
  PipePair ends_;
};

}  // namespace

int fuzz_caller_line(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = input_text(data, size);
  const SettingBytes settings(input);
  const LineProtocol protocol = settings.bit(0, 0) ? LineProtocol::Telnet : LineProtocol::Plain;
  const Charset charset = settings.bit(0, 1) ? Charset::Utf8 : Charset::Cp437;

  Pipe caller;
  if (caller.read_end() < 0 || null_output() < 0) return 0;
  caller.send_and_close(input.substr(input.empty() ? 0 : 1));

  CallerLine line(caller.read_end(), null_output(), caller_filters(charset, protocol));
  CallerKeys keys(line);
  LineEditor editor(35, kInputText);
  for (;;) {
    const int key = keys.next_key();
    if (key == LineWait::kLineEnded) break;
    FUZZ_CHECK(key > 0 && key <= kKeyUnknown);
    line.take_reported_size_changed();
    const ScreenSize screen = line.screen_size();
    FUZZ_CHECK(screen.rows >= kMinScreenRows && screen.rows <= kMaxScreenRows);
    FUZZ_CHECK(screen.columns >= kMinScreenColumns && screen.columns <= kMaxScreenColumns);
    std::string echo;
    const bool done = editor.take(key, echo);
    if (!echo.empty()) line.write(echo);
    if (done) {
      line.write("\r\n");
      editor = LineEditor(35, kInputText);
    }
  }
  FUZZ_CHECK(line.hung_up());
  return 0;
}
