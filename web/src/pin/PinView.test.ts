import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { installFakeCore, type FakeCore } from '../ipc/fakeCore'
import PinView, { type PinPayload } from './PinView.vue'

// DOMPurify does not run under happy-dom; the cleaner has its own tests under jsdom and in the
// real web view, so the view gets a stand-in that drops scripts.
vi.mock('./sanitize', async (original) => ({
  ...(await original<typeof import('./sanitize')>()),
  sanitizeHtml: (html: string) => html.replace(/<script[\s\S]*?<\/script>/gi, ''),
}))

function payload(change: Partial<PinPayload> = {}, item: Partial<PinPayload['item']> = {}): PinPayload {
  return {
    item: { id: '1765000000000001', kind: 'image', w: 300, h: 200, scale: 2, at: 1, ...item },
    zoom: 1,
    opts: { buttons: true, dblClose: true, thisSpace: false, after: 'none', radius: 8, opacity: 0 },
    count: 1,
    many: false,
    ...change,
  }
}

let core: FakeCore
let wrapper: VueWrapper | null = null

async function mountPin(p: PinPayload | null): Promise<VueWrapper> {
  core.answer('pin_current', p)
  core.answer('pin_zoom', (args: Record<string, unknown>) => args.zoom)
  core.answer('window|outer_position', { x: 200, y: 100 })
  core.answer('window|scale_factor', 2)
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: en as never }, missingWarn: false })
  wrapper = mount(PinView, { global: { plugins: [i18n] }, attachTo: document.body })
  await flushPromises()
  await vi.waitFor(() => expect(core.commands().some((c) => c.cmd === 'pin_ready')).toBe(true))
  return wrapper
}

const sent = (name: string) => core.commands().filter((c) => c.cmd === name)
const hint = () => wrapper?.find('.hint').exists() ? wrapper.find('.hint').text() : ''

beforeEach(() => {
  core = installFakeCore()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

describe('zoom', () => {
  it.each([
    [20, 8, '800%'],
    [0.01, 0.1, '10%'],
    [1.5, 1.5, '150%'],
  ])('zoom to %s sends %s and shows %s', async (asked, want, text) => {
    const w = await mountPin(payload())
    await (w.vm as unknown as { zoomTo(z: number): Promise<void> }).zoomTo(asked)
    expect(sent('pin_zoom').at(-1)?.args).toEqual({ zoom: want })
    expect(hint()).toBe(text)
  })

  it('wheel steps during a request in flight make exactly one more request, with the newest zoom', async () => {
    const w = await mountPin(payload())
    const release = core.hold('pin_zoom')
    const pin = w.find('.pin')
    await pin.trigger('wheel', { deltaY: -100 })
    await pin.trigger('wheel', { deltaY: -100 })
    await pin.trigger('wheel', { deltaY: -100 })
    expect(sent('pin_zoom')).toHaveLength(1)
    release()
    await flushPromises()
    const zooms = sent('pin_zoom').map((c) => c.args.zoom as number)
    expect(zooms).toHaveLength(2)
    expect(zooms[1]).toBeCloseTo(Math.exp(0.25 * 3), 6)
  })

  it('alt + wheel steps the opacity by 5 % between fully opaque and 10 % visible', async () => {
    const w = await mountPin(payload())
    const pin = w.find('.pin')
    for (let i = 0; i < 25; i++) await pin.trigger('wheel', { deltaY: 10, altKey: true })
    expect(hint()).toBe('Opacity 10%')
    expect((pin.element as HTMLElement).style.opacity).toBe(String(1 - 0.9))
    await pin.trigger('wheel', { deltaY: -10, altKey: true })
    expect(hint()).toBe('Opacity 15%')
    for (let i = 0; i < 25; i++) await pin.trigger('wheel', { deltaY: -10, altKey: true })
    expect(hint()).toBe('Opacity 100%')
    expect(sent('pin_zoom')).toHaveLength(0)
  })
})

describe('dragging', () => {
  it('moves by the pointer delta once past 3 px, also back within 3 px, one request at a time', async () => {
    const w = await mountPin(payload())
    await w.find('.pin').trigger('mousedown', { button: 0, screenX: 100, screenY: 100 })
    await flushPromises()
    const move = (x: number, y: number) => window.dispatchEvent(new MouseEvent('mousemove', { screenX: x, screenY: y, buttons: 1 }))
    move(102, 100)
    await flushPromises()
    expect(sent('pin_move')).toHaveLength(0)
    const release = core.hold('pin_move')
    move(104, 100)
    move(110, 105)
    move(101, 100)
    expect(sent('pin_move').map((c) => c.args)).toEqual([{ x: 104, y: 50 }])
    release()
    await flushPromises()
    expect(sent('pin_move').map((c) => c.args)).toEqual([{ x: 104, y: 50 }, { x: 101, y: 50 }])
    window.dispatchEvent(new MouseEvent('mouseup'))
    move(150, 150)
    await flushPromises()
    expect(sent('pin_move')).toHaveLength(2)
  })
})

describe('a fast drag', () => {
  it('moves to the newest pointer position once the window position arrives', async () => {
    const w = await mountPin(payload())
    const release = core.hold('window|outer_position')
    await w.find('.pin').trigger('mousedown', { button: 0, screenX: 100, screenY: 100 })
    for (const x of [110, 120, 130]) window.dispatchEvent(new MouseEvent('mousemove', { screenX: x, screenY: 90, buttons: 1 }))
    window.dispatchEvent(new MouseEvent('mouseup'))
    await flushPromises()
    expect(sent('pin_move')).toHaveLength(0)
    release()
    await flushPromises()
    expect(sent('pin_move').map((c) => c.args)).toEqual([{ x: 130, y: 40 }])
  })
})

describe('closing and keys', () => {
  it.each([
    [true, '.pin', 1],
    [false, '.pin', 0],
    [true, '.btns', 0],
  ])('dblClose %s, double click on %s closes %s times', async (dblClose, target, closes) => {
    const w = await mountPin(payload({ opts: { ...payload().opts, dblClose } }))
    await w.find(target).trigger('dblclick')
    await flushPromises()
    expect(sent('pin_close')).toHaveLength(closes)
  })

  it.each([
    ['Escape', {}, 'pin_close', undefined],
    ['c', { ctrlKey: true }, 'pin_copy', undefined],
    ['s', { ctrlKey: true }, 'pin_save', true],
    ['w', { ctrlKey: true }, 'pin_close', undefined],
  ])('%s %o sends %s', async (key, mods, command, saveAs) => {
    await mountPin(payload())
    window.dispatchEvent(new KeyboardEvent('keydown', { key, ...mods }))
    await flushPromises()
    expect(sent(command)).toHaveLength(1)
    if (saveAs !== undefined) expect(sent(command)[0].args.saveAs).toBe(saveAs)
  })
})

describe('context menu', () => {
  type Sent = { type: string; text?: string; enabled?: boolean; checked?: boolean; accelerator?: string; items?: Sent[] }
  const menu = async (p: PinPayload): Promise<Sent[]> => {
    await mountPin(p)
    core.answer('menu|popup', null)
    window.dispatchEvent(new Event('contextmenu', { cancelable: true }))
    await flushPromises()
    return core.hostCalls('menu|popup').at(-1)?.args.items as Sent[]
  }

  it('lists the entries in order with their accelerators and enabled states', async () => {
    const items = await menu(payload({}, { kind: 'text', text: 'x' }))
    expect(items.map((i) => i.text ?? '-')).toEqual([
      'Copy', 'Save', 'Save As…', '-', 'Recognize Text', 'Translate', 'Annotate', '-',
      'Actual Size', 'Opacity', 'Click Through (to the window below)', '-', 'Open Pin Library', 'Close', 'Close All Pins',
    ])
    expect(items[0].accelerator).toBe('<Control>c')
    expect(items[2].accelerator).toBe('<Control>s')
    expect(items[4].enabled).toBe(false) // ocr: image pins only
    expect(items[6].enabled).toBe(false) // annotate: image pins only
    expect(items[9].items?.map((i) => [i.text, i.checked])).toEqual([
      ['100%', true], ['80%', false], ['60%', false], ['40%', false], ['20%', false],
    ])
  })

  it.each([
    [1.0005, false],
    [1.002, true],
  ])('actual size at zoom %s is enabled: %s', async (zoom, enabled) => {
    const items = await menu(payload({ zoom }))
    expect(items[8].enabled).toBe(enabled)
  })
})

describe('start', () => {
  it('shows nothing when pin_current fails or answers null', async () => {
    core.answer('pin_current', null)
    const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: en as never } })
    wrapper = mount(PinView, { global: { plugins: [i18n] } })
    await flushPromises()
    expect(wrapper.find('.pin').exists()).toBe(false)
    expect(sent('pin_ready')).toHaveLength(0)
  })

  it('an image pin loads pin/<id> through the snip scheme and reports ready without a size', async () => {
    const w = await mountPin(payload())
    expect(w.find('img.image').attributes('src')).toBe('snip://localhost/pin%2F1765000000000001?s=1')
    expect(sent('pin_ready')[0].args).toEqual({})
  })

  it('a text card is measured and reported once, then fitted', async () => {
    const w = await mountPin(payload({}, { kind: 'text', text: 'hello', w: 0, h: 0, scale: 1 }))
    await flushPromises()
    expect(sent('pin_ready')).toHaveLength(1)
    expect(Object.keys(sent('pin_ready')[0].args).sort()).toEqual(['h', 'w'])
    expect(w.find('.pin').classes()).toContain('fit')
  })

  it('html holding only a script shows the plain text instead', async () => {
    const w = await mountPin(payload({}, { kind: 'text', text: 'plain one', html: '<script>x()</script>' }))
    expect(w.find('.plain-text').text()).toBe('plain one')
    expect(w.find('.rich').exists()).toBe(false)
  })

  it('more than twenty pins: the warning stays 4 s, a zoom hint 1.2 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await mountPin(payload({ count: 21, many: true }))
    expect(hint()).toContain('21 pins open')
    vi.advanceTimersByTime(3900)
    await flushPromises()
    expect(hint()).toContain('21 pins open')
    vi.advanceTimersByTime(200)
    await flushPromises()
    expect(hint()).toBe('')
  })

  it('a hint goes after 1200 ms, and a newer one restarts the timer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const w = await mountPin(payload())
    const vm = w.vm as unknown as { zoomTo(z: number): Promise<void> }
    void vm.zoomTo(2)
    vi.advanceTimersByTime(1000)
    void vm.zoomTo(3)
    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(hint()).toBe('300%')
    vi.advanceTimersByTime(250)
    await flushPromises()
    expect(hint()).toBe('')
  })

  it('pin:through from the core sets the click-through check to its payload', async () => {
    await mountPin(payload())
    core.answer('menu|popup', null)
    ;(window as unknown as { __KR__: { emit(n: string, p: unknown): void } }).__KR__.emit('pin:through', true)
    window.dispatchEvent(new Event('contextmenu', { cancelable: true }))
    await flushPromises()
    const items = core.hostCalls('menu|popup').at(-1)?.args.items as Array<{ checked?: boolean }>
    expect(items[10].checked).toBe(true)
  })
})

describe('spare page', () => {
  const emit = (name: string, p: unknown) =>
    (window as unknown as { __KR__: { emit(n: string, p: unknown): void } }).__KR__.emit(name, p)

  async function mountSpare(): Promise<VueWrapper> {
    history.replaceState(null, '', '/index.html?view=pin&spare')
    core.answer('pin_current', payload())
    const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: en as never }, missingWarn: false })
    wrapper = mount(PinView, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    return wrapper
  }
  afterEach(() => history.replaceState(null, '', '/'))

  it('asks for no record and reports nothing until the core hands it a pin', async () => {
    const w = await mountSpare()
    expect(core.hostCalls('event|listen').map((c) => c.args.event)).toContain('pin:take')
    expect(sent('pin_current')).toHaveLength(0)
    expect(sent('pin_ready')).toHaveLength(0)
    expect(w.find('.pin').exists()).toBe(false)
  })

  const takes: [string, unknown[], string | null][] = [
    ['a window number takes the pin and goes into the address', [3], '?view=pin&n=3'],
    ['numbers that are not window numbers are ignored', [0, -1, 2.5, 'x', null], null],
    ['the first good number wins; a second take changes nothing', [0, 4, 5], '?view=pin&n=4'],
  ]
  it.each(takes)('%s', async (_name, payloads, address) => {
    const w = await mountSpare()
    for (const p of payloads) emit('pin:take', p)
    await flushPromises()
    if (address === null) {
      expect(sent('pin_current')).toHaveLength(0)
      expect(window.location.search).toBe('?view=pin&spare')
      return
    }
    await vi.waitFor(() => expect(sent('pin_ready')).toHaveLength(1))
    expect(sent('pin_current')).toHaveLength(1)
    expect(window.location.search).toBe(address)
    expect(w.find('.pin').exists()).toBe(true)
  })
})
