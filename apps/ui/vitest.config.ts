import { defineConfig } from "vitest/config";

// Unit and component tests: helpers as tables, components and the root
// component in jsdom with a scripted bridge.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    restoreMocks: true,
  },
});
