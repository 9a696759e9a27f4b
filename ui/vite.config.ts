// Front-end build: output under /assets/ with hashed names, embedded into the executable by the native build.
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The typefaces (the first screen uses each of them) are asked for beside the start bundle: found only once the first
// view was laid out, they were fetched after it, and the view was drawn a second time with them.
function preloadFirstScreenFonts(): Plugin {
  return {
    name: 'preload-first-screen-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: (_html, { bundle }) =>
        Object.keys(bundle ?? {})
          .filter((file) => file.endsWith('.woff2'))
          .sort()
          .map((file) => ({
            tag: 'link',
            attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href: `/${file}` },
            injectTo: 'head' as const,
          })),
    },
  };
}

export default defineConfig({
  plugins: [react(), preloadFirstScreenFonts()],
  resolve: {
    alias: { '@framework': new URL('../framework/js/index.ts', import.meta.url).pathname },
  },
  server: { host: '127.0.0.1', port: 5183, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'safari16',
    modulePreload: { polyfill: false },
  },
  // The page-side framework interface is tested with the front end.
  test: {
    environment: 'node',
    globals: true,
    dir: '..',
    include: ['framework/js/**/*.test.ts', 'ui/tests/**/*.test.ts', 'ui/tests/**/*.test.tsx'],
    exclude: ['**/node_modules/**'],
    setupFiles: ['tests/setup.ts'],
  },
});
