// driftel-relay, both ends on this machine: the command on the far side looks to driftel like a
// child of its own (its input, output, exit status or signal), and nothing it started outlives a
// connection that ends first.
#include "QNProbeProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = QNProbeProcess::Clock;

int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

// A relay server for the test's life.
class RelayServer {
public:
  RelayServer() : m_port(freePort()) {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl(DRIFTEL_RELAY, DRIFTEL_RELAY, "serve", std::to_string(m_port).c_str(), nullptr);
      ::_exit(127);
    }
    // Listening once a connection is taken.
    for (int i = 0; i < 200; ++i) {
      const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(m_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up =
          ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
      ::close(socket);
      if (up) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~RelayServer() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  RelayServer(const RelayServer &) = delete;
  RelayServer &operator=(const RelayServer &) = delete;

  // The far side's command, as driftel starts a probe through the relay.
  QNProbeProcess start(const std::string &script) const {
    return QNProbeProcess(
        {{DRIFTEL_RELAY, "connect", std::to_string(m_port), "--", "/bin/sh", "-c", script}});
  }

private:
  int m_port;
  pid_t m_pid = -1;
};

TEST(QNRelay, CarriesInputOutputAndTheExitStatus) {
  const RelayServer server;
  QNProbeProcess probe = server.start("read request; printf 'ok\\t%s\\n' \"$request\"; "
                                      "head -c 100000 /dev/zero; exit 3");
  ASSERT_TRUE(probe.send("hello\n"));
  EXPECT_EQ(probe.readLine(Clock::now() + 10s), "ok\thello");
  std::string zeros(100000, 'x');
  ASSERT_TRUE(probe.readExact(zeros.data(), zeros.size(), Clock::now() + 10s));
  EXPECT_EQ(zeros, std::string(100000, '\0'));
  const QNProbeExit exit = probe.finish(Clock::now() + 10s);
  EXPECT_EQ(exit.kind, QNProbeExit::Kind::Exited);
  EXPECT_EQ(exit.status, 3);
}

TEST(QNRelay, ACrashOnTheFarSideIsACrashHere) {
  const RelayServer server;
  QNProbeProcess probe = server.start("kill -SEGV $$");
  const QNProbeExit exit = probe.finish(Clock::now() + 10s);
  EXPECT_EQ(exit.kind, QNProbeExit::Kind::Signalled);
  EXPECT_EQ(exit.signal_name, "SIGSEGV");
}

// A hung probe that driftel kills must not go on running in the machine.
TEST(QNRelay, KillingTheStandInEndsEverythingTheCommandStarted) {
  const RelayServer server;
  const auto mark = std::filesystem::temp_directory_path() /
                    ("relay-test-" + std::to_string(::getpid()) + ".pid");
  std::filesystem::remove(mark);
  QNProbeProcess probe = server.start("sleep 300 & echo $! >'" + mark.string() + "'; wait");
  for (int i = 0; i < 500 && !std::filesystem::exists(mark); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  pid_t sleeper = 0;
  std::ifstream(mark) >> sleeper;
  ASSERT_GT(sleeper, 0);
  ASSERT_EQ(::kill(sleeper, 0), 0);
  probe.kill();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(sleeper, 0) != 0;
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(mark);
  EXPECT_TRUE(gone) << "the far side's command outlived its connection";
  if (!gone) {
    ::kill(sleeper, SIGKILL);
  }
}

} // namespace
