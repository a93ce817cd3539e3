// Bundles the annotation drawing module, the shot export and the magnifier on their own as classic scripts
// (globals `annotDraw`, `shotFinish` and `shotMagnifier`), for the end-to-end test that runs them on a real
// WebKit canvas.
// Usage (from web/): node scripts/bundle-annot-draw.mjs <output folder>
import { build } from 'vite'

const outDir = process.argv[2]
if (!outDir) {
  console.error('usage: bundle-annot-draw.mjs <output folder>')
  process.exit(2)
}
const bundles = [
  ['src/annot/draw.ts', 'annotDraw', 'annot_draw.js'],
  ['src/snip/edit/finish.ts', 'shotFinish', 'shot_finish.js'],
  ['src/snip/edit/magnifier.ts', 'shotMagnifier', 'shot_magnifier.js'],
]
for (const [entry, name, file] of bundles) {
  await build({
    configFile: false,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      lib: { entry, formats: ['iife'], name, fileName: () => file },
      outDir,
      emptyOutDir: false,
      minify: false,
      copyPublicDir: false,
    },
  })
}
