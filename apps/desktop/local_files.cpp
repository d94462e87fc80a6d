/*
 * Finds programs on PATH, starts them without a shell, and copies files so that the target is
 * replaced in one step. Each of the three launchers resolves the program through find_program
 * first, builds an argv with make_argv and hands the inherited environ to posix_spawn, so a failed
 * look-up never starts anything. wait_status turns a child's end into one int: its exit code, or
 * 128 plus the signal number. copy_file_replacing writes into a temporary file beside the target
 * and renames it over the target only after the data, mode and fsync have all succeeded.
 */
#include "apps/desktop/local_files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/percent.hpp"

extern char** environ;

namespace velquin::desktop {

namespace fs = std::filesystem;

namespace {

// The path must stat as a regular file and pass access(X_OK), so a directory with its execute bit
// set is rejected.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// argv for posix_spawn; the strings stay owned by `args`.
std::vector<char*> make_argv(const fs::path& program, const std::vector<std::string>& args, std::string& arg0) {
  // arg0 is filled through the caller's string because argv[0] must point into storage that
  // outlives the returned vector. The const_cast is there only because the exec family takes char*
  // const[].
  arg0 = program.string();
  std::vector<char*> argv;
  argv.push_back(arg0.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// waitpid is retried on EINTR. -1 means no usable status: another waitpid failure, or an end that
// is neither an exit nor a signal. For example, a child killed by SIGTERM (15) gives 143.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<fs::path> find_program(const std::string& name) {
  // A name holding a slash is checked as given, relative to the working directory, and PATH is not
  // searched.
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::unexpected(os_error(ENOENT));
  }
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The `<=` also visits the segment after the last colon. For "a:" the segments are "a" and then
  // "", after which start becomes 3 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    // An empty PATH segment means the working directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(os_error(ENOENT));
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto path = find_program(program);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string arg0;
  std::vector<char*> argv = make_argv(*path, args, arg0);
  const std::string file = path->string();
  // An intermediate child starts the program and ends at once, so the program
  // is re-parented and reaped by the system; its exit status carries the
  // start's error number.
  const pid_t mid = ::fork();
  if (mid < 0) return std::unexpected(os_error(errno));
  // Only posix_spawn and _exit run in the intermediate child, and _exit skips flushing the stdio
  // buffers copied from the parent. The error number is masked to 8 bits because that is all an
  // exit status can carry.
  if (mid == 0) {
    pid_t grandchild = 0;
    const int err = ::posix_spawn(&grandchild, file.c_str(), nullptr, nullptr, argv.data(), environ);
    ::_exit(err == 0 ? 0 : (err & 0xff));
  }
  // Reaping the intermediate child here leaves no zombie; by then the grandchild has lost its
  // parent.
  const int status = wait_status(mid);
  if (status < 0) return std::unexpected(os_error(ECHILD));
  // A non-zero exit of the intermediate child is read as the posix_spawn error, so exit status 13
  // becomes os_error(13), EACCES.
  if (status != 0) return std::unexpected(os_error(status));
  return {};
}

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  auto path = find_program(program);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string arg0;
  std::vector<char*> argv = make_argv(*path, args, arg0);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path->c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return std::unexpected(os_error(err));
  // A failed wait comes back as the status -1, not as an error.
  return wait_status(pid);
}

Result<CapturedRun> run_capture(const std::string& program, const std::vector<std::string>& args) {
  auto path = find_program(program);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string arg0;
  std::vector<char*> argv = make_argv(*path, args, arg0);
  int fds[2];
  // Both pipe ends are close-on-exec. dup2 gives the child an inheritable copy of the write end on
  // fd 1 only, so it holds no extra pipe ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  UniqueFd r(fds[0]), w(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(os_error(err));
  // Closing the parent's write end lets read report end of file once the child closes its standard
  // output; otherwise the loop would never end.
  w.reset();
  CapturedRun out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(r.get(), buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  out.status = wait_status(pid);
  return out;
}

std::string file_uri(const fs::path& absolute_path) {
  // The native bytes are encoded, so a path that is not UTF-8 still gives a valid URI. For
  // example, "a'b.txt" becomes "a%27b.txt" and a space becomes "%20".
  return "file://" + percent_encode(absolute_path.native(), "-._~/");
}

Result<void> copy_file_replacing(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(os_error(errno));
  struct stat src {};
  if (::fstat(in.get(), &src) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(src.st_mode)) return std::unexpected(os_error(EISDIR));
  struct stat dst {};
  // Matching device and inode catches the same file reached through another path or a hard link,
  // before any temporary file exists. A `to` that is missing simply fails stat here.
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return fail("source and destination are the same file");
  }
  // A destination ending in a slash has an empty filename.
  if (to.filename().empty()) return std::unexpected(os_error(EISDIR));

  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  // The temporary file sits in the target's directory, so the rename stays on one file system.
  // mkostemp creates it exclusively with mode 0600, or fails with ENOENT when the directory is
  // missing.
  std::string tmpl = (dir / ("." + to.filename().string() + ".velquin-XXXXXX")).string();
  UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!out.valid()) return std::unexpected(os_error(errno));
  const fs::path tmp = tmpl;
  // Closes and unlinks the temporary file, leaving `to` untouched.
  auto discard = [&](int err) {
    out.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };

  // copy_file_range where the kernel offers it, a buffered loop otherwise.
  bool fallback = false;
  for (;;) {
    // Offsets are null, so the kernel advances both file positions, up to 1 GiB per call, until
    // the call returns 0 at end of file.
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // These errors mean copy_file_range cannot serve this pair of files. They may arrive after
    // part of the data was copied, which is why the fallback rewinds both files and truncates.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      fallback = true;
      break;
    }
    return discard(errno);
  }
  if (fallback) {
    if (::lseek(in.get(), 0, SEEK_SET) < 0 || ::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) < 0) {
      return discard(errno);
    }
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto n = read_full(in.get(), buf);
      if (!n) return discard(n.error());
      if (*n == 0) break;
      if (auto w = write_all(out.get(), ByteView(buf.data(), *n)); !w) return discard(w.error());
      // A read shorter than the buffer is taken as end of file.
      if (*n < buf.size()) break;
    }
  }
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, replacing
  // mkostemp's 0600.
  if (::fchmod(out.get(), src.st_mode & 07777) != 0) return discard(errno);
  // The data reaches the disk before the name switches to it.
  if (::fsync(out.get()) != 0) return discard(errno);
  if (out.close() != 0) return discard(errno);
  // rename replaces `to` in one step; if it fails, the temporary file is removed and `to` stays as
  // it was.
  if (::rename(tmp.c_str(), to.c_str()) != 0) return discard(errno);
  return {};
}

}  // namespace velquin::desktop
