import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is served from the program's embedded table under a strict content
// security policy: no inline scripts or styles, and every module hashed.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
