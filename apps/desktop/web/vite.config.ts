import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const fonts = (pkg: string) => fileURLToPath(new URL(`./node_modules/@fontsource-variable/${pkg}/files`, import.meta.url));

// The output directory is given by the build (the CMake build tree); the page
// is served from inside the program, so every path is relative.
export default defineConfig({
  base: './',
  // Where the development server and Vitest keep what they prepare: a test gives each run its own
  // folder, so that servers started at once never rewrite each other's.
  cacheDir: process.env.LEDGROVE_WEB_CACHE ?? 'node_modules/.vite',
  esbuild: { jsx: 'automatic' },
  resolve: {
    alias: {
      '@font-inter': fonts('inter'),
      '@font-fraunces': fonts('fraunces'),
      '@font-jetbrains-mono': fonts('jetbrains-mono'),
    },
  },
  // `npm run dev` serves the page where a build configured with LEDGROVE_DEVELOPMENT_ORIGIN
  // loads it, and nowhere else: that build trusts only this address.
  server: {
    host: 'localhost',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: process.env.LEDGROVE_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
