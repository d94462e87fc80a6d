#include "core/blockstore/blockstore.hpp"

#include <gtest/gtest.h>

#include "tests/support/blockstore_probe.hpp"
#include "tests/support/file_faults.hpp"
#include "tests/support/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <tuple>

namespace velquin {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A lookup's bytes as a plain vector, for comparing.
BlockstoreResult<std::optional<Bytes>> get(const VelquinBlockstore& store, const p2p::Cid& cid) {
  auto block = store.get_block(cid);
  if (!block) return std::unexpected(block.error());
  if (!*block) return std::optional<Bytes>{};
  return std::optional<Bytes>((*block)->to_vector());
}

// Received blocks as the Bitswap client hands them over (checked against their CIDs).
void put(VelquinBlockstore& store, const p2p::Cid& cid, Bytes data) {
  std::vector<std::pair<p2p::Cid, p2p::BlockBytes>> one;
  one.emplace_back(cid, p2p::BlockBytes(std::move(data)));
  store.put_many_verified(std::move(one));
}

void write(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// A registered share of three chunk files "a", "b", "c" in dir.
struct ShareFixture {
  TempDir dir;
  std::vector<std::string> cids;
  ShareFixture() {
    for (std::string_view s : {"chunk-a", "chunk-b", "chunk-c"}) {
      write(dir.path() / (std::to_string(cids.size()) + ".bin"), s);
      cids.push_back(p2p::Cid::raw_sha256(as_bytes(s)).to_string());
    }
  }
};

TEST(VelquinBlockstore, RegisteredChunksAreReadFromTheirFiles) {
  ShareFixture f;
  VelquinBlockstore store;
  ASSERT_TRUE(store.register_share("share-1", f.cids, f.dir.path()));
  for (std::size_t i = 0; i < f.cids.size(); ++i) {
    auto got = get(store, *p2p::Cid::parse(f.cids[i]));
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, bytes_of(std::string("chunk-") + char('a' + i)));
  }
  // A chunk is found by its CID's canonical text only: one registered under
  // another text form (upper-case base32) is not found.
  VelquinBlockstore other;
  std::string upper = f.cids[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(other.register_share("share-1", std::span(&upper, 1), f.dir.path()));
  auto miss = get(other, *p2p::Cid::parse(f.cids[0]));
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
}

TEST(VelquinBlockstore, RegistrationReplaceAndUnregister) {
  ShareFixture f;
  TempDir other;
  VelquinBlockstore store;
  ASSERT_TRUE(store.register_share("share-1", {}, f.dir.path()));  // empty list: nothing
  EXPECT_EQ(*store.unregister_share("share-1"), 0u);

  ASSERT_TRUE(store.register_share("share-1", f.cids, f.dir.path()));
  // Second registration of the same chunk CIDs: latest wins (new share and dir).
  write(other.path() / "0.bin", "chunk-a");
  ASSERT_TRUE(store.register_share("share-2", std::span(f.cids).first(1), other.path()));
  fs::remove(f.dir.path() / "0.bin");
  auto got = get(store, *p2p::Cid::parse(f.cids[0]));
  ASSERT_TRUE(got && *got);  // served from share-2's directory

  EXPECT_EQ(*store.unregister_share("never-registered"), 0u);
  EXPECT_EQ(*store.unregister_share("share-1"), 2u);  // chunk 0 now belongs to share-2
  EXPECT_EQ(*store.unregister_share("share-2"), 1u);
  auto gone = get(store, *p2p::Cid::parse(f.cids[1]));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(VelquinBlockstore, MissingFileIsNothingUnreadableFileIsAnError) {
  ShareFixture f;
  VelquinBlockstore store;
  ASSERT_TRUE(store.register_share("s", f.cids, f.dir.path()));
  fs::remove(f.dir.path() / "0.bin");
  auto missing = get(store, *p2p::Cid::parse(f.cids[0]));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  fs::remove(f.dir.path() / "1.bin");
  fs::create_directory(f.dir.path() / "1.bin");
  auto bad = get(store, *p2p::Cid::parse(f.cids[1]));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to read chunk file " + (f.dir.path() / "1.bin").string());
  // The cause stays under the context, for the store's own callers and for Bitswap's.
  EXPECT_EQ(bad.error().error.chain().size(), 2u) << bad.error().error.full();
  EXPECT_EQ(bad.error().error.code(), std::errc::is_a_directory) << bad.error().error.full();
  VelquinBitswapStore bitswap_store(std::make_shared<VelquinBlockstore>());
  ASSERT_TRUE(bitswap_store.blockstore()->register_share("s", f.cids, f.dir.path()));
  auto via_bitswap = bitswap_store.get(*p2p::Cid::parse(f.cids[1]));
  ASSERT_FALSE(via_bitswap);
  EXPECT_EQ(via_bitswap.error(), bad.error().error);
}

TEST(VelquinBlockstore, ReceivedBlocksAreKeptOnceAndRemovable) {
  VelquinBlockstore store;
  const auto good = bytes_of("block one");
  const auto cid = p2p::Cid::raw_sha256(good);
  put(store, cid, good);
  put(store, cid, bytes_of("later bytes"));

  auto got = get(store, cid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, good);  // first bytes kept

  EXPECT_TRUE(store.remove(cid));
  EXPECT_FALSE(store.remove(cid));
  auto after = get(store, cid);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(VelquinBlockstore, ReceivedBlocksStayWithinCapacity) {
  constexpr std::size_t kBlock = 64 * 1024;
  VelquinBlockstore store(8 * VelquinBlockstore::kShardCount * kBlock);  // 8 blocks per shard
  std::vector<p2p::Cid> cids;
  for (int i = 0; i < 400; ++i) {
    Bytes b(kBlock, static_cast<std::uint8_t>(i));
    b[0] = static_cast<std::uint8_t>(i >> 8);
    cids.push_back(p2p::Cid::raw_sha256(b));
    put(store, cids.back(), std::move(b));
    ASSERT_LE(testing::held_bytes(store, cids), 8 * VelquinBlockstore::kShardCount * kBlock);
  }
  EXPECT_TRUE(testing::holds_block(store, cids.back())) << "the newest block is never the one evicted";
  EXPECT_FALSE(testing::holds_block(store, cids.front()));
}

TEST(VelquinBlockstore, RegisteredChunkIsPreferredOverMemory) {
  ShareFixture f;
  VelquinBlockstore store;
  const auto cid = *p2p::Cid::parse(f.cids[0]);
  put(store, cid, bytes_of("chunk-a"));
  ASSERT_TRUE(store.register_share("s", f.cids, f.dir.path()));
  // File gone: memory still answers.
  fs::remove(f.dir.path() / "0.bin");
  auto got = get(store, cid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bytes_of("chunk-a"));
}

// The store as Bitswap sees it: lookups from chunk files and memory, a storage
// failure as an error with its text, received blocks kept once (first bytes).
TEST(VelquinBitswapStore, ServesTheStoreAndKeepsReceivedBlocks) {
  ShareFixture f;
  auto inner = std::make_shared<VelquinBlockstore>();
  ASSERT_TRUE(inner->register_share("s", f.cids, f.dir.path()));
  VelquinBitswapStore store(inner);
  p2p::BlockStore& bs = store;

  auto chunk = bs.get(*p2p::Cid::parse(f.cids[1]));
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, bytes_of("chunk-b"));

  const auto block = bytes_of("received block");
  const auto cid = p2p::Cid::raw_sha256(block);
  ASSERT_TRUE(bs.put_many({{cid, p2p::BlockBytes(block)}}));
  ASSERT_TRUE(bs.put_many({{cid, p2p::BlockBytes(bytes_of("other bytes"))}}));
  auto got = bs.get(cid);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, block) << "a block already held keeps its first bytes";
  const p2p::Cid held[] = {cid};
  EXPECT_EQ(testing::held_bytes(*inner, held), block.size());

  // A chunk file that cannot be read: the read error's text, memory not tried.
  fs::remove(f.dir.path() / "2.bin");
  fs::create_directory(f.dir.path() / "2.bin");
  auto bad = bs.get(*p2p::Cid::parse(f.cids[2]));
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::string(bad.error().what()), "failed to read chunk file " + (f.dir.path() / "2.bin").string());
}

TEST(VelquinBlockstore, ConcurrentRegistrationAndLookups) {
  ShareFixture f;
  VelquinBlockstore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          ASSERT_TRUE(store.register_share("s", f.cids, f.dir.path()));
          ASSERT_TRUE(store.unregister_share("s"));
        } else {
          auto got = get(store, *p2p::Cid::parse(f.cids[static_cast<std::size_t>(i) % 3]));
          ASSERT_TRUE(got);
          if (*got) {
            ASSERT_EQ((*got)->size(), 7u);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The store tells its owner of a registered chunk it cannot read, and
// whether that lasts: only a file that is gone (or a directory in its place)
// or cut short since it was opened is, so that its share is taken off the
// network; any other failure passes, and only that lookup is answered "not
// held". The failures no test machine makes at will (EIO, EMFILE, and EACCES,
// which root never gets) are made by FileFaults.
TEST(VelquinBlockstore, AChunkFileGoneOrUnreadableIsReportedWithWhetherItLasts) {
  using testing::FileFaults;
  const struct {
    const char* why;
    std::function<void(const fs::path& chunk)> damage;  // nothing: the file stays
    bool reported;
    bool lasting;
    const char* text_part;
  } kCases[] = {
      {"file in place", nullptr, false, false, ""},
      {"file removed (ENOENT)", [](const fs::path& p) { fs::remove(p); }, true, true, "1.bin is missing"},
      {"a file on its directory's path (ENOTDIR)", [](const fs::path& p) { FileFaults::fail_open(p, ENOTDIR); }, true,
       true, "1.bin is missing"},
      {"a directory in its place (EISDIR)",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       true, true, "failed to read chunk file"},
      {"cut short while read", [](const fs::path& p) { FileFaults::end_read_early(p); }, true, true,
       "1.bin ended after 0 of its 7 bytes"},
      {"access refused (EACCES)", [](const fs::path& p) { FileFaults::fail_open(p, EACCES); }, true, false,
       "Permission denied"},
      {"descriptors exhausted (EMFILE)", [](const fs::path& p) { FileFaults::fail_open(p, EMFILE); }, true, false,
       "Too many open files"},
      {"the system's file table full (ENFILE)", [](const fs::path& p) { FileFaults::fail_open(p, ENFILE); }, true,
       false, "Too many open files in system"},
      {"an I/O error while read (EIO)", [](const fs::path& p) { FileFaults::fail_read(p, EIO); }, true, false,
       "Input/output error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ShareFixture f;
    VelquinBlockstore store;
    std::vector<std::tuple<std::string, std::string, bool>> reports;
    store.on_unreadable_chunk([&](const std::string& share, const ChunkReadFailure& failure) {
      reports.emplace_back(share, failure.error.full(), failure.lasting);
    });
    ASSERT_TRUE(store.register_share("share-1", f.cids, f.dir.path()));
    if (c.damage) c.damage(f.dir.path() / "1.bin");
    const auto lost = store.get_block(*p2p::Cid::parse(f.cids[1]));
    FileFaults::clear();
    EXPECT_EQ(lost && *lost, !c.reported) << "a chunk it cannot read is not served";
    const auto intact = store.get_block(*p2p::Cid::parse(f.cids[0]));
    EXPECT_TRUE(intact && *intact) << "an intact chunk is served and never reported";
    EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported && reports.size() == 1) {
      EXPECT_EQ(std::get<0>(reports[0]), "share-1");
      EXPECT_NE(std::get<1>(reports[0]).find(c.text_part), std::string::npos) << std::get<1>(reports[0]);
      EXPECT_EQ(std::get<2>(reports[0]), c.lasting) << std::get<1>(reports[0]);
    }
  }
}

}  // namespace
}  // namespace velquin
