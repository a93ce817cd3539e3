import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import { everyContext, installFakeCanvas, opsNamed, type FakeCanvases } from '../../annot/fakeCanvas'
import { installFakeCore, settle, type FakeCore } from '../../ipc/fakeCore'
import Magnifier from './Magnifier.vue'
import {
  colorUnder,
  copyColor,
  drawMagnifier,
  magnifierPlace,
  magnifierVisible,
  type MagnifierState,
} from './magnifier'

enableAutoUnmount(afterEach)

let canvases: FakeCanvases
let core: FakeCore
beforeEach(() => {
  canvases = installFakeCanvas()
  core = installFakeCore()
})

const base: MagnifierState = {
  imageReady: true,
  purpose: 'shot',
  mode: 'select',
  pointer: { x: 10, y: 10 },
  start: 'select',
  picks: 0,
  resizing: false,
}

describe('magnifierVisible', () => {
  it.each([
    ['shot, selecting', {}, true],
    ['image not decoded', { imageReady: false }, false],
    ['pointer not yet known', { pointer: { x: -100, y: -100 } }, false],
    ['inert overlay', { mode: 'inert' }, false],
    ['translate', { purpose: 'translate' }, false],
    ['ocr', { purpose: 'ocr' }, false],
    ['frame', { purpose: 'frame' }, false],
    ['shot in the edit mode', { mode: 'edit' }, false],
    ['shot in the edit mode while a handle is dragged', { mode: 'edit', resizing: true }, true],
    ['start multi', { start: 'multi' }, false],
    ['windows picked', { picks: 2 }, false],
    ['colour purpose, even editing or with picks', { purpose: 'color', mode: 'edit', picks: 1 }, true],
  ])('%s → %s', (_n, over, want) => {
    expect(magnifierVisible({ ...base, ...over })).toBe(want)
  })
})

describe('magnifierPlace', () => {
  it.each([
    ['room on both sides', 100, 100, { left: 120, top: 124 }],
    ['near the right edge it jumps left', 700, 100, { left: 552, top: 124 }],
    ['near the bottom it jumps up', 100, 500, { left: 120, top: 276 }],
    ['just fits at the right and above the bottom (room for a hint on two lines)', 652, 376, { left: 672, top: 400 }],
  ])('%s', (_n, x, y, want) => {
    expect(magnifierPlace(x, y, 800, 600)).toEqual(want)
  })
})

describe('drawMagnifier', () => {
  it('at the top-left corner: black first, the 15 × 15 area around the pointer pixel, centre cell outlined', () => {
    const canvas = document.createElement('canvas')
    const img = document.createElement('canvas')
    drawMagnifier(canvas, img, 0, 0, 2)
    const ctx = canvases.contextOf(canvas)!
    expect([canvas.width, canvas.height]).toEqual([240, 240])
    const names = ctx.ops.map((op) => op[0]).filter((n) => !n.startsWith('='))
    expect(names).toEqual(['fillRect', 'drawImage', 'strokeRect'])
    expect(opsNamed(ctx, 'fillRect')).toEqual([['fillRect', 0, 0, 240, 240]])
    expect(opsNamed(ctx, 'drawImage')).toEqual([['drawImage', img, -7, -7, 15, 15, 0, 0, 240, 240]])
    expect(opsNamed(ctx, 'strokeRect')).toEqual([['strokeRect', 112, 112, 16, 16]])
    expect(ctx.state).toMatchObject({ fillStyle: '#000', imageSmoothingEnabled: false, lineWidth: 2 })
  })
})

describe('copying the colour', () => {
  it('hsl over pure red: flashes the text, sends the hex in upper case and keeps the overlay', async () => {
    canvases.pixel = [255, 0, 0, 255]
    const flash = vi.fn()
    copyColor(colorUnder(document.createElement('canvas'), { x: 5, y: 5 }, 1), 'hsl', false, flash)
    await settle()
    expect(core.commands().map((c) => [c.cmd, c.args])).toEqual([
      ['color_pick', { text: 'hsl(0, 100%, 50%)', hex: '#FF0000', close: false }],
    ])
    expect(flash).toHaveBeenCalledWith('desktop.shot.colorCopied', { c: 'hsl(0, 100%, 50%)' })
  })

  it('in the colour purpose it asks the core to close and flashes nothing', async () => {
    const flash = vi.fn()
    copyColor([1, 2, 3], 'hex', true, flash)
    await settle()
    expect(core.commands()[0].args).toEqual({ text: '#010203', hex: '#010203', close: true })
    expect(flash).not.toHaveBeenCalled()
  })

  it('before the first pointer move, or without an image, nothing is read or sent', async () => {
    const flash = vi.fn()
    copyColor(colorUnder(document.createElement('canvas'), { x: -100, y: -100 }, 1), 'hex', false, flash)
    copyColor(colorUnder(null, { x: 5, y: 5 }, 1), 'hex', false, flash)
    await settle()
    expect(core.commands()).toEqual([])
    expect(flash).not.toHaveBeenCalled()
  })

  it('reads the image pixel under the pointer at the image density', () => {
    const img = document.createElement('canvas')
    colorUnder(img, { x: 10.7, y: 3.2 }, 2)
    const reads = everyContext().flatMap((c) => opsNamed(c, 'drawImage')).filter((op) => op[1] === img)
    expect(reads.at(-1)).toEqual(['drawImage', img, 21, 6, 1, 1, 0, 0, 1, 1])
  })

  it('a failing colour command is ignored', async () => {
    core.answer('color_pick', () => {
      throw new Error('x')
    })
    expect(() => copyColor([0, 0, 0], 'hex', false, () => undefined)).not.toThrow()
    await settle()
  })
})

describe('Magnifier', () => {
  const i18n = () =>
    createI18n({
      legacy: false,
      locale: 'en',
      messages: { en: { desktop: { shot: { magC: 'Press C to copy the color', magClick: 'Click to copy the color' } } } },
    })

  it.each([
    ['shot', 'Press C to copy the color'],
    ['color', 'Click to copy the color'],
  ])('shows image pixel coordinates, the size label, the colour and the %s hint', (purpose, hint) => {
    canvases.pixel = [255, 59, 48, 255]
    const w = mount(Magnifier, {
      props: {
        image: document.createElement('canvas'),
        pointer: { x: 100.4, y: 50 },
        scale: 2,
        format: 'rgb',
        sizeLabel: '200 × 100',
        purpose,
      },
      global: { plugins: [i18n()] },
    })
    expect(w.find('.pos').text()).toBe('201, 100 · 200 × 100')
    expect(w.find('.value').text()).toBe('rgb(255, 59, 48)')
    expect(w.find('.hint').text()).toBe(hint)
    expect(w.find('.magnifier').attributes('style')).toContain('left: 120.4px')
  })
})
