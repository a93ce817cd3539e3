// Bundles the annotation drawing module on its own as one classic script (global
// `annotDraw`), for the end-to-end test that runs it on a real WebKit canvas.
// Usage (from web/): node scripts/bundle-annot-draw.mjs <output folder>
import { build } from 'vite'

const outDir = process.argv[2]
if (!outDir) {
  console.error('usage: bundle-annot-draw.mjs <output folder>')
  process.exit(2)
}
await build({
  configFile: false,
  logLevel: 'warn',
  build: {
    lib: { entry: 'src/annot/draw.ts', formats: ['iife'], name: 'annotDraw', fileName: () => 'annot_draw.js' },
    outDir,
    emptyOutDir: false,
    minify: false,
    copyPublicDir: false,
  },
})
