// The single read pass of share creation: chunk files, identifiers and the
// file hash against outside oracles (b3sum, OpenSSL SHA-256 via the CID) and
// decryption back to the source; cancelling a pass under way.
#include "core/share/share_chunks.hpp"

#include <gtest/gtest.h>

#include "tests/support/stopping_pipe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stop_token>
#include <thread>

#include "core/crypto/crypto.hpp"
#include "tests/support/test_oracles.hpp"
#include "p2p/multiformats/cid.hpp"

namespace velquin {
namespace {

namespace fs = std::filesystem;
// The test's own chunk size; every chunk file holds the chunk's plain bytes plus a 16-byte GCM
// tag, so a full chunk file is kChunk + 16 bytes.
constexpr std::uint64_t kChunk = 4194304;

using testing::TempDir;

using testing::pattern;
using testing::read_bytes;
using testing::write_file;

// The sizes probe the reader's loop. For kChunk a full read is submitted, then the next read
// returns 0 and breaks, so no empty chunk is made. For kChunk + 1 the second read returns 1 byte,
// which is short, and the one-byte probe finds nothing.
TEST(ComputeAndPersistChunks, RoundTripTable) {
  const struct {
    std::string_view why;
    std::size_t size;
    std::size_t chunks;
  } kCases[] = {
      {"empty file: no chunk", 0, 0},
      {"one byte", 1, 1},
      {"one byte short of a chunk", kChunk - 1, 1},
      {"exactly one chunk: no empty second chunk", kChunk, 1},
      {"one byte into a second chunk", kChunk + 1, 2},
      {"three whole chunks", 3 * kChunk, 3},
  };
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  // One pool serves every case in turn, as a program's pool serves successive shares.
  SharePool pool({.workers = 3});
  for (const auto& c : kCases) {
    // A fresh directory per case, so the chunk-file count below sees only this case's files.
    TempDir dir;
    const Bytes plain = pattern(c.size, static_cast<std::uint32_t>(c.size));
    write_file(dir.path() / "src", plain);
    // expected_size is the true size here, so the size check passes and only the chunking is under
    // test.
    auto r = compute_and_persist_chunks(dir.path() / "src", kChunk, key, seed, dir.path() / "chunks", c.size, pool);
    ASSERT_TRUE(r) << c.why << ": " << r.error().full();
    EXPECT_EQ(r->file_size, c.size) << c.why;
    EXPECT_EQ(r->file_hash, testing::b3sum(plain)) << c.why;
    ASSERT_EQ(r->chunk_cids.size(), c.chunks) << c.why;
    EXPECT_TRUE(fs::is_directory(dir.path() / "chunks")) << c.why;
    // The empty file still gets its chunk directory, created before the source is read, but no
    // chunk file.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path() / "chunks"), {})), c.chunks)
        << c.why;

    Bytes joined;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      const Bytes block = read_bytes(dir.path() / "chunks" / (std::to_string(i) + ".bin"));
      // Only the last chunk may be short: for kChunk + 1 at i = 1 this is min(kChunk, 1) = 1,
      // giving a 17-byte file.
      const std::size_t plain_len = std::min<std::size_t>(kChunk, c.size - i * kChunk);
      EXPECT_EQ(block.size(), plain_len + 16) << c.why << " chunk " << i;
      // The text prefix of a CIDv1 with raw codec and sha2-256 in base32.
      EXPECT_TRUE(r->chunk_cids[i].starts_with("bafkrei")) << r->chunk_cids[i];
      EXPECT_EQ(r->chunk_cids[i], p2p::Cid::raw_sha256(block).to_string()) << c.why << " chunk " << i;
      // Decrypts with the same key, seed and index the pass used to encrypt this chunk.
      auto opened = decrypt_chunk(key, seed, i, block);
      ASSERT_TRUE(opened) << c.why << " chunk " << i;
      joined.insert(joined.end(), opened->begin(), opened->end());
    }
    // The chunks, taken in index order and decrypted, rebuild the source exactly.
    EXPECT_TRUE(joined == plain) << c.why;
  }
}

// Encryption jobs finish in any order, but each cid is stored at its chunk's index and the hash
// job takes chunks in read order, so the result cannot depend on the worker count. 5 * kChunk +
// 123 bytes makes six chunks.
TEST(ComputeAndPersistChunks, SameInputGivesSameChunksWhateverTheWorkerCount) {
  TempDir dir;
  const Bytes plain = pattern(5 * kChunk + 123, 9);
  write_file(dir.path() / "src", plain);
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  SharePool one_worker({.workers = 1}), six_workers({.workers = 6});
  auto one =
      compute_and_persist_chunks(dir.path() / "src", kChunk, key, seed, dir.path() / "a", plain.size(), one_worker);
  auto many =
      compute_and_persist_chunks(dir.path() / "src", kChunk, key, seed, dir.path() / "b", plain.size(), six_workers);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->chunk_cids, many->chunk_cids);
  EXPECT_EQ(one->file_hash, many->file_hash);
}

// Traces: measured kChunk reads kChunk, then 10 more bytes overshoot, so it reports "more".
// Measured 5 overshoots on the first full read. Measured kChunk + 11 ends at kChunk + 10 and the
// totals differ.
TEST(ComputeAndPersistChunks, FileThatChangedSizeFails) {
  TempDir dir;
  const Bytes plain = pattern(kChunk + 10, 3);
  write_file(dir.path() / "src", plain);
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  const std::string src = (dir.path() / "src").string();
  const struct {
    std::string_view why;
    std::uint64_t measured;
    std::string error;
  } kCases[] = {
      {"file grew since it was measured", kChunk,
       "source file " + src + " changed size while being shared: expected " + std::to_string(kChunk) +
           " bytes, read more"},
      {"file grew inside the last chunk", 5,
       "source file " + src + " changed size while being shared: expected 5 bytes, read more"},
      {"file shrank", kChunk + 11,
       "source file " + src + " changed size while being shared: expected " + std::to_string(kChunk + 11) +
           " bytes, read " + std::to_string(kChunk + 10)},
  };
  SharePool pool({.workers = 2});
  for (const auto& c : kCases) {
    // The same chunk directory is reused; chunk files are opened with truncation, so an earlier
    // case's files are overwritten.
    auto r = compute_and_persist_chunks(src, kChunk, key, seed, dir.path() / "chunks", c.measured, pool);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().what(), c.error) << c.why;
  }
}

// read_full keeps reading until the span is full or the pipe ends, so 1000-byte writes still yield
// one whole 4 MiB chunk and a 5-byte one.
TEST(ComputeAndPersistChunks, ShortReadsStillFillWholeChunks) {
  // A pipe hands out at most its buffer per read; chunks must still be cut at 4 MiB.
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes plain = pattern(kChunk + 5, 4);
  // Opening a FIFO for writing blocks until the pass opens it for reading, and the pass's open
  // waits for this writer in the same way.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    for (std::size_t off = 0; off < plain.size(); off += 1000) {
      out.write(reinterpret_cast<const char*>(plain.data() + off),
                static_cast<std::streamsize>(std::min<std::size_t>(1000, plain.size() - off)));
      out.flush();
    }
  });
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  SharePool pool({.workers = 2});
  auto r = compute_and_persist_chunks(fifo, kChunk, key, seed, dir.path() / "chunks", plain.size(), pool);
  // The pass has drained the pipe to its end, so the writer has finished writing.
  writer.join();
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->chunk_cids.size(), 2u);
  EXPECT_EQ(fs::file_size(dir.path() / "chunks" / "0.bin"), kChunk + 16);
  EXPECT_EQ(fs::file_size(dir.path() / "chunks" / "1.bin"), 5u + 16);
}

TEST(ComputeAndPersistChunks, Errors) {
  TempDir dir;
  write_file(dir.path() / "src", pattern(100, 1));
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  SharePool pool({.workers = 1});

  // Opening the source fails before any read, so the expected size of 0 plays no part.
  auto missing = compute_and_persist_chunks(dir.path() / "nope", kChunk, key, seed, dir.path() / "c1", 0, pool);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "failed to open source file " + (dir.path() / "nope").string());

  // A regular file in the path makes creating blocker/c fail.
  write_file(dir.path() / "blocker", {});
  auto no_dir =
      compute_and_persist_chunks(dir.path() / "src", kChunk, key, seed, dir.path() / "blocker" / "c", 100, pool);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().what(), "failed to create chunks dir " + (dir.path() / "blocker" / "c").string());

  // Opening 0.bin for writing fails because it is a directory, and the error gets the chunk path
  // as context.
  fs::create_directories(dir.path() / "c2" / "0.bin");  // a directory where the chunk file goes
  auto no_write = compute_and_persist_chunks(dir.path() / "src", kChunk, key, seed, dir.path() / "c2", 100, pool);
  ASSERT_FALSE(no_write);
  EXPECT_EQ(no_write.error().what(), "failed to write chunk " + (dir.path() / "c2" / "0.bin").string());

  // The encryption error reaches the caller as it is, with no context added.
  auto bad_seed =
      compute_and_persist_chunks(dir.path() / "src", kChunk, key, "not base64!", dir.path() / "c3", 100, pool);
  ASSERT_FALSE(bad_seed);
  EXPECT_EQ(bad_seed.error().what(), "failed to decode content nonce seed");
}

TEST(ComputeAndPersistChunks, AStopEndsThePassUnderWayWithWholeChunksOnly) {
  // A pipe as the source keeps the pass in progress until the test lets it
  // go on: two chunks arrive, the stop is requested once both are written,
  // then the rest arrives.
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  constexpr std::size_t kTotal = 8;
  const Bytes plain = pattern(kTotal * kChunk, 6);
  const fs::path chunks = dir.path() / "chunks";
  std::stop_source stop;
  testing::StoppingPipe writer(fifo, plain, kChunk, 2, chunks, stop);
  ASSERT_TRUE(writer.made());
  const FileKey key = generate_file_key();
  const std::string seed = random_token(16);
  SharePool pool({.workers = 2});
  // The reader checks the token before each chunk, and a wait for a free buffer also ends on it.
  auto r = compute_and_persist_chunks(fifo, kChunk, key, seed, chunks, plain.size(), pool, stop.get_token());
  writer.join();
  ASSERT_FALSE(r) << "the pass ran to its end: the stop was not seen";
  EXPECT_EQ(r.error().what(), "share cancelled");
  // Every chunk file left is whole and correct; the pass did not read to the end.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(chunks)) {
    ++files;
    // A chunk file's stem is its chunk index.
    const std::size_t i = std::stoul(e.path().stem().string());
    const Bytes block = read_bytes(e.path());
    // The pass waits for its jobs before returning, so every file left is complete and full-sized.
    ASSERT_EQ(block.size(), kChunk + 16) << e.path();
    auto opened = decrypt_chunk(key, seed, i, block);
    ASSERT_TRUE(opened) << e.path();
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin() + static_cast<std::ptrdiff_t>(i * kChunk)));
  }
  // At least the two chunks written before the stop remain, and fewer than all eight, since the
  // pass ended early.
  EXPECT_GE(files, 2u);
  EXPECT_LT(files, kTotal);
}

}  // namespace
}  // namespace velquin
