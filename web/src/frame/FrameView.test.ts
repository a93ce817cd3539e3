import { enableAutoUnmount, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { installFakeCanvas } from '../annot/fakeCanvas'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import { defaultRecord, emit, flush, press, testI18n } from '../settings/testing'
import type { FrameStyle } from '../settings/types'
import FrameView from './FrameView.vue'
import { frameEnv } from './frameEnv'
import type { FrameImage } from './render'

enableAutoUnmount(afterEach)

const original = { ...frameEnv }
const bitmap = (w: number, h: number, tag = '') => ({ width: w, height: h, tag }) as unknown as FrameImage
const payload = (seq: number, over: Record<string, unknown> = {}) => ({
  seq,
  width: 200,
  height: 100,
  scale: 2,
  wallpaper: false,
  ...over,
})

interface Setup {
  core: FakeCore
  view: VueWrapper
  renders: { source: FrameImage; scale: number; style: FrameStyle; wallpaper: FrameImage | null; out: number }[]
  loads: string[]
}

function settingsWith(frame: Partial<FrameStyle> = {}) {
  const r = defaultRecord()
  Object.assign(r.frame, frame)
  return r
}

async function mountFrame(opts: { settings?: unknown; current?: unknown; wallpaperLoads?: boolean } = {}): Promise<Setup> {
  const core = installFakeCore()
  installFakeCanvas()
  const renders: Setup['renders'] = []
  const loads: string[] = []
  frameEnv.loadBitmap = vi.fn(async (url: string) => {
    loads.push(url)
    if (url.includes('wallpaper')) return opts.wallpaperLoads === false ? null : bitmap(30, 20, url)
    return bitmap(200, 100, url)
  })
  frameEnv.render = vi.fn((source, scale, style, wallpaper, out = scale) => {
    renders.push({ source, scale, style: { ...style }, wallpaper, out })
    const c = document.createElement('canvas')
    c.width = Math.round(100 * out)
    c.height = Math.round(50 * out)
    return c
  })
  frameEnv.encodePng = vi.fn(async () => new Uint8Array([137, 80, 78, 71]))
  core.answer('get_settings', opts.settings === undefined ? { settings: settingsWith(), shortcutErrors: [] } : opts.settings)
  core.answer('frame_current', opts.current ?? null)
  core.answer('save_settings', (args: Record<string, unknown>) => ({ settings: args.settings, shortcutErrors: [] }))
  const view = mount(FrameView, { global: { plugins: [testI18n()] }, attachTo: document.body })
  await flush()
  return { core, view, renders, loads }
}

const sent = (core: FakeCore, name: string) => core.commands().filter((c) => c.cmd === name)
const outputs = (core: FakeCore) => core.raw.filter((r) => r.url.endsWith('frame_output'))
const selected = (view: VueWrapper) => view.findAll('.swatch.on').map((s) => s.attributes('data-bg'))

beforeEach(() => {
  vi.useRealTimers()
})
afterEach(() => {
  Object.assign(frameEnv, original)
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('start', () => {
  it('reads the settings, then listens to frame:show, then asks for the current capture', async () => {
    const { core } = await mountFrame()
    const order = core.posted.map((p) => p.cmd ?? `${p.host}:${String(p.args.event ?? '')}`)
    const at = (name: string) => order.findIndex((o) => o.startsWith(name))
    expect(at('get_settings')).toBeGreaterThanOrEqual(0)
    expect(at('get_settings')).toBeLessThan(order.findIndex((o) => o.endsWith(':frame:show')))
    expect(order.findIndex((o) => o.endsWith(':frame:show'))).toBeLessThan(at('frame_current'))
  })

  it('shows the empty text with the buttons disabled until a capture arrives', async () => {
    const { view } = await mountFrame()
    expect(view.find('.empty').text()).toBe('desktop.frame.empty')
    for (const b of view.findAll('.buttons button')) expect(b.attributes('disabled')).toBeDefined()
  })

  it('a capture kept by the core is loaded with its sequence number as cache key', async () => {
    const { view, loads } = await mountFrame({ current: payload(7, { wallpaper: true }) })
    expect(loads).toEqual(['snip://localhost/frame?s=7', 'snip://localhost/wallpaper?s=7'])
    expect(view.find('.empty').exists()).toBe(false)
    expect(view.find('[data-bg="wallpaper"]').exists()).toBe(true)
  })
})

describe('captures', () => {
  it('two quick captures show only the second, even when the first loads last', async () => {
    const { renders } = await mountFrame()
    const pending = new Map<string, (v: FrameImage) => void>()
    frameEnv.loadBitmap = vi.fn((url: string) => new Promise<FrameImage | null>((resolve) => pending.set(url, resolve)))
    emit('frame:show', payload(1))
    emit('frame:show', payload(2))
    await flush()
    expect([...pending.keys()]).toEqual(['snip://localhost/frame?s=1', 'snip://localhost/frame?s=2'])
    pending.get('snip://localhost/frame?s=2')!(bitmap(200, 100, 'second'))
    await flush()
    pending.get('snip://localhost/frame?s=1')!(bitmap(200, 100, 'first'))
    await flush()
    await new Promise((r) => setTimeout(r, 40))
    expect(renders.length).toBeGreaterThan(0)
    expect(renders.map((r) => (r.source as unknown as { tag: string }).tag)).not.toContain('first')
    expect((renders.at(-1)!.source as unknown as { tag: string }).tag).toBe('second')
  })

  it.each([
    ['no desktop picture', { wallpaper: false }, true],
    ['a desktop picture that cannot be loaded', { wallpaper: true }, false],
  ])('"wallpaper" background with %s falls back to g1', async (_name, over, loads) => {
    const { view } = await mountFrame({
      settings: { settings: settingsWith({ bg: 'wallpaper' }), shortcutErrors: [] },
      current: payload(3, over),
      wallpaperLoads: loads,
    })
    expect(selected(view)).toEqual(['g1'])
    expect(view.find('[data-bg="wallpaper"]').exists()).toBe(false)
  })

  it('at scale 2 the preview renders at 1.5 and the label shows the full size', async () => {
    const { view, renders } = await mountFrame({ current: payload(4) })
    await new Promise((r) => setTimeout(r, 40))
    expect(renders.at(-1)!.out).toBe(1.5)
    expect(renders.at(-1)!.scale).toBe(2)
    // The stand-in renders 100 × 50 per unit of output scale: 150 × 75 at 1.5, so 200 × 100 in full.
    expect(view.find('.size').text()).toBe('200 × 100')
  })

  it('a capture at scale 1 previews at 1', async () => {
    const { renders } = await mountFrame({ current: payload(4, { scale: 1 }) })
    await new Promise((r) => setTimeout(r, 40))
    expect(renders.at(-1)!.out).toBe(1)
  })
})

describe('style', () => {
  it('a fast slider drag renders at most once per 16 ms', async () => {
    const { view, renders } = await mountFrame({ current: payload(5) })
    await new Promise((r) => setTimeout(r, 40))
    vi.useFakeTimers()
    const before = renders.length
    const slider = view.find('input[data-field="padding"]')
    for (let v = 0; v < 12; v += 1) {
      ;(slider.element as HTMLInputElement).value = String(v * 4)
      await slider.trigger('input')
      vi.advanceTimersByTime(1)
    }
    await vi.advanceTimersByTimeAsync(16)
    expect(renders.length - before).toBeLessThanOrEqual(2)
    expect(renders.at(-1)!.style.padding).toBe(44)
  })

  it('a colour picked as "#ffffff" is stored upper-case and selects the first fixed swatch', async () => {
    const { view } = await mountFrame({ current: payload(6) })
    const input = view.find('.custom input')
    ;(input.element as HTMLInputElement).value = '#ffffff'
    await input.trigger('input')
    expect(selected(view)).toEqual(['#FFFFFF'])
    expect(view.find('.custom').attributes('style')?.toUpperCase()).toMatch(/#4F7CFF|79, 124, 255/)
    expect(view.find('.custom input').attributes('value')).toBe('#4f7cff')
  })

  it.each([
    ['a custom colour in lower case selects the custom swatch', '#12ab34', ['custom']],
    ['a fixed colour in lower case selects its swatch', '#f2f3f7', ['#F2F3F7']],
    ['a gradient key', 'g5', ['g5']],
    ['transparent', 'none', ['none']],
  ])('%s', async (_name, bg, want) => {
    const { view } = await mountFrame({ settings: { settings: settingsWith({ bg }), shortcutErrors: [] } })
    expect(selected(view)).toEqual(want)
  })

  it('shell buttons set the shell and keep the other fields in order', async () => {
    const { view, renders } = await mountFrame({ current: payload(6) })
    await view.find('[data-shell="phone"]').trigger('click')
    await new Promise((r) => setTimeout(r, 40))
    expect(Object.keys(renders.at(-1)!.style)).toEqual(['shell', 'bg', 'padding', 'radius', 'shadow'])
    expect(renders.at(-1)!.style.shell).toBe('phone')
  })
})

describe('output', () => {
  it.each([
    ['copy', 'desktop.frame.copied'],
    ['save', 'desktop.frame.saved'],
    ['saveAs', null],
  ])('%s sends the full-scale PNG with a time stamp; note %s', async (action, text) => {
    const { core, view, renders } = await mountFrame({ current: payload(8) })
    await view.find(`[data-action="${action}"]`).trigger('click')
    await flush()
    const [req] = outputs(core)
    expect(req.headers['x-action']).toBe(action)
    expect(req.headers['x-stamp']).toMatch(/^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/)
    expect(renders.some((r) => r.out === 2)).toBe(true)
    expect(view.find('.note').exists() ? view.find('.note').text() : null).toBe(text)
  })

  it('a rejected output shows the failure note and saves no style', async () => {
    const { core, view } = await mountFrame({ current: payload(8) })
    core.answer('frame_output', new CoreFailure('no image'))
    await view.find('[data-shell="laptop"]').trigger('click')
    await view.find('[data-action="copy"]').trigger('click')
    await flush()
    expect(view.find('.note').text()).toBe('desktop.shot.failed')
    expect(sent(core, 'save_settings')).toEqual([])
  })

  it('an encoder failure is a failure too', async () => {
    const { core, view } = await mountFrame({ current: payload(8) })
    frameEnv.encodePng = vi.fn(async () => null)
    await view.find('[data-action="save"]').trigger('click')
    await flush()
    expect(view.find('.note').text()).toBe('desktop.shot.failed')
    expect(outputs(core)).toEqual([])
  })

  it('copying twice with a changed style saves the settings once', async () => {
    const { core, view } = await mountFrame({ current: payload(8) })
    await view.find('[data-shell="laptop"]').trigger('click')
    await view.find('[data-action="copy"]').trigger('click')
    await flush()
    await view.find('[data-action="copy"]').trigger('click')
    await flush()
    expect(outputs(core)).toHaveLength(2)
    const saves = sent(core, 'save_settings')
    expect(saves).toHaveLength(1)
    expect((saves[0].args.settings as { frame: FrameStyle }).frame.shell).toBe('laptop')
  })

  it('an unchanged style is never saved', async () => {
    const { core, view } = await mountFrame({ current: payload(8) })
    await view.find('[data-action="copy"]').trigger('click')
    await flush()
    expect(sent(core, 'save_settings')).toEqual([])
  })

  it('without settings the style is never saved', async () => {
    const { core, view } = await mountFrame({ settings: new CoreFailure('store'), current: payload(8) })
    await view.find('[data-shell="phone"]').trigger('click')
    await view.find('[data-action="copy"]').trigger('click')
    await flush()
    expect(outputs(core)).toHaveLength(1)
    expect(sent(core, 'save_settings')).toEqual([])
  })

  it('the note goes away after 1.5 s', async () => {
    const { view } = await mountFrame({ current: payload(8) })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await view.find('[data-action="copy"]').trigger('click')
    await flush()
    expect(view.find('.note').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1499)
    expect(view.find('.note').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(2)
    expect(view.find('.note').exists()).toBe(false)
  })
})

describe('keys', () => {
  it.each([
    ['Ctrl+C copies', { key: 'c', ctrlKey: true }, 'copy'],
    ['Ctrl+S saves', { key: 's', ctrlKey: true }, 'save'],
    ['Ctrl+Shift+S saves as', { key: 'S', ctrlKey: true, shiftKey: true }, 'saveAs'],
  ])('%s', async (_name, init, action) => {
    const { core } = await mountFrame({ current: payload(9) })
    const event = press(init)
    await flush()
    expect(event.defaultPrevented).toBe(true)
    expect(outputs(core).map((r) => r.headers['x-action'])).toEqual([action])
  })

  it('Ctrl+W closes the window', async () => {
    const { core } = await mountFrame()
    const event = press({ key: 'w', ctrlKey: true })
    await flush()
    expect(event.defaultPrevented).toBe(true)
    expect(sent(core, 'close_window')).toHaveLength(1)
  })

  it.each([
    ['a plain c', { key: 'c' }],
    ['Alt+C', { key: 'c', altKey: true }],
    ['Ctrl+X', { key: 'x', ctrlKey: true }],
  ])('%s is left alone', async (_name, init) => {
    const { core } = await mountFrame({ current: payload(9) })
    const event = press(init)
    await flush()
    expect(event.defaultPrevented).toBe(false)
    expect(outputs(core)).toEqual([])
  })
})
