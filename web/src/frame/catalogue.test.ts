import { describe, expect, it } from 'vitest'

import enText from '../i18n/locales/en.json?raw'
import jaText from '../i18n/locales/ja.json?raw'
import zhText from '../i18n/locales/zh-CN.json?raw'

type Tree = { [key: string]: Tree | string }
type Catalogue = { desktop: { frame: Record<string, string> & Tree } }
const [zh, en, ja] = [zhText, enText, jaText].map((t) => JSON.parse(t) as Catalogue)
const leaves = (tree: Tree, prefix = ''): string[] =>
  Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [`${prefix}${k}`] : leaves(v, `${prefix}${k}.`)))

const frameKeys = [
  'empty', 'shell', 'shells.none', 'shells.window', 'shells.laptop', 'shells.phone', 'bg', 'bgNone', 'bgWallpaper',
  'wp', 'bgCustom', 'look', 'padding', 'radius', 'shadow', 'remember', 'copied', 'saved',
]

describe('frame texts', () => {
  it.each([
    ['zh-CN', zh],
    ['en', en],
    ['ja', ja],
  ])('%s has exactly the 18 frame keys, none empty', (_lang, cat) => {
    const frame = cat.desktop.frame
    expect(leaves(frame).sort()).toEqual([...frameKeys].sort())
    for (const key of frameKeys) {
      const value = key.split('.').reduce<Tree | string>((t, k) => (t as Tree)[k], frame)
      expect(String(value).trim(), key).not.toBe('')
    }
  })

  it('the empty text names the Linux key of the frame shortcut', () => {
    expect(en.desktop.frame.empty).toBe('Press Alt+R and click a window; it will appear here')
    for (const cat of [zh, ja]) expect(cat.desktop.frame.empty).toContain('Alt+R')
  })

  it('the English texts the window quotes', () => {
    const f = en.desktop.frame
    expect([f.bgNone, f.bgWallpaper, f.wp, f.remember, f.copied, f.saved]).toEqual([
      'Transparent',
      'Current desktop wallpaper',
      'Wall',
      'Copying or saving remembers this style as the default for next time.',
      'Copied',
      'Saved',
    ])
  })
})
