import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: resolve(root, "../dist"),
    emptyOutDir: true,
    // The pages run under a content-security policy that allows no inline script.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The twelve text catalogues live in the shared chunk on purpose.
    chunkSizeWarningLimit: 2000,
    rolldownOptions: {
      input: {
        main: resolve(root, "index.html"),
        overlay: resolve(root, "overlay.html"),
        tray: resolve(root, "tray.html"),
      },
      output: {
        // One shared chunk for what every page uses; the shell and preview runtimes (with the
        // families' preview parts) stay separate because each window loads only one of them.
        codeSplitting: {
          groups: [{ name: "shared", test: /node_modules|[\\/]src[\\/](i18n|stores|lib|alerts|ipc[\\/](?!shell|[^\\/]+[\\/]preview)|preview[\\/](DevPanel|PreviewStage))/ }],
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
    // A bound, not a wait: the tests wait on conditions, and a shared 2-core machine under a
    // parallel build can take several times the usual second over a rendering test.
    testTimeout: 30_000,
  },
});
