// Everything a web caller's connection brings, in two parts: HTTP requests
// (request line, headers, several on one connection), then, when one of
// them opens the line, what the browser sends after the answer: WebSocket
// frames through the bridge to the session's telnet stream. Nothing waits:
// the door's time limits are zero and every byte is there from the start.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_targets.h"
#include "host/unique_fd.h"
#include "nodehost/web/web_bridge.h"
#include "nodehost/web/web_door.h"

namespace {

// Room for all of an input and every answer to it.
constexpr int kSocketBuffer = 1 << 20;
constexpr std::size_t kMaxInput = std::size_t{256} * 1024;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;  // full: the rest is cut off, as a peer's would be
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int stream_pair(int (&fds)[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  return 0;
}

}  // namespace

int fuzz_web_line(const std::uint8_t* data, std::size_t size) {
  std::string_view input = input_text(data, size);
  if (input.size() > kMaxInput) input = input.substr(0, kMaxInput);
  const std::vector<std::string_view> parts = split_parts(input, 2);
  const std::string_view head = parts[0];
  const std::string_view frames = parts[1];

  int line[2];
  FUZZ_CHECK(stream_pair(line) == 0);
  const UniqueFd door_end(line[0]);
  const UniqueFd caller_end(line[1]);
  write_all(line[1], head);
  if (frames.empty()) ::shutdown(line[1], SHUT_WR);

  WebPlace place;
  place.asset_dir = "/nonexistent/";
  place.who_json = [] { return std::string("[]\n"); };
  place.who_html = [] { return std::string("<p>nobody</p>\n"); };
  DoorLimits limits;
  limits.total = std::chrono::milliseconds(0);
  limits.between_requests = std::chrono::milliseconds(0);
  const std::optional<WebRequest> request = serve_web_requests(line[0], place, {"https://bbs.example.org"}, limits);

  if (request) {
    write_all(line[1], frames);
    ::shutdown(line[1], SHUT_WR);
    boost::asio::io_context context;
    boost::asio::generic::stream_protocol::socket connection(context);
    boost::system::error_code error;
    connection.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), ::fcntl(line[0], F_DUPFD_CLOEXEC, 3), error);
    FUZZ_CHECK(!error);
    WebSocket socket(std::move(connection));
    limit_web_socket(socket);
    socket.accept(*request, error);
    if (!error) {
      int session[2];
      FUZZ_CHECK(stream_pair(session) == 0);
      const UniqueFd session_end(session[1]);
      run_web_bridge(context, socket, session[0]);  // takes session[0]; ends at the end of the frames
    }
  }
  return 0;
}
