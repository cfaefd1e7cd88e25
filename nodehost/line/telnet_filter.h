// The telnet protocol on a network caller's line. The caller's terminal is
// asked for character mode with this host echoing, for its window size
// (NAWS, RFC 1073), which it reports again whenever it changes, and for its
// terminal type (TTYPE, RFC 1091), asked once when it is offered; option
// negotiation from the caller is answered here and never reaches the
// modules as keys.
#pragma once

#include <string>
#include <string_view>

#include "nodehost/line/line_filter.h"

struct telnet_t;
union telnet_event_t;

class TelnetFilter : public LineFilter {
 public:
  TelnetFilter();
  ~TelnetFilter() override;
  TelnetFilter(const TelnetFilter&) = delete;
  TelnetFilter& operator=(const TelnetFilter&) = delete;

  // Appends the caller's keys to inward and protocol answers to reply.
  // Sequences split across calls are joined; CR NUL and CR LF become CR.
  void from_caller(std::string_view in, std::string& inward, std::string& reply) override;
  // Appends in to out with every 0xFF byte doubled.
  void to_caller(std::string_view in, std::string& out) override;
  // The options this host asks for when the line opens.
  std::string opening() override;
  // The caller asked to compress what it sends. Nobody offered that, and
  // libtelnet would inflate it unasked (a thousandfold from a few kilobytes,
  // and into its own nested calls), so the line is ended instead: not one
  // byte after the request is parsed or taken.
  bool broken() const override { return broken_; }
  // From the caller's last well-formed size report, made plausible.
  std::optional<ScreenSize> reported_screen_size() const override { return size_; }
  // The first terminal type the client named.
  std::optional<std::string> reported_terminal_type() const override { return terminal_type_; }

 private:
  static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
  void take_data(const char* bytes, std::size_t size);
  void take_window_size(const char* bytes, std::size_t size);
  void take_terminal_type(unsigned char command, const char* name);

  telnet_t* telnet_ = nullptr;
  std::string* data_sink_ = nullptr;  // where caller data goes during from_caller
  std::string* send_sink_ = nullptr;  // where bytes for the caller go during a call
  bool after_cr_ = false;             // the last data byte was a CR
  bool after_iac_ = false;            // the last byte in was an IAC that begins a command
  bool broken_ = false;
  std::optional<ScreenSize> size_;
  std::optional<std::string> terminal_type_;
};
