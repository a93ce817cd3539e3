import { describe, expect, it } from 'vitest'

import enText from '../i18n/locales/en.json?raw'
import jaText from '../i18n/locales/ja.json?raw'
import zhText from '../i18n/locales/zh-CN.json?raw'

type Catalogue = { desktop: { pins: Record<string, string> } }
const [zh, en, ja] = [zhText, enText, jaText].map((t) => JSON.parse(t) as Catalogue)

const pinsKeys = [
  'title', 'count', 'throughOff', 'closeAll', 'clear', 'clearConfirm', 'empty', 'emptyHow', 'reopen', 'text',
  'through', 'open', 'delete', 'tip',
]

describe('pins texts', () => {
  it.each([
    ['zh-CN', zh],
    ['en', en],
    ['ja', ja],
  ])('%s has exactly the 14 pins keys, none empty', (_lang, cat) => {
    expect(Object.keys(cat.desktop.pins).sort()).toEqual([...pinsKeys].sort())
    for (const key of pinsKeys) expect(cat.desktop.pins[key].trim(), key).not.toBe('')
  })

  it('the English texts the window quotes, with "this computer" for the Mac', () => {
    const p = en.desktop.pins
    expect([p.title, p.count, p.throughOff, p.clearConfirm, p.empty, p.emptyHow, p.reopen, p.through, p.open]).toEqual([
      'Pin Library',
      '{n} items · {open} pinned now',
      'Turn Off Click Through ({n})',
      'Clear the library? Pins on screen are kept.',
      'Nothing pinned yet',
      'Copy an image or some text and press {key}, or press T while taking a screenshot',
      'Click to pin again',
      'Click-through',
      'Pinned',
    ])
    expect(p.tip).toBe('{paste} pins from the clipboard · {toggle} shows / hides all · Kept on this computer only, up to 200')
  })

  it.each([
    ['zh-CN', zh, '本机'],
    ['ja', ja, 'このコンピュータ'],
  ])('the %s tip keeps the two keys and says this computer, not a Mac', (_lang, cat, computer) => {
    const tip = cat.desktop.pins.tip
    expect(tip).toContain('{paste}')
    expect(tip).toContain('{toggle}')
    expect(tip).toContain(computer)
    expect(tip).toContain('200')
    expect(tip).not.toMatch(/Mac/i)
  })
})
