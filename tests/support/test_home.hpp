// Test support: a fresh node home in a temporary directory with its runtime.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.hpp"
#include "tests/support/blocking_runtime.hpp"

namespace velquin::testing {

struct TempHome {
  std::filesystem::path root;
  std::unique_ptr<AppRuntime> app;

  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-home-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    start();
  }
  ~TempHome() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // (Re)builds the runtime on the same home, as a restart of the node does.
  void start() {
    app.reset();
    auto config = AppConfig::load_or_create(root / "home");
    ASSERT_TRUE(config) << config.error().full();
    auto rt = AppRuntime::bootstrap(std::move(*config));
    ASSERT_TRUE(rt) << rt.error().full();
    app = std::make_unique<AppRuntime>(std::move(*rt));
  }
  AppRuntime& rt() { return *app; }
  const HomeLayout& layout() const { return app->layout; }
};

// The status of a share's row, or "<none>" when it has no row.
inline std::string status_of(AppRuntime& rt, const std::string& share_id) {
  auto st = rt.database.connection.prepare("SELECT status FROM shares WHERE share_id = ?1");
  EXPECT_TRUE(st && st->bind_all(share_id));
  auto row = st->step();
  if (!row || !*row) return "<none>";
  return *st->get_text(0);
}

}  // namespace velquin::testing
