import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { installFakeCanvas, lastSet, opsNamed, type FakeCanvases } from '../annot/fakeCanvas'
import type { FrameStyle } from '../settings/types'
import {
  defaultFrameStyle,
  fitRadii,
  frameGradients,
  framedSize,
  paintFrameBackground,
  phoneIsland,
  renderFramedShot,
  shellGeometry,
  type FrameImage,
} from './render'

const style = (over: Partial<FrameStyle> = {}): FrameStyle => ({ ...defaultFrameStyle(), ...over })
const image = (width: number, height: number) => ({ width, height }) as unknown as FrameImage

// A context that records calls, with gradients that record their stops.
function recordingContext() {
  const ops: unknown[][] = []
  const ctx = {
    fillStyle: '' as unknown,
    createLinearGradient: (...a: number[]) => {
      const g = { args: a, stops: [] as [number, string][], addColorStop: (o: number, c: string) => g.stops.push([o, c]) }
      ops.push(['createLinearGradient', ...a])
      return g
    },
    fillRect: (...a: number[]) => ops.push(['fillRect', ctx.fillStyle, ...a]),
    drawImage: (...a: unknown[]) => ops.push(['drawImage', ...a.slice(1)]),
  }
  return { ctx: ctx as unknown as CanvasRenderingContext2D, ops }
}

describe('shell geometry', () => {
  it.each([
    ['laptop around 1000 × 600: bezel 18, lid and base', 'laptop', 1000, 600, { w: 1036, h: 660.8, sx: 18, sy: 18, sr: 3, r: 18, base: 14 }],
    ['laptop bezel never under 10', 'laptop', 200, 100, { w: 220, h: 100 + 10 + 16 + 14, sx: 10, sy: 10, sr: 3, r: 12, base: 14 }],
    ['phone around 390 × 844: bezel radius 47, shell 59', 'phone', 390, 844, { w: 414, h: 868, sx: 12, sy: 12, sr: 47, r: 59, base: 0 }],
    ['phone radius capped at 48', 'phone', 1000, 2000, { w: 1024, h: 2024, sx: 12, sy: 12, sr: 48, r: 60, base: 0 }],
    ['window title bar of 30, radius at least 8', 'window', 300, 200, { w: 300, h: 230, sx: 0, sy: 30, sr: 0, r: 8, base: 0 }],
    ['none keeps the content and its radius', 'none', 300, 200, { w: 300, h: 200, sx: 0, sy: 0, sr: 4, r: 4, base: 0 }],
    ['an unknown shell draws as none', 'tablet', 300, 200, { w: 300, h: 200, sx: 0, sy: 0, sr: 4, r: 4, base: 0 }],
  ])('%s', (_name, shell, cw, ch, want) => {
    const g = shellGeometry(style({ shell, radius: 4 }), cw, ch)
    for (const [k, v] of Object.entries(want)) expect(g[k as keyof typeof g], k).toBeCloseTo(v, 9)
  })

  it.each([
    ['390 wide: 117 × 30 (31.59 capped)', 390, { w: 117, h: 30 }],
    ['narrow 100: at least 64 × 18', 100, { w: 64, h: 18 }],
    ['wide 1000: at most 126 wide', 1000, { w: 126, h: 30 }],
  ])('phone island %s', (_name, cw, want) => {
    const got = phoneIsland(cw)
    expect(got.w).toBeCloseTo(want.w, 9)
    expect(got.h).toBeCloseTo(want.h, 9)
  })

  it.each([
    ['radii that fit stay', 100, 50, 10, [10, 10, 10, 10]],
    ['too large radii shrink together', 100, 20, [20, 20, 20, 20], [10, 10, 10, 10]],
    ['negative radius is 0', 10, 10, -3, [0, 0, 0, 0]],
    ['base corners (2, 2, 12, 12) fit 14 high', 1181.04, 14, [2, 2, 12, 12], [2, 2, 12, 12]],
  ] as const)('%s', (_name, w, h, radii, want) => {
    expect(fitRadii(w, h, radii as never)).toEqual(want)
  })
})

describe('result size', () => {
  it.each([
    ['default style, 2000 × 1200 at scale 2 (margin 48)', 2000, 1200, 2, {}, 2, [2192, 1392]],
    ['shadow 60 with padding 0 makes margin 78', 2000, 1200, 2, { shadow: 60, padding: 0 }, 2, [2312, 1512]],
    ['no shadow, no padding, no shell: the source size', 2000, 1200, 2, { shadow: 0, padding: 0, bg: 'none' }, 2, [2000, 1200]],
    ['preview at 1.5 of a scale-2 capture', 2000, 1200, 2, {}, 1.5, [1644, 1044]],
    ['never under one pixel', 1, 1, 100, { shadow: 0, padding: 0 }, 1, [1, 1]],
  ])('%s', (_name, pw, ph, scale, over, out, want) => {
    expect(framedSize(pw, ph, scale, style(over), out)).toEqual({ width: want[0], height: want[1] })
  })
})

describe('background', () => {
  it.each(Object.entries(frameGradients))('%s is a diagonal gradient of its pair over the whole area', (key, pair) => {
    const { ctx, ops } = recordingContext()
    paintFrameBackground(ctx, 300, 200, key, null)
    expect(ops[0]).toEqual(['createLinearGradient', 0, 0, 300, 200])
    expect((ctx.fillStyle as unknown as { stops: unknown }).stops).toEqual([[0, pair[0]], [1, pair[1]]])
    expect(ops[1]).toEqual(['fillRect', ctx.fillStyle, 0, 0, 300, 200])
  })

  it.each(['#ABCDEF', '#abcdef', '#AbCdEf'])('colour %s fills the area', (bg) => {
    const { ctx, ops } = recordingContext()
    paintFrameBackground(ctx, 30, 20, bg, null)
    expect(ops).toEqual([['fillRect', bg, 0, 0, 30, 20]])
  })

  it.each([
    ['none', 'none'],
    ['wallpaper without a picture', 'wallpaper'],
    ['an unknown key', 'g7'],
    ['an upper-case key', 'G1'],
    ['a short colour', '#abc'],
    ['a colour with a bad digit', '#abcdeg'],
    ['an inherited name', 'toString'],
  ])('%s paints nothing', (_name, bg) => {
    const { ctx, ops } = recordingContext()
    paintFrameBackground(ctx, 30, 20, bg, null)
    expect(ops).toEqual([])
  })

  it.each([
    ['wide picture covers a square', 100, 50, 300, 300, [-150, 0, 600, 300]],
    ['tall picture covers a wide area', 50, 100, 300, 100, [0, -250, 300, 600]],
    ['same shape fills exactly', 150, 100, 300, 200, [0, 0, 300, 200]],
  ])('wallpaper: %s', (_name, iw, ih, w, h, want) => {
    const { ctx, ops } = recordingContext()
    paintFrameBackground(ctx, w, h, 'wallpaper', image(iw, ih))
    expect(ops).toEqual([['drawImage', ...want]])
  })
})

describe('drawing', () => {
  let fake: FakeCanvases
  beforeEach(() => {
    fake = installFakeCanvas()
  })
  afterEach(() => vi.restoreAllMocks())

  it('shell none with no shadow and padding: source-sized, only the corners cut (radius × scale pixels)', () => {
    const src = image(2000, 1200)
    const out = renderFramedShot(src, 2, style({ shadow: 0, padding: 0, bg: 'none' }), null)
    expect([out.width, out.height]).toEqual([2000, 1200])
    const [main, shot] = fake.contexts
    expect(opsNamed(main, 'fillRect')).toEqual([])
    expect(lastSet(main, 'shadowBlur')).toBeUndefined()
    expect([shot.canvas.width, shot.canvas.height]).toEqual([2000, 1200])
    expect(opsNamed(shot, 'arc').map((op) => op[3])).toEqual([24, 24, 24, 24])
    expect(opsNamed(shot, 'drawImage')).toEqual([['drawImage', src, 0, 0, 2000, 1200]])
    expect(opsNamed(main, 'drawImage')).toEqual([['drawImage', shot.canvas, 0, 0, 1000, 600]])
  })

  it('the shadow is given in result pixels, so it looks the same at every output scale', () => {
    renderFramedShot(image(200, 100), 2, style({ shadow: 20, bg: 'none' }), null, 1.5)
    const main = fake.contexts[0]
    expect(lastSet(main, 'shadowBlur')).toBe(30)
    expect(lastSet(main, 'shadowOffsetY')).toBeCloseTo(10.5, 9)
    expect(lastSet(main, 'shadowOffsetX')).toBe(0)
    expect(lastSet(main, 'shadowColor')).toBe('rgba(0, 0, 0, 0.35)')
    expect(opsNamed(main, 'scale')).toEqual([['scale', 1.5, 1.5]])
  })

  it('laptop base is 14% wider than the lid and cut at the canvas edge when the margin is smaller', () => {
    const out = renderFramedShot(image(1000, 600), 1, style({ shell: 'laptop', shadow: 0, padding: 0, bg: 'none' }), null)
    expect(out.width).toBe(1036)
    expect(out.height).toBe(661)
    const main = fake.contexts[0]
    const fills = main.ops.filter((op) => op[0] === '=fillStyle').map((op) => op[1])
    expect(fills).toEqual(['#1c1d22', '#c9ccd3', '#000', '#3a3c44', '#a9adb6'])
    // The base starts 72.52 units left of the canvas and its first corner has radius 2.
    const moves = opsNamed(main, 'moveTo')
    expect(moves[1][1]).toBeCloseTo(-72.52 + 2, 9)
    expect(moves[1][2]).toBeCloseTo(646.8, 9)
  })

  it('phone: bezel, screen clipped to the content radius, island under the top bezel', () => {
    renderFramedShot(image(390, 844), 1, style({ shell: 'phone', shadow: 0, padding: 0, bg: '#FFFFFF' }), null)
    const main = fake.contexts[0]
    expect(opsNamed(main, 'fillRect')[0]).toEqual(['fillRect', 0, 0, 414, 868])
    const arcs = opsNamed(main, 'arc').map((op) => op[3])
    expect(arcs.slice(0, 4)).toEqual([59, 59, 59, 59])
    expect(arcs.slice(4, 8)).toEqual([47, 47, 47, 47])
    expect(arcs.slice(8)).toEqual([15, 15, 15, 15])
    const moves = opsNamed(main, 'moveTo')
    // Island 117 wide centred on the 414-wide shell, 9 below the 12-unit bezel.
    expect(moves[2][1]).toBeCloseTo((414 - 117) / 2 + 15, 9)
    expect(moves[2][2]).toBeCloseTo(21, 9)
  })

  it('window: white body casts the shadow, title bar, three buttons, one-pixel outline', () => {
    renderFramedShot(image(600, 400), 2, style({ shell: 'window', radius: 4, bg: '#1C1D22' }), null, 2)
    const main = fake.contexts[0]
    const m = 48
    expect(opsNamed(main, 'fillRect').slice(-2)).toEqual([
      ['fillRect', m, m, 300, 30],
      ['fillRect', m, m + 29.5, 300, 0.5],
    ])
    const buttons = opsNamed(main, 'arc').filter((op) => op[3] === 5.5)
    expect(buttons.map((op) => [op[1], op[2]])).toEqual([
      [m + 16, m + 15],
      [m + 34, m + 15],
      [m + 52, m + 15],
    ])
    expect(lastSet(main, 'lineWidth')).toBe(0.5)
    expect(lastSet(main, 'strokeStyle')).toBe('rgba(0,0,0,0.12)')
    expect(fake.contexts).toHaveLength(1)
  })
})
