// Test support: a fresh node home in a temporary directory with its runtime.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/app.hpp"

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

}  // namespace velquin::testing
