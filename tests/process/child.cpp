/*
 * Starts a program with fork and exec, collects what it prints and reports how it ended. run_child
 * does this in one go with separate stdout and stderr; RunningChild keeps the process and its
 * descriptors so that a test can feed, signal and read it over time. Both build the environment
 * before the fork and hand over to exec_child in the child. In RunningChild all output passes
 * through read_some into out_, and pid_ stays positive only until the child has been reaped.
 */
#include "tests/process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zv::testing {

namespace {

// Turns pairs into the "NAME=value" strings execve wants, such as "NO_COLOR=1". From the test's
// own environment only PATH is carried over, if it is set.
std::vector<std::string> environment_of(const ChildOptions& options) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  if (const char* path = ::getenv("PATH")) env_text.push_back(std::string("PATH=") + path);
  return env_text;
}

// Runs in the forked child and does not return. The pointer arrays borrow from options and
// env_text, which must stay alive until execve. _exit is used because exit would flush stdio
// buffers and run handlers inherited from the test process.
[[noreturn]] void exec_child(const ChildOptions& options, std::vector<std::string>& env_text) {
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::chdir(options.cwd.c_str()) != 0) ::_exit(127);
  std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve(options.program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

// Port 0 lets the kernel choose. The acceptor closes on return, so another process may take the
// number before the caller binds it.
unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

ChildResult run_child(const ChildOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec removes the original pipe ends from the new program, while the copies made by
  // dup2 stay open. Without it the child would hold the write end of its own stdin and see no end
  // of input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");

  auto env_text = environment_of(options);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    exec_child(options, env_text);
  }
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);

  // The parent's write ends had to be closed above, or the reads below would not reach end of
  // file.
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and retires the
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The status stays empty for a child ended by a signal as well as for one killed at the limit.
  if (!killed && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

RunningChild::RunningChild(const ChildOptions& options) {
  auto env_text = environment_of(options);
  terminal_ = options.stdin_kind == ChildOptions::Stdin::Terminal;
  if (terminal_) {
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) exec_child(options, env_text);
    // A pseudo-terminal has one descriptor for both directions, which is why the destructor
    // compares the two before closing.
    input_ = output_ = master;
    return;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    exec_child(options, env_text);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (options.stdin_kind == ChildOptions::Stdin::EmptyPipe) end_input();
}

RunningChild::~RunningChild() {
  // The check matters beyond tidiness: kill with -1 would signal all processes the user may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0 && input_ != output_) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

void RunningChild::read_some(std::chrono::milliseconds limit) {
  pollfd fd{output_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return;
  char buf[4096];
  auto n = ::read(output_, buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
  else std::this_thread::sleep_for(std::chrono::milliseconds(10));  // closed: nothing more will come
}

bool RunningChild::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything collected so far, so text that arrived before the call matches at once.
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_some(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

void RunningChild::end_input() {
  if (terminal_) {
    const char eot = 4;  // Ctrl+D at the start of a line: the reader sees end of input
    (void)!::write(input_, "\n", 1);
    (void)!::write(input_, &eot, 1);
  } else if (input_ >= 0) {
    ::close(input_);
    // Guards against a second close here or in the destructor, which could hit a reused descriptor
    // number.
    input_ = -1;
  }
}

void RunningChild::send_signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Polls without blocking and keeps reading between polls, so a child with much to print can get to
// its exit. After a timeout the child still runs, until the destructor kills it.
std::optional<int> RunningChild::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may belong to another process, so no later signal may use it.
      pid_ = -1;
      read_some(std::chrono::milliseconds(50));
      // Output can still sit in the pipe after the exit; reading goes on until a pass adds
      // nothing.
      while (true) {
        auto before = out_.size();
        read_some(std::chrono::milliseconds(20));
        if (out_.size() == before) break;
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) out_ += "\n[ended by signal " + std::to_string(WTERMSIG(status)) + "]\n";
      return std::nullopt;
    }
    read_some(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace zv::testing
