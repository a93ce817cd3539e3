import { beforeEach, describe, expect, it } from 'vitest'
import { drawShape, drawShapes, type MosaicSource } from './draw'
import { installFakeCanvas, lastSet, opsNamed, type FakeCanvases, type FakeContext } from './fakeCanvas'
import type { AnnotShape, AnnotTool } from './shapes'

let fake: FakeCanvases
beforeEach(() => {
  fake = installFakeCanvas()
})

function context(): { ctx: CanvasRenderingContext2D; rec: FakeContext } {
  const canvas = document.createElement('canvas')
  const ctx = canvas.getContext('2d')!
  return { ctx, rec: fake.contextOf(canvas)! }
}

const shape = (tool: AnnotTool, x1: number, y1: number, x2: number, y2: number, more: Partial<AnnotShape> = {}) =>
  ({ id: 1, tool, color: '#ff3b30', size: 4, x1, y1, x2, y2, ...more }) as AnnotShape

const source = (): MosaicSource => ({ img: document.createElement('canvas'), ox: 10, oy: 20, k: 2 })

describe('drawShape', () => {
  it('every shape draws inside a save/restore pair, so styles never leak to the next', () => {
    for (const tool of ['rect', 'ellipse', 'line', 'arrow', 'pen', 'mosaic', 'text', 'counter'] as const) {
      const { ctx, rec } = context()
      drawShape(ctx, shape(tool, 0, 0, 40, 40, { points: [0, 0, 5, 5], text: 'x' }), source())
      expect(rec.ops[0]).toEqual(['save'])
      expect(rec.ops.at(-1)).toEqual(['restore'])
    }
  })

  it('a rectangle drawn either way strokes the same normalised box', () => {
    const a = context()
    const b = context()
    drawShape(a.ctx, shape('rect', 110, 70, 10, 20), null)
    drawShape(b.ctx, shape('rect', 10, 20, 110, 70), null)
    expect(opsNamed(a.rec, 'strokeRect')).toEqual([['strokeRect', 10, 20, 100, 50]])
    expect(opsNamed(b.rec, 'strokeRect')).toEqual(opsNamed(a.rec, 'strokeRect'))
  })

  it('arrow: the shaft stops 0.8 head lengths short and the head is a filled triangle at the end', () => {
    const { ctx, rec } = context()
    // size 4: head length min(0.6 × 100, 3 × 4 + 8) = 20
    drawShape(ctx, shape('arrow', 0, 0, 100, 0), null)
    const lines = opsNamed(rec, 'lineTo')
    expect(lines[0][1]).toBeCloseTo(84)
    expect(lines[0][2]).toBeCloseTo(0)
    expect(opsNamed(rec, 'moveTo')[1]).toEqual(['moveTo', 100, 0])
    expect(lines[1][1]).toBeCloseTo(100 - 20 * Math.cos(0.45))
    expect(lines[1][2]).toBeCloseTo(-20 * Math.sin(0.45))
    expect(lines[2][2]).toBeCloseTo(20 * Math.sin(0.45))
    expect(opsNamed(rec, 'fill')).toHaveLength(1)
  })

  it('a short arrow gets a head of 0.6 of its length', () => {
    const { ctx, rec } = context()
    drawShape(ctx, shape('arrow', 0, 0, 10, 0), null)
    expect(opsNamed(rec, 'lineTo')[0][1]).toBeCloseTo(10 - 0.8 * 6)
  })

  it.each([
    ['#ffffff', 'rgba(0,0,0,0.55)'],
    ['#FFCC00', 'rgba(0,0,0,0.55)'],
    ['#ff3b30', 'rgba(255,255,255,0.8)'],
    ['#1c1c1e', 'rgba(255,255,255,0.8)'],
  ])('text of %s gets halo %s, outline before fill, lines 1.3 × size apart', (color, halo) => {
    const { ctx, rec } = context()
    drawShape(ctx, shape('text', 10, 20, 10, 20, { color, size: 20, text: 'a\nb' }), null)
    expect(lastSet(rec, 'strokeStyle')).toBe(halo)
    expect(lastSet(rec, 'lineWidth')).toBe(Math.max(2, 20 / 7))
    expect(lastSet(rec, 'textBaseline')).toBe('top')
    expect(String(lastSet(rec, 'font'))).toMatch(/^600 20px system-ui, "Noto Sans", "Noto Sans CJK SC", sans-serif$/)
    const drawn = rec.ops.filter((op) => op[0] === 'strokeText' || op[0] === 'fillText')
    expect(drawn).toEqual([
      ['strokeText', 'a', 12, 21],
      ['fillText', 'a', 12, 21],
      ['strokeText', 'b', 12, 21 + 26],
      ['fillText', 'b', 12, 21 + 26],
    ])
  })

  it.each([
    ['#ffffff', undefined, '#1c1c1e', '1'],
    ['#ff3b30', 3, '#fff', '3'],
  ])('counter of %s with n %s shows a %s number %s', (color, n, digit, text) => {
    const { ctx, rec } = context()
    drawShape(ctx, shape('counter', 50, 50, 50, 50, { color, size: 20, n }), null)
    expect(opsNamed(rec, 'arc')[0]).toEqual(['arc', 50, 50, 15, 0, Math.PI * 2])
    expect(lastSet(rec, 'fillStyle')).toBe(digit)
    expect(lastSet(rec, 'font')).toMatch(/^700 17px /)
    expect(opsNamed(rec, 'fillText')).toEqual([['fillText', text, 50, 50 + 0.06 * 15]])
  })

  it('pixelate samples into ⌈w/size⌉ × ⌈h/size⌉ cells and stretches them without smoothing', () => {
    const { ctx, rec } = context()
    const src = source()
    drawShape(ctx, shape('mosaic', 30, 40, 55, 60, { size: 10, blur: false }), src)
    const cells = fake.contexts.at(-1)!
    expect([cells.canvas.width, cells.canvas.height]).toEqual([3, 2])
    expect(opsNamed(cells, 'drawImage')).toEqual([['drawImage', src.img, 40, 40, 50, 40, 0, 0, 3, 2]])
    const stretch = rec.ops.findIndex((op) => op[0] === 'drawImage')
    expect(rec.ops[stretch]).toEqual(['drawImage', cells.canvas, 30, 40, 25, 20])
    expect(rec.ops.slice(0, stretch)).toContainEqual(['=imageSmoothingEnabled', false])
  })

  it('blur goes through cells of max(4, 0.8 × size) and a half-size canvas, smoothed', () => {
    const { ctx, rec } = context()
    drawShape(ctx, shape('mosaic', 0, 0, 40, 20, { size: 6, blur: true }), source())
    const [cells, soft] = fake.contexts.slice(-2)
    expect([cells.canvas.width, cells.canvas.height]).toEqual([Math.ceil(40 / 4.8), Math.ceil(20 / 4.8)])
    expect([soft.canvas.width, soft.canvas.height]).toEqual([20, 10])
    expect(opsNamed(rec, 'drawImage')).toEqual([['drawImage', soft.canvas, 0, 0, 40, 20]])
    expect(rec.state.imageSmoothingEnabled).toBe(undefined) // restored
    expect(rec.ops).toContainEqual(['=imageSmoothingEnabled', true])
  })

  it.each([
    ['no source', shape('mosaic', 0, 0, 40, 40), false],
    ['under one unit wide', shape('mosaic', 0, 0, 0.5, 40), true],
    ['under one unit high', shape('mosaic', 0, 0, 40, 0.9), true],
  ])('a mosaic with %s draws nothing', (_n, s, withSource) => {
    const { ctx, rec } = context()
    drawShape(ctx, s, withSource ? source() : null)
    expect(opsNamed(rec, 'drawImage')).toEqual([])
  })
})

describe('drawShapes', () => {
  it('highlights dim the region with one even-odd path; other shapes draw in order, the skipped one not', () => {
    const { ctx, rec } = context()
    const shapes = [
      shape('highlight', 10, 10, 50, 50, { id: 1 }),
      shape('rect', 0, 0, 5, 5, { id: 2 }),
      shape('highlight', 40, 40, 80, 80, { id: 3 }),
      shape('line', 0, 0, 5, 5, { id: 4 }),
      shape('rect', 1, 1, 9, 9, { id: 5 }),
    ]
    drawShapes(ctx, shapes, null, { x: 0, y: 0, w: 100, h: 100 }, 5)
    expect(opsNamed(rec, 'rect')).toEqual([
      ['rect', 0, 0, 100, 100],
      ['rect', 10, 10, 40, 40],
      ['rect', 40, 40, 40, 40],
    ])
    expect(opsNamed(rec, 'fill')).toEqual([['fill', 'evenodd']])
    expect(rec.ops).toContainEqual(['=fillStyle', 'rgba(0,0,0,0.5)'])
    expect(opsNamed(rec, 'strokeRect')).toEqual([['strokeRect', 0, 0, 5, 5]])
    expect(opsNamed(rec, 'lineTo')).toHaveLength(1)
  })

  it('without a mosaic source the other shapes still draw', () => {
    const { ctx, rec } = context()
    drawShapes(ctx, [shape('mosaic', 0, 0, 40, 40), shape('rect', 0, 0, 5, 5, { id: 2 })], null, {
      x: 0,
      y: 0,
      w: 50,
      h: 50,
    })
    expect(opsNamed(rec, 'drawImage')).toEqual([])
    expect(opsNamed(rec, 'strokeRect')).toHaveLength(1)
  })
})
