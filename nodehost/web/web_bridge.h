// The caller's WebSocket turned into the telnet stream a telnet caller's
// session reads, so that a web caller's session is a telnet caller's:
// keys come through as data (0xFF doubled), the page's size and every
// resize as a NAWS report, and what the session sends comes back as
// WebSocket messages with the telnet protocol taken out.
//
// The page sends text messages: "k" and the keys typed, or "s" and the
// terminal's size as "COLSxROWS". It gets binary messages: the screen's
// bytes, UTF-8.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>

using WebSocket = boost::beast::websocket::stream<boost::asio::generic::stream_protocol::socket>;

// The largest message the page may send: a paste of some pages of text.
inline constexpr std::size_t kWebMessageLimit = 65536;

// Sets the stream's limits: message size, no compression, and pings to find
// a browser that has gone without a word.
void limit_web_socket(WebSocket& socket);

// Relays between the open WebSocket and session_fd until either ends; then
// the other is closed too (a closing handshake for the caller).
void run_web_bridge(boost::asio::io_context& context, WebSocket& socket, int session_fd);
