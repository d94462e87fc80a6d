import { defineConfig } from "vitest/config";

// Browser tests: the built page in Chromium (driven by playwright-core) with a
// bridge double, one file at a time.
export default defineConfig({
  test: {
    include: ["e2e/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
