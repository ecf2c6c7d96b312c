/*
 * Keeps a fake database's whole state in one JSON file and launches an executable with piped
 * output under a deadline. The constructor writes the file, and a test then inspects or changes it
 * through Read and Set while a plugin uses the same path, handed over by PluginEnv. Both sides
 * coordinate through flock and rename, so no state is cached in the object. RunRaw forks, polls
 * both pipes through ReadInto until they close, and only then reaps the child and fills in the
 * result.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

StandinDB::StandinDB(const std::string& root_user, const std::string& root_password)
    : root_user_(root_user) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-standin.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the X's in place and made the directory with mode 0700; the wider mode
  // set next lets a plugin running as nobody enter it.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  state_ = dir_ + "/state.json";
  nlohmann::json state = {
      {"users",
       {{root_user, {{"password", root_password}, {"privileges", {"CREATE SESSION", "DBA"}}}}}},
      {"sessions", nlohmann::json::array()},
      {"log", nlohmann::json::array()},
      {"faults", nlohmann::json::array()},
      {"latency_ms", 0},
      {"connect", {kConnect}}};
  std::ofstream(state_) << state.dump(2);
}

std::string StandinDB::SocketDir() const {
  // Repeated calls are fine: mkdir then fails on the existing directory and its result is ignored.
  // The mode comes from chmod because mkdir's is cut by the umask.
  std::string d = dir_ + "/sockets";
  ::mkdir(d.c_str(), 0700);
  ::chmod(d.c_str(), 01777);
  return d;
}

StandinDB::~StandinDB() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

nlohmann::json StandinDB::Read() const {
  // The stand-in replaces the file by rename on every save: read the file that is locked, and
  // only if the path still names it (else the read could mix two versions or see none).
  for (;;) {
    int fd = ::open(state_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ::flock(fd, LOCK_SH);
    struct stat locked {
    }, named{};
    if (::fstat(fd, &locked) != 0 || ::stat(state_.c_str(), &named) != 0 ||
        locked.st_ino != named.st_ino || locked.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // With exceptions off, malformed text yields a discarded value, whereas a file that cannot be
    // opened yields null.
    return nlohmann::json::parse(text, nullptr, false);
  }
}

void StandinDB::Set(const std::string& key, const nlohmann::json& value) const {
  int fd = ::open(state_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the state file");
  ::flock(fd, LOCK_EX);
  std::stringstream ss;
  ss << std::ifstream(state_).rdbuf();
  nlohmann::json state = nlohmann::json::parse(ss.str());
  // Replaces the key's value whole, without merging: setting "users" drops every account not in
  // the new value.
  state[key] = value;
  // The temporary file sits in the same directory, so the rename stays on one filesystem and swaps
  // the name atomically.
  const std::string tmp = state_ + ".set";
  std::ofstream(tmp) << state.dump(2);
  std::filesystem::rename(tmp, state_);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::vector<std::string> StandinDB::PluginEnv() const {
  return {"ORACLE_STANDIN_STATE=" + state_, std::string("LD_LIBRARY_PATH=") + E2E_STANDIN_LIB_DIR};
}

nlohmann::json StandinDB::Config(const std::string& password) const {
  return {{"connection_url", std::string("{{username}}/{{password}}@") + kConnect},
          {"username", root_user_},
          {"password", password},
          {"max_open_connections", 4}};
}

namespace {

// Does one read per call, since a second could block after poll. End of file or a real error sets
// the caller's fd to -1, which is how RunRaw's loop knows the stream is finished.
void ReadInto(int& fd, std::string& out) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

RawResult RunRaw(const std::string& path, const RawOptions& options) {
  RawResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  // These pointers refer into argv_s and env, so neither vector may change before the exec.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  uid_t nobody_uid = 0;
  gid_t nobody_gid = 0;
  // Looked up before the fork to keep the child to simple system calls. A uid still 0 means there
  // is no such account, and the child then exits with 122.
  if (passwd* pw = ::getpwnam("nobody")) {
    nobody_uid = pw->pw_uid;
    nobody_gid = pw->pw_gid;
  }

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (options.memlock_limit_zero) {
      rlimit none{0, 0};
      if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(121);
    }
    if (options.drop_root && ::geteuid() == 0) {
      // The uid must go last: once it is dropped, the process may no longer change its groups.
      if (nobody_uid == 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid) != 0 ||
          ::setuid(nobody_uid) != 0) {
        _exit(122);
      }
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  int out_fd = out[0], err_fd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    // Waits for the newline too, because a read may deliver only part of the line, such as
    // "1|4|un".
    if (!killed && r.stdout_text.rfind("1|", 0) == 0 &&
        r.stdout_text.find('\n') != std::string::npos) {
      r.to_first_line = std::chrono::steady_clock::now() - started;
      ::kill(pid, SIGKILL);  // it is serving: we have what we came for
      killed = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!killed && left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // poll skips a negative fd and leaves its revents at 0, so a finished stream needs no special
    // case.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::max<long>(left.count(), 1)));
    if (n < 0 && errno != EINTR) break;
    // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP and
    // still needs the read that finds its end.
    if (out_fd >= 0 && fds[0].revents != 0) ReadInto(out_fd, r.stdout_text);
    if (err_fd >= 0 && fds[1].revents != 0) ReadInto(err_fd, r.stderr_text);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exited = !killed;
  // Death by signal follows the shell's convention: SIGKILL is 9, so a killed plugin gives 137.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t nl = r.stdout_text.find('\n');
  r.first_line = nl == std::string::npos ? r.stdout_text : r.stdout_text.substr(0, nl);
  return r;
}

}  // namespace e2e
