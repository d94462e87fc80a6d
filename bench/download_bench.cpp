// Download write throughput: every chunk of a shared file is written into a
// download task in shuffled order (no network: the encrypted chunks are read
// from the sharing node's chunk files), then the task is verified. Compared
// with single-core AES-256-GCM measured in the same run.
//
//   download_bench [--size-mib 1024] [--workers 4] [--dir /tmp]
//
// Chunk writes use the split form the node uses: look-up and bookkeeping under
// one lock (standing in for the runtime's mutex), decryption and the
// positioned write outside it, on `--workers` threads. The share itself is made
// in a forked child, so that the peak memory printed (ru_maxrss) is the
// download's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app.hpp"
#include "core/crypto/crypto.hpp"
#include "core/download/download.hpp"
#include "core/share/manifest_cache.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/blocking_runtime.hpp"
#include "tests/support/test_bytes.hpp"

namespace fs = std::filesystem;
using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds elapsed since `t0` on the steady clock, so clock adjustments during a run do not move
// the figures.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// Decimal megabytes (10^6 bytes) per second, not MiB; for example 1024 MiB, which is 1073741824
// bytes, in 2 s gives about 536.9 MB/s.
double mbps(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// Any failure ends the benchmark at once with exit status 1, and the temporary directory is left
// in place.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "download_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or ends the program with `what` and the error's full text; the value is moved
// out, so move-only results work.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
  return std::move(*r);
}
// The same for calls that return no value.
void must(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
}

// Loads the config under `home`, creating it when absent, then bootstraps a runtime from it; the
// sharing and the downloading side each use their own home.
AppRuntime open_home(const fs::path& home) {
  return must(AppRuntime::bootstrap(must(AppConfig::load_or_create(home), "config")), "bootstrap");
}

// Writes `size` bytes of the test pattern with the same seed every run; a failed write ends the
// program.
void generate(const fs::path& path, std::uint64_t size) {
  if (!velquin::testing::write_pattern_file(path, size, 0x2545F4914F6CDD1Dull)) die("cannot write " + path.string());
}

// Shares `source` in a child process; returns "cid\npassword".
std::string share_in_child(const fs::path& home, const fs::path& source) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) die("pipe");
  // The whole share, with its workers and buffers, runs in the child, so its memory never enters
  // this process's ru_maxrss.
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(pipefd[0]);
    AppRuntime rt = open_home(home);
    auto prepared = must(prepare_share(rt, source.string()), "prepare_share");
    SharePool pool;  // the machine's default workers and buffers, as a service has
    auto finalized = must(finalize_share_blocking(std::move(prepared), pool), "finalize_share_blocking");
    auto created = must(activate_share(rt, std::move(finalized)), "activate_share");
    const std::string out = created.cid + "\n" + created.access_password;
    // A short write ends the child with status 1, which the parent reports as a failed sharing
    // child.
    if (::write(pipefd[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(1);
    // _Exit leaves without running atexit handlers or flushing the stdio buffers copied from the
    // parent.
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, which comes only once the child has exited, because the parent closed
  // its own copy of the write end just above.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The reply is used only when the child exited normally with status 0; a crash or a failed
  // must() in the child ends the benchmark here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sharing child failed");
  return out;
}

// Single-core AES-256-GCM over a 4 MiB chunk, repeated for about a second.
double aes_gcm_single_core_mbps() {
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  // The output buffer holds the ciphertext plus the GCM tag; `i` changes with each call, as a
  // chunk index would.
  Bytes plain(4u << 20, 0x5a), out(plain.size() + kGcmTagLen);
  std::uint64_t bytes = 0;
  const auto t0 = Clock::now();
  double secs = 0;
  // The clock is read after each chunk, so the loop stops at the first chunk that takes the total
  // past one second; at 4000 MB/s that is about 950 chunks of 4 MiB.
  for (std::uint64_t i = 0; secs < 1.0; ++i) {
    must(encrypt_chunk_into(key.view(), seed, i, plain, out), "encrypt");
    bytes += plain.size();
    secs = seconds_since(t0);
  }
  return mbps(bytes, secs);
}

// ru_maxrss is in KiB and covers the whole process so far, bootstrap and Argon2id included.
long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Resets the kernel's resident high-water mark (VmHWM) of this process.
bool reset_peak_rss() {
  // When the file cannot be opened or the write is refused, this returns false and the writes-only
  // peak line is not printed.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// Scans /proc/self/status for the VmHWM line; -1 when the file cannot be opened or no such line is
// found.
long vm_hwm_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  unsigned workers = 4;
  fs::path base = fs::temp_directory_path();
  // Options come in name/value pairs; a final name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--workers") workers = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (opt == "--dir") base = argv[i + 1];
    else die("unknown option " + opt);
  }
  if (workers == 0) workers = 1;
  // mkdtemp replaces the XXXXXX in place, so the string's own buffer becomes the new directory's
  // name.
  std::string tmpl = (base / "velquin-download-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  // With the default 1024 MiB this is 1073741824 bytes.
  const std::uint64_t size = size_mib << 20;

  // Measured before any file is made, while no other work runs in this process.
  const double aes = aes_gcm_single_core_mbps();
  const fs::path source = dir / "source.bin";
  generate(source, size);
  const std::string shared = share_in_child(dir / "sharer", source);
  // Splits the child's reply at its first newline into CID and password.
  const std::string cid = shared.substr(0, shared.find('\n'));
  const std::string password = shared.substr(shared.find('\n') + 1);

  // The sharer's home is reopened only to read the manifest and the chunk directory; its chunk
  // files stand in for blocks received from peers.
  AppRuntime sharer = open_home(dir / "sharer");
  const ShareManifest manifest = must(sharer.get_manifest_by_cid(cid), "get_manifest_by_cid").manifest;
  const fs::path chunks_dir = must(
      sharer.get_share_chunks_dir(must(sharer.get_share_id_by_cid(cid), "get_share_id_by_cid").value()), "chunks dir");

  AppRuntime rt = open_home(dir / "downloader");
  const auto task = must(prepare_download_from_manifest(rt, cid, manifest, dir / "out"), "prepare");
  const auto pw = must(submit_download_password(rt, task.task_id, password), "password");
  if (!pw.accepted) die("password rejected");
  // Set to Downloading before any chunk is written; the missing list then gives the chunk indices
  // that the workers share as a queue.
  must(rt.update_download_task_state(task.task_id, DownloadState::Downloading, std::nullopt), "state");
  auto order = must(rt.list_missing_chunks(task.task_id), "missing");
  // Argon2id (64 MiB by design) ran for the password above; what follows is the
  // chunk writing and verification alone.
  const long peak_before_kib = peak_rss_kib();
  const bool hwm_reset = reset_peak_rss();
  // A fixed seed gives the same shuffled order in every run with the same chunk count.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));

  // Guards `rt`; only begin and finish take it, so decryption and the positioned write of
  // different chunks overlap.
  std::mutex runtime_lock;
  // Thread time per phase, summed over all workers; divided by the chunk count below, these are
  // per-chunk averages of thread time, not wall time.
  std::atomic<std::uint64_t> ns_read{0}, ns_begin{0}, ns_data{0}, ns_finish{0};
  const auto ns_since = [](Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
  };
  // fetch_add hands each position in `order` to exactly one worker.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // Reused across chunks, so its capacity grows only up to the largest chunk.
      Bytes block;
      for (std::size_t k; !failed && (k = next.fetch_add(1)) < order.size();) {
        const std::uint64_t index = order[k];
        auto tp = Clock::now();
        // The block as it would arrive from a peer.
        const fs::path chunk_file = chunks_dir / (std::to_string(index) + ".bin");
        const int fd = ::open(chunk_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + chunk_file.string());
        block.resize(static_cast<std::size_t>(fs::file_size(chunk_file)));
        if (::read(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) die("short read");
        ::close(fd);
        ns_read += ns_since(tp);
        tp = Clock::now();
        // The lambda scopes the lock to begin_chunk_write alone, releasing it before decryption.
        Result<ChunkWriteTicket> ticket = [&] {
          std::lock_guard lock(runtime_lock);
          return rt.begin_chunk_write(task.task_id, index, block.size());
        }();
        if (!ticket) die("begin: " + ticket.error().full());
        ns_begin += ns_since(tp);
        tp = Clock::now();
        auto n = write_chunk_data(*ticket, block);
        if (!n) die("write: " + n.error().full());
        ns_data += ns_since(tp);
        tp = Clock::now();
        // Held to the end of the iteration, so the finish time includes the wait for the lock.
        std::lock_guard lock(runtime_lock);
        auto r = finish_chunk_write(rt, *ticket, *n);
        if (!r) die("finish: " + r.error().full());
        ns_finish += ns_since(tp);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Wall time from just before the first thread started to the last join.
  const double write_secs = seconds_since(t0);

  const auto t1 = Clock::now();
  const auto verified = must(verify_download_task(rt, task.task_id), "verify");
  const double verify_secs = seconds_since(t1);
  // The task must end Completed and the file hash must have been checked and matched; an unchecked
  // hash (nullopt) also counts as failure.
  if (verified.status != DownloadState::Completed || verified.file_hash_matches != std::optional<bool>(true)) {
    die("verification failed");
  }

  const double write_mbps = mbps(size, write_secs);
  std::printf("file                      %llu MiB, %llu chunks of %u bytes, %u workers\n",
              static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(manifest.chunk_count),
              manifest.chunk_size, workers);
  std::printf("AES-256-GCM, one core     %8.0f MB/s\n", aes);
  const double path_ns = static_cast<double>(ns_begin + ns_data + ns_finish);
  // Rate of one thread doing begin, decrypt/write and finish back to back, file reads excluded;
  // for example 1024 MiB over 4 s of summed thread time gives about 268 MB/s.
  const double per_core = static_cast<double>(size) / 1e6 / (path_ns / 1e9);
  std::printf("chunk writes (shuffled)   %8.0f MB/s  (%.2f x AES-256-GCM one core), blocks read from chunk files\n",
              write_mbps, write_mbps / aes);
  std::printf("  write path per core     %8.0f MB/s  (%.2f x AES-256-GCM one core): begin + decrypt/write + finish\n",
              per_core, per_core / aes);
  std::printf("  thread time per chunk   read %.2f ms, begin %.2f ms, decrypt+write %.2f ms, finish %.2f ms\n",
              ns_read / 1e6 / order.size(), ns_begin / 1e6 / order.size(), ns_data / 1e6 / order.size(),
              ns_finish / 1e6 / order.size());
  std::printf("verification (BLAKE3)     %8.0f MB/s\n", mbps(size, verify_secs));
  if (hwm_reset) {
    std::printf("peak memory, writes+verify %7.1f MiB\n", static_cast<double>(vm_hwm_kib()) / 1024.0);
  }
  // The larger of the two readings keeps the pre-reset peak when the reset has also lowered
  // ru_maxrss.
  std::printf("peak memory, whole process %7.1f MiB (with Argon2id's 64 MiB)\n",
              static_cast<double>(std::max(peak_before_kib, peak_rss_kib())) / 1024.0);
  // The error-code form keeps a failed cleanup from throwing at the end.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
