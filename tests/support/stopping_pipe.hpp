// Test support: a share pass held in progress. `data` goes into a FIFO at
// `fifo` from a thread of its own: the first `stop_after_chunks` chunks, then,
// once their files exist in `chunks_dir` (or after 30 s), the stop is
// requested, then the rest. A pass reading the FIFO therefore sees the stop
// part-way through, whatever the machine's speed. Header-only; for tests only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velquin::testing {

class StoppingPipe {
 public:
  // Requires: `data` and `stop` outlive the pipe; the caller opens `fifo` for reading.
  StoppingPipe(const std::filesystem::path& fifo, const std::vector<std::uint8_t>& data, std::size_t chunk_size,
               std::size_t stop_after_chunks, std::filesystem::path chunks_dir, std::stop_source& stop) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    made_ = true;
    std::signal(SIGPIPE, SIG_IGN);  // the writer meets the closed pipe with EPIPE
    writer_ = std::thread([&data, &stop, fifo, chunk_size, stop_after_chunks, dir = std::move(chunks_dir)] {
      std::ofstream out(fifo, std::ios::binary);
      const auto send = [&](std::size_t from, std::size_t to) {
        out.write(reinterpret_cast<const char*>(data.data() + from), static_cast<std::streamsize>(to - from));
        out.flush();
      };
      const std::size_t first = std::min(data.size(), stop_after_chunks * chunk_size);
      send(0, first);
      const auto written = [&] {
        for (std::size_t i = 0; i < stop_after_chunks; ++i) {
          if (!std::filesystem::exists(dir / (std::to_string(i) + ".bin"))) return false;
        }
        return true;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!written() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stop.request_stop();       // as a service shutting down does
      send(first, data.size());  // the pass reads one more chunk at most, then closes the pipe
    });
  }
  StoppingPipe(const StoppingPipe&) = delete;
  StoppingPipe& operator=(const StoppingPipe&) = delete;
  ~StoppingPipe() { join(); }

  // False when the FIFO could not be made.
  bool made() const { return made_; }
  void join() {
    if (writer_.joinable()) writer_.join();
  }

 private:
  bool made_ = false;
  std::thread writer_;
};

}  // namespace velquin::testing
