import { defineConfig } from "vite";

// The build is embedded into the desktop program: five files (the page, one
// script, one stylesheet and the two logos), no inlined assets, no source maps.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
});
