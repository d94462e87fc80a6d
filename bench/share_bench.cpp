// Share creation throughput: shares generated files of 64 MiB and 1 GiB in a
// temporary home and compares the pass with single-core BLAKE3, AES-256-GCM
// and SHA-256 over the same bytes, measured in the same run.
//
//   share_bench [--sizes-mib 64,1024] [--workers N] [--repeat 3] [--dir /tmp]
//
// Each measurement is repeated and the best run is reported (the machine may
// be shared); peak memory is the largest of the runs.
//
// The key-wrapping step of preparation (Argon2id, 64 MiB by design) runs in
// this process; the file pass runs in a forked child so that its peak memory
// (ru_maxrss) is the pass's own.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app.hpp"
#include "core/crypto/blake3.hpp"
#include "core/crypto/crypto.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/blocking_runtime.hpp"
#include "tests/support/test_bytes.hpp"

namespace fs = std::filesystem;
using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

// Size of each read piece in timed_pass; the buffer there gets 16 more bytes because the AES pass
// writes each piece's ciphertext plus a 16-byte tag back into the same buffer.
constexpr std::size_t kBuf = 4u << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// Rates use 10^6 bytes per MB, e.g. 1 GiB (1073741824 bytes) in 2 s gives about 536.9 MB/s.
double mbps(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// Exits with status 1 without removing the temporary home, so a failed run leaves its files in
// place.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "share_bench: %s\n", what.c_str());
  std::exit(1);
}

void generate(const fs::path& path, std::uint64_t size) {
  // The seed is a fixed constant mixed with the size, so each size gets its own seed and the same
  // one on every run.
  const std::uint64_t seed = 0x9e3779b97f4a7c15ull ^ size;
  if (!velquin::testing::write_pattern_file(path, size, seed)) die("cannot write " + path.string());
}

// Streams the file through `fn` in 4 MiB pieces; returns the seconds spent inside `fn`.
template <class Fn>
double timed_pass(const fs::path& path, Fn fn) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBuf + 16]);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  double spent = 0;
  std::uint64_t index = 0;
  for (;;) {
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so this fills the whole piece; end of file or a
    // read error (n <= 0) ends the filling.
    while (got < kBuf) {
      const ssize_t n = ::read(fd, buf.get() + got, kBuf - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file whose size is a multiple of 4 MiB ends here, after one more empty read.
    if (got == 0) break;
    // Only the time inside fn counts, so the cost of reading from the page cache or disk stays out
    // of the primitive's figure.
    const auto t0 = Clock::now();
    // The piece index starts at 0 and is passed on; the AES pass uses it as the chunk index.
    fn(buf.get(), got, index++);
    spent += seconds_since(t0);
    // A short piece means the end of the file was reached during the filling.
    if (got < kBuf) break;
  }
  ::close(fd);
  return spent;
}

struct PassResult {
  double secs = 0;
  long maxrss_kib = 0;
};

// finalize_share_blocking in a child; the parent learns its time and peak memory.
PassResult run_pass_in_child(PreparedShare prepared, unsigned workers) {
  // The pipe carries one double from child to parent: the pass's seconds.
  int pipefd[2];
  if (::pipe(pipefd) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(pipefd[0]);
    const auto t0 = Clock::now();
    // The pool is built after fork, so its time falls inside the measured seconds as well.
    SharePool pool({.workers = workers});  // in the child: threads do not survive fork()
    auto finalized = finalize_share_blocking(std::move(prepared), pool);
    const double secs = seconds_since(t0);
    if (!finalized) {
      std::fprintf(stderr, "share_bench: %s\n", finalized.error().full().c_str());
      ::_exit(2);
    }
    // Exit status 2 means the pass failed and 3 that the time could not be written; _exit skips
    // the exit handlers copied from the parent.
    if (::write(pipefd[1], &secs, sizeof secs) != sizeof secs) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  PassResult r;
  // If the child ends before writing, the short read marks the time as -1, which the check below
  // turns into a failure.
  if (::read(pipefd[0], &r.secs, sizeof r.secs) != sizeof r.secs) r.secs = -1;
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  // wait4 also returns the child's resource usage; any exit other than a clean 0, or a missing
  // time, ends the benchmark.
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || r.secs < 0) {
    die("the share pass failed");
  }
  r.maxrss_kib = ru.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes_mib{64, 1024};
  unsigned workers = 0;
  int repeat = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      workers = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (a == "--repeat" && i + 1 < argc) {
      // At least one repeat, so every best-of value below is set by a real run.
      repeat = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--sizes-mib" && i + 1 < argc) {
      sizes_mib.clear();
      std::string list = argv[++i];
      // Splits on commas: "64,1024" gives 64 (pos 0 to 2), then 1024 (pos 3 to the end at 7), then
      // pos 8 passes the size and stops.
      for (std::size_t pos = 0; pos <= list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        sizes_mib.push_back(std::stoull(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    } else {
      die("usage: share_bench [--sizes-mib 64,1024] [--workers N] [--repeat N] [--dir DIR]");
    }
  }

  // mkdtemp replaces the XXXXXX in place, which is why the template is a mutable string.
  std::string tmpl = (base / "velquin-share-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path root = tmpl;
  auto config = AppConfig::load_or_create(root / "home");
  if (!config) die(config.error().full());
  auto rt = AppRuntime::bootstrap(std::move(*config));
  if (!rt) die(rt.error().full());

  std::printf("share_bench: home %s, %u hardware threads, best of %d runs\n", root.c_str(),
              std::thread::hardware_concurrency(), repeat);
  for (const std::uint64_t mib : sizes_mib) {
    const std::uint64_t size = mib << 20;
    const fs::path src = root / ("source-" + std::to_string(mib) + "MiB.bin");
    generate(src, size);

    // Single-core primitives over the same bytes (page cache, 4 MiB pieces).
    const FileKey key = generate_file_key();
    const std::string seed = random_token(16);
    // Large starting values, so the first run's time always becomes the minimum.
    double t_b3 = 1e30, t_aes = 1e30, t_sha = 1e30;
    for (int r = 0; r < repeat; ++r) {
      // A fresh hasher each repeat, so each pass hashes the file once.
      Blake3Hasher b3;
      t_b3 = std::min(
          t_b3, timed_pass(src, [&](std::uint8_t* p, std::size_t n, std::uint64_t) { b3.update(ByteView(p, n)); }));
      t_aes = std::min(t_aes, timed_pass(src, [&](std::uint8_t* p, std::size_t n, std::uint64_t i) {
                         // Encrypts in place with the piece index as chunk index; the output span
                         // covers the 16 spare bytes for the tag.
                         if (!encrypt_chunk_into(key, seed, i, ByteView(p, n), std::span(p, n + 16))) die("encrypt");
                       }));
      std::uint8_t digest[SHA256_DIGEST_LENGTH];
      t_sha = std::min(t_sha,
                       timed_pass(src, [&](std::uint8_t* p, std::size_t n, std::uint64_t) { SHA256(p, n, digest); }));
    }

    PassResult pass{1e30, 0};
    double t_prepare = 1e30;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = Clock::now();
      auto prepared = prepare_share(*rt, src.string());
      if (!prepared) die(prepared.error().full());
      t_prepare = std::min(t_prepare, seconds_since(t0));
      // The id is copied before the prepared share is moved into the child's pass.
      const std::string share_id = prepared->share_id;
      const PassResult one = run_pass_in_child(std::move(*prepared), workers);
      pass.secs = std::min(pass.secs, one.secs);
      pass.maxrss_kib = std::max(pass.maxrss_kib, one.maxrss_kib);
      (void)rt->delete_share(share_id);
    }

    const double share = mbps(size, pass.secs);
    const double b3_rate = mbps(size, t_b3), aes_rate = mbps(size, t_aes), sha_rate = mbps(size, t_sha);
    const double slowest = std::min({b3_rate, aes_rate, sha_rate});
    // On a tie BLAKE3 is named first, then AES-256-GCM.
    const char* slowest_name = slowest == b3_rate ? "BLAKE3" : slowest == aes_rate ? "AES-256-GCM" : "SHA-256";
    std::printf("\n%llu MiB file\n", static_cast<unsigned long long>(mib));
    std::printf("  share pass (read, BLAKE3, encrypt, SHA-256, write chunks, manifest): %.3f s, %.0f MB/s\n", pass.secs,
                share);
    // Adds the best preparation time to the best pass time, which may come from different repeats.
    std::printf("  with preparation (Argon2id key wrap %.3f s): %.0f MB/s\n", t_prepare,
                mbps(size, pass.secs + t_prepare));
    std::printf("  peak memory of the share pass (ru_maxrss): %.1f MiB\n", static_cast<double>(pass.maxrss_kib) / 1024);
    std::printf("  single core over the same bytes: BLAKE3 %.0f MB/s, AES-256-GCM %.0f MB/s, SHA-256 %.0f MB/s\n",
                b3_rate, aes_rate, sha_rate);
    std::printf("  ratio share / slowest (%s): %.2f\n", slowest_name, share / slowest);
    std::printf("  ratio share / BLAKE3: %.2f\n", share / b3_rate);
    std::fflush(stdout);
    fs::remove(src);
  }
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing at the end of a finished run.
  fs::remove_all(root, ec);
  return 0;
}
