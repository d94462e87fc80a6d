// A download password checked in three steps, so that the key derivation
// (Argon2id, 64 MiB, 3 passes: a tenth of a second to seconds) runs without
// the runtime lock:
//
//   auto check = rt.begin_password_submission(id);              // lock held
//   auto unwrapped = unwrap_download_password(*check, password); // no lock
//   auto result = rt.finish_password_submission(*unwrapped);     // lock held
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/crypto/crypto.hpp"
#include "core/download/download_records.hpp"

namespace velquin {

// What the first step read: the task and the key-wrapping fields of its manifest.
struct PasswordCheck {
  std::int64_t task_id = 0;
  std::string cid;
  std::string kdf_salt;
  std::string wrapped_file_key;
  std::string encrypted_file_name;
};

// The outcome of the derivation: the file key when the password opens it, and
// the file name it decrypts (nullopt when the name does not decrypt).
struct PasswordUnwrap {
  PasswordCheck check;
  std::optional<FileKey> file_key;
  std::optional<std::string> file_name;
};

// Derives the key-wrapping key from `password` and unwraps the file key.
// A wrong password is a result (no key), not an error.
// Thread: any; needs no runtime lock. Heavy: never on the event loop.
PasswordUnwrap unwrap_download_password(PasswordCheck check, const std::string& password);

}  // namespace velquin
