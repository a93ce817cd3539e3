// What one window parses from the page bundle, per view and UI language: the entry's script and style
// sheet, the view's chunk with the chunks it imports and their style sheets, and the language chunks the
// language loads. Reads the manifest of a build made with `npx vite build --manifest`.
// Usage: node bench/page_bytes.mjs [web/dist]

import { readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'

const dist = process.argv[2] ?? 'web/dist'
const manifest = JSON.parse(readFileSync(join(dist, '.vite', 'manifest.json'), 'utf8'))
const size = (file) => statSync(join(dist, file)).size

// The chunks a chunk pulls in before it runs, itself included.
function closure(key, seen = new Set()) {
  if (seen.has(key)) return seen
  seen.add(key)
  for (const dep of manifest[key].imports ?? []) closure(dep, seen)
  return seen
}

const entry = Object.keys(manifest).find((key) => manifest[key].isEntry)

function bytes(keys) {
  let js = 0
  let css = 0
  const sheets = new Set()
  for (const key of keys) {
    js += size(manifest[key].file)
    for (const sheet of manifest[key].css ?? []) sheets.add(sheet)
  }
  // A build without split styles lists its one sheet under a key of its own, and the entry lists none.
  if (!manifest[entry].css) for (const e of Object.values(manifest)) if (e.file.endsWith('.css')) sheets.add(e.file)
  for (const sheet of sheets) css += size(sheet)
  return { js, css }
}

const locale = (lang) => Object.keys(manifest).find((key) => key.endsWith(`/locales/${lang}.json`))
const languages = { 'zh-CN': ['zh-CN'], en: ['en'], ja: ['ja', 'en'] }
const views = manifest[entry].dynamicImports.filter((key) => key.endsWith('.vue'))

const kb = (n) => (n / 1024).toFixed(1).padStart(7)
console.log(`${'view'.padEnd(14)}${'css KB'.padStart(8)}${'js KB'.padStart(8)}  total KB zh-CN / en / ja`)
for (const view of views) {
  const shared = new Set([...closure(entry), ...closure(view)])
  const base = bytes(shared)
  const totals = Object.values(languages).map((langs) => {
    const keys = new Set(shared)
    for (const lang of langs) if (locale(lang)) for (const key of closure(locale(lang))) keys.add(key)
    const b = bytes(keys)
    return kb(b.js + b.css)
  })
  const name = view.replace(/^.*\//, '').replace(/\.vue$/, '')
  console.log(`${name.padEnd(14)} ${kb(base.css)} ${kb(base.js)} ${totals.join(' ')}`)
}
