// Front-end build: output under /assets/ with hashed names, embedded into the executable by the native build.
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [react()],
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
