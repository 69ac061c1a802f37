/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig(({ isSsrBuild }) => ({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell embeds a small file table: the pictures stay files of their
    // own, the first script holds what the first paint needs, and the
    // settings dialog and update banner come as chunks loaded on demand.
    assetsInlineLimit: 0,
    // One stylesheet for the whole page, which scripts/prerender.mjs moves
    // into the document: no request blocks the first paint.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // The server build (scripts/prerender.mjs) is run once at build time and deleted.
        entryFileNames: isSsrBuild ? '[name].js' : 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // The components' looks and states come from their stylesheets.
    css: true,
    restoreMocks: true,
    unstubGlobals: true,
  },
}));
