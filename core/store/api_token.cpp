/*
 * Creates, reads back and compares the control interface's token, kept in one file under the
 * config directory. create_api_token writes 32 random bytes as lower-case hex followed by a
 * newline. read_api_token strips trailing line ends and accepts only that exact form.
 * api_token_matches compares two tokens of equal length in constant time.
 */
#include "core/store/api_token.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/utils.hpp"

namespace velquin {

namespace {
constexpr std::size_t kTokenBytes = 32;

// Exactly 64 lower-case hex digits (2 × 32 bytes), which is the form create_api_token writes.
bool well_formed(std::string_view token) { return is_lower_hex(token, 2 * kTokenBytes); }
}  // namespace

std::filesystem::path api_token_path(const HomeLayout& layout) { return layout.config_dir / "api_token"; }

Result<std::string> create_api_token(const HomeLayout& layout) {
  const std::string token = hex_encode(random_bytes(kTokenBytes));
  const auto path = api_token_path(layout);
  if (auto w = write_file_atomic(path, as_bytes(token + "\n"), 0600); !w)
    return std::unexpected(std::move(w.error()).context(fmt::format("failed to write API token {}", path.string())));
  return token;
}

Result<std::string> read_api_token(const HomeLayout& layout) {
  const auto path = api_token_path(layout);
  auto text = read_file(path);
  if (!text)
    return std::unexpected(std::move(text.error()).context(fmt::format("failed to read API token {}", path.string())));
  std::string token = std::move(*text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!well_formed(token))
    return std::unexpected(ContextError(fmt::format("API token {} is malformed", path.string())));
  return token;
}

bool api_token_matches(std::string_view expected, std::string_view presented) {
  // CRYPTO_memcmp needs two buffers of the same length, so a length mismatch returns false at
  // once; only the byte comparison runs in constant time.
  if (expected.size() != presented.size()) return false;
  return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace velquin
