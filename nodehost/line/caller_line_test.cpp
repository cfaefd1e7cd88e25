#include "nodehost/line/caller_line.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int caller() const { return fds[0]; }
  int line() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

TEST(CallerLine, ACallerWhoStopsReadingIsHungUpOnNotWaitedForForEver) {
  const std::string screens(8 << 20, 'x');  // far more than the socket holds

  SocketPair stalled;  // the caller reads nothing
  CallerLine line(stalled.line(), stalled.line(), {});
  line.set_write_stall_limit(100ms);
  EXPECT_FALSE(line.write(screens));
  EXPECT_TRUE(line.hung_up());
  EXPECT_FALSE(line.write("more"));

  // A slow caller who keeps reading gets every byte.
  SocketPair slow;
  std::size_t received = 0;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the line's own timer is for the writer
    char chunk[65536];
    while (received < screens.size()) {
      std::this_thread::sleep_for(2ms);
      const ssize_t n = ::read(slow.caller(), chunk, sizeof chunk);
      if (n <= 0) return;
      received += static_cast<std::size_t>(n);
    }
  });
  CallerLine patient(slow.line(), slow.line(), {});
  patient.set_write_stall_limit(10s);
  EXPECT_TRUE(patient.write(screens));
  reader.join();
  EXPECT_EQ(received, screens.size());
  EXPECT_FALSE(patient.hung_up());
}

}  // namespace
