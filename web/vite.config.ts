import { defineConfig } from 'vitest/config'
import { fileURLToPath } from 'node:url'
import vue from '@vitejs/plugin-vue'
import vueI18n from '@intlify/unplugin-vue-i18n/vite'

// The pages are served under a content-security policy without 'unsafe-eval' or
// 'unsafe-inline': templates are compiled by the Vue plugin, the UI texts are
// compiled to message trees at build time and vue-i18n runs its runtime-only build,
// and nothing is inlined into index.html.
export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    vueI18n({
      // Every JSON file below src/i18n (the catalogues and the test fixtures) is a
      // message resource; npm runs scripts from this folder, so the glob is relative.
      include: ['./src/i18n/**/*.json'],
      runtimeOnly: true,
      compositionOnly: true,
      fullInstall: true,
      strictMessage: true,
    }),
  ],
  define: {
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The icon must stay a file of its own in the asset table, never a data: URL.
    assetsInlineLimit: 0,
    // Each view's chunk brings the style sheet of its own components, fetched with it, so a window parses
    // the styles of its one view; the base styles imported by main.ts stay in the entry's sheet.
    cssCodeSplit: true,
    // No preload links for the views' chunks: the web view takes them as plain script preloads, which the
    // module loader does not reuse, so every chunk was fetched twice. A chunk's imports come from memory.
    modulePreload: false,
    sourcemap: false,
    // The settings window has a page of its own (see src/settings/entry.ts); every other window loads index.html.
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        settings: fileURLToPath(new URL('./settings.html', import.meta.url)),
      },
    },
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // Process style sheets, so a test can read one as text.
    css: true,
  },
})
