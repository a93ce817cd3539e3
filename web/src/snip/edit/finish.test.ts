import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeCanvas, opsNamed, type FakeCanvases } from '../../annot/fakeCanvas'
import { CoreFailure, installFakeCore, settle, type FakeCore } from '../../ipc/fakeCore'
import { exportSelection, OUTPUT_FAILED_MS, shadowRgba, useShotFinish, type ShotState } from './finish'

let canvases: FakeCanvases
let core: FakeCore

beforeEach(() => {
  canvases = installFakeCanvas()
  core = installFakeCore()
})

function image(w: number, h: number): HTMLCanvasElement {
  const c = document.createElement('canvas')
  c.width = w
  c.height = h
  return c
}

function state(over: Partial<ShotState> = {}): ShotState {
  return {
    display: 1,
    seq: 7,
    selection: { x: 10, y: 20, w: 100, h: 50 },
    editing: true,
    scale: 2,
    start: 'select',
    screenImage: image(3000, 2000),
    subjectImage: null,
    useSubject: false,
    cursor: null,
    opts: { cursor: false, radius: 0, shadow: 0, shadowColor: '#000000', windowShadow: false },
    shapes: [],
    mosaic: null,
    ...over,
  }
}

const text = (bytes: Uint8Array | null) => (bytes ? new TextDecoder().decode(bytes) : null)
const withOpts = (o: Partial<ShotState['opts']>) => ({ ...state().opts, ...o })

describe('exportSelection', () => {
  it.each([
    ['plain: the display pixels at scale 2', {}, 'png 200x100'],
    ['shadow 10 adds ceil(10 × 1.6 × 2) = 32 on each side', { opts: withOpts({ shadow: 10 }) }, 'png 264x164'],
    ['subject sets the resolution', { useSubject: true, subjectImage: image(300, 150) }, 'png 300x150'],
    ['a sub-pixel selection still makes one pixel', { selection: { x: 0, y: 0, w: 0.1, h: 0.1 } }, 'png 1x1'],
  ])('%s', async (_n, over, want) => {
    expect(text(await exportSelection(state(over)))).toBe(want)
  })

  it('copies the display image part under the selection onto it', async () => {
    const st = state()
    await exportSelection(st)
    const first = canvases.contexts[0]
    expect(opsNamed(first, 'setTransform')).toEqual([['setTransform', 2, 0, 0, 2, -20, -40]])
    expect(opsNamed(first, 'drawImage')).toEqual([['drawImage', st.screenImage, 20, 40, 200, 100, 10, 20, 100, 50]])
  })

  it('radius 8 at scale 2 cuts corners of 16 pixels', async () => {
    await exportSelection(state({ opts: withOpts({ radius: 8 }) }))
    const cut = canvases.contexts[1]
    const arcs = opsNamed(cut, 'arcTo')
    expect(arcs).toHaveLength(4)
    expect(arcs.every((op) => op[5] === 16)).toBe(true)
    expect(opsNamed(cut, 'clip')).toHaveLength(1)
  })

  it('the shadow uses the colour at half strength, blur s × k and a downward offset', async () => {
    await exportSelection(state({ opts: withOpts({ shadow: 10, shadowColor: '#336699' }) }))
    const out = canvases.contexts.at(-1)!
    expect(out.state).toMatchObject({
      shadowColor: 'rgba(51,102,153,0.5)',
      shadowBlur: 20,
      shadowOffsetX: 0,
      shadowOffsetY: 6,
    })
    expect(opsNamed(out, 'drawImage')[0].slice(2)).toEqual([32, 32])
  })

  it.each([
    ['#abcdef', 'rgba(171,205,239,0.5)'],
    ['red', 'rgba(0,0,0,0.5)'],
    ['#12345', 'rgba(0,0,0,0.5)'],
  ])('shadow colour %s', (c, want) => {
    expect(shadowRgba(c, 0.5)).toBe(want)
  })

  const windowShot = (over: Partial<ShotState> = {}) =>
    state({
      start: 'window',
      useSubject: true,
      subjectImage: image(200, 100),
      opts: withOpts({ radius: 8, shadow: 10, windowShadow: true }),
      ...over,
    })

  it.each([
    ['window with its own (translucent-edged) shadow: no corners, no added shadow', 100, windowShot(), 'png 200x100', 0],
    ['server-decorated window (opaque edges) gets the page shadow', 255, windowShot(), 'png 264x164', 0],
    [
      'windowShadow off: shadow added, still no corners',
      100,
      windowShot({ opts: withOpts({ radius: 8, shadow: 10 }) }),
      'png 264x164',
      0,
    ],
    ['moved off the subject: corners and shadow', 100, windowShot({ useSubject: false }), 'png 264x164', 4],
  ])('%s', async (_n, alpha, st, size, arcs) => {
    canvases.pixel = [0, 0, 0, alpha]
    expect(text(await exportSelection(st))).toBe(size)
    expect(canvases.contexts.flatMap((c) => opsNamed(c, 'arcTo'))).toHaveLength(arcs)
  })

  it.each([
    ['option on, pointer inside', true, [50, 30], false, 1],
    ['option off', false, [50, 30], false, 0],
    ['pointer on the right edge is outside', true, [110, 30], false, 0],
    ['pointer unknown', true, null, false, 0],
    ['raw export (pin, OCR, translate)', true, [50, 30], true, 0],
  ] as const)('pointer: %s', async (_n, on, cursor, raw, strokes) => {
    await exportSelection(state({ opts: withOpts({ cursor: on }), cursor: cursor as [number, number] | null }), raw)
    const first = canvases.contexts[0]
    expect(opsNamed(first, 'stroke')).toHaveLength(strokes)
    if (strokes) expect(opsNamed(first, 'moveTo')[0]).toEqual(['moveTo', 50, 30])
  })

  it('gives nothing without a decoded display image or without a selection', async () => {
    expect(await exportSelection(state({ screenImage: null }))).toBe(null)
    expect(await exportSelection(state({ selection: null }))).toBe(null)
  })
})

function finisher(st: () => ShotState | null = () => state()) {
  const flash = vi.fn()
  const commitText = vi.fn()
  return { f: useShotFinish({ state: st, commitText, flash }), flash, commitText }
}

describe('outputShot', () => {
  it('sends the PNG with the action, the box in key order and a stamp, after committing the text', async () => {
    const { f, commitText } = finisher()
    await f.outputShot('copy')
    expect(commitText).toHaveBeenCalled()
    expect(core.raw).toHaveLength(1)
    const sent = core.raw[0]
    expect(sent.url).toBe('kr-ipc://localhost/shot_output')
    expect(sent.headers['x-action']).toBe('copy')
    expect(sent.headers['x-box']).toBe('{"i":1,"seq":7,"x":10,"y":20,"w":100,"h":50}')
    expect(sent.headers['x-stamp']).toMatch(/^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/)
    expect(new TextDecoder().decode(sent.body)).toBe('png 200x100')
  })

  it('"copyKeep" flashes "copied"; the others do not', async () => {
    const { f, flash } = finisher()
    await f.outputShot('copyKeep')
    await f.outputShot('save')
    expect(flash.mock.calls).toEqual([['desktop.shot.copied']])
  })

  it.each([
    ['save', 'desktop.shot.saveFailed'],
    ['saveAs', 'desktop.shot.saveFailed'],
    ['copy', 'desktop.shot.copyFailed'],
    ['copyKeep', 'desktop.shot.copyFailed'],
    ['done', 'desktop.shot.outputFailed'],
  ] as const)('a refused "%s" shows %s with the core\'s reason, long enough to read', async (action, key) => {
    core.answer('shot_output', new CoreFailure('could not create /p/shots: Read-only file system'))
    const { f, flash } = finisher()
    await f.outputShot(action)
    expect(flash.mock.calls).toEqual([
      [key, { reason: 'could not create /p/shots: Read-only file system' }, OUTPUT_FAILED_MS],
    ])
    expect(f.exporting.value).toBe(false)
  })

  it('a rejection without a text flashes the plain failure and lets the next output through', async () => {
    core.answer('shot_output', new CoreFailure({ code: 'x' }))
    const { f, flash } = finisher()
    await f.outputShot('save')
    expect(flash).toHaveBeenCalledWith('desktop.shot.failed')
    expect(f.exporting.value).toBe(false)
  })

  it('an output asked for while the overlay loads its images again waits for them', async () => {
    let back: () => void = () => undefined
    const restoring = new Promise<void>((resolve) => (back = resolve))
    let current: ShotState | null = state({ screenImage: null })
    const flash = vi.fn()
    const f = useShotFinish({ state: () => current, commitText: () => undefined, flash, restored: () => restoring })
    const done = f.outputShot('copy')
    await settle()
    expect(f.exporting.value).toBe(true)
    await f.outputShot('save') // ignored while busy
    current = state()
    back()
    await done
    expect(core.raw.map((r) => r.headers['x-action'])).toEqual(['copy'])
  })

  it('an export the web view cannot encode clears `exporting`, so later outputs still work', async () => {
    canvases.failEncode = true
    const { f, flash } = finisher()
    await f.outputShot('copy')
    expect(f.exporting.value).toBe(false)
    expect(core.raw).toEqual([])
    expect(flash).toHaveBeenCalledWith('desktop.shot.failed')
    canvases.failEncode = false
    await f.outputShot('copy')
    expect(core.raw).toHaveLength(1)
  })

  it('outputs are serialised: keys pressed while one runs are ignored', async () => {
    const release = core.hold('shot_output')
    const { f } = finisher()
    const first = f.outputShot('copy')
    await settle()
    await settle()
    expect(f.exporting.value).toBe(true)
    await f.outputShot('save')
    await f.handOn('pin')
    release()
    await first
    expect(core.raw.map((r) => r.headers['x-action'])).toEqual(['copy'])
    expect(f.exporting.value).toBe(false)
  })

  it.each([
    ['no payload', () => null],
    ['no selection', () => state({ selection: null })],
    ['not editing', () => state({ editing: false })],
    ['image not decoded', () => state({ screenImage: null })],
  ])('does nothing with %s', async (_n, st) => {
    const { f, flash } = finisher(st)
    await f.outputShot('copy')
    expect(core.raw).toEqual([])
    expect(flash).not.toHaveBeenCalled()
  })
})

describe('handOn', () => {
  it.each([
    ['pin', 'shot_pin'],
    ['ocr', 'shot_ocr'],
    ['translate', 'shot_translate'],
  ] as const)('%s sends the raw selection with only the box', async (kind, command) => {
    const { f } = finisher(() => state({ opts: withOpts({ cursor: true, radius: 8, shadow: 10 }), cursor: [50, 30] }))
    await f.handOn(kind)
    expect(core.raw).toHaveLength(1)
    expect(core.raw[0].url).toBe(`kr-ipc://localhost/${command}`)
    expect(Object.keys(core.raw[0].headers)).toEqual(['x-box'])
    expect(new TextDecoder().decode(core.raw[0].body)).toBe('png 200x100')
    expect(canvases.contexts.flatMap((c) => opsNamed(c, 'stroke'))).toEqual([])
  })

  it.each([
    ['pin', ['desktop.shot.failed']],
    ['ocr', []],
    ['translate', []],
  ] as const)('a rejected %s flashes %j', async (kind, flashes) => {
    core.answer(`shot_${kind}`, new CoreFailure('not available'))
    const { f, flash } = finisher()
    await f.handOn(kind)
    expect(flash.mock.calls.map((c) => c[0])).toEqual(flashes)
    expect(f.exporting.value).toBe(false)
  })

  it.each([
    ['noPermission', 'desktop.long.err.noPermission'],
    ['small', 'desktop.long.err.small'],
    ['busy', 'desktop.long.err.failed'],
    [{ code: 'x', detail: 'y' }, 'desktop.long.err.failed'],
  ])('scrolling capture refused with %j flashes %s', async (error, key) => {
    core.answer('snip_long', new CoreFailure(error))
    const { f, flash } = finisher()
    await f.handOn('long')
    expect(core.commands().map((c) => [c.cmd, c.args])).toEqual([
      ['snip_long', { i: 1, seq: 7, x: 10, y: 20, w: 100, h: 50 }],
    ])
    expect(flash).toHaveBeenCalledWith(key)
    expect(f.exporting.value).toBe(false)
  })
})

describe('scrolling capture refusal texts', () => {
  it('exist in every language, English as written', async () => {
    const langs = await Promise.all(
      ['en', 'zh-CN', 'ja'].map(async (l) => JSON.parse((await import(`../../i18n/locales/${l}.json?raw`)).default)),
    )
    for (const tree of langs) {
      expect(Object.keys(tree.desktop.long.err).sort()).toEqual(['failed', 'noPermission', 'small'])
    }
    expect(langs[0].desktop.long.err).toEqual({
      noPermission: 'Scrolling capture needs Accessibility permission (to scroll); turn it on under Preferences → General',
      small: 'The area is too small; select a scrollable area and try again',
      failed: "Couldn't start the scrolling capture",
    })
  })
})
