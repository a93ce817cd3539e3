import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DRAG_REGION_ATTR } from '../ipc/transport'
import OcrView from './OcrView.vue'
import {
  enTexts,
  flush,
  installOcrCore,
  line,
  SNIP_IMAGE,
  stubResizeObserver,
  testSettings,
  threeParagraphs,
  type OcrCore,
} from './testing'

enableAutoUnmount(afterEach)

let core: OcrCore
let sizeCallbacks: (() => void)[]

beforeEach(() => {
  core = installOcrCore()
  core.answerApi('/translate/text', (body: { lines: string[] }) => ({ tr: [`T(${body.lines[0]})`] }))
  sizeCallbacks = stubResizeObserver()
})

afterEach(() => {
  vi.unstubAllGlobals()
})

const payload = (change: Record<string, unknown> = {}) => ({
  seq: 7,
  source: 'capture',
  mode: 'translate',
  silent: false,
  lines: threeParagraphs,
  image: 'last?s=7',
  width: 800,
  height: 600,
  error: null,
  ...change,
})

async function mountPanel() {
  const view = mount(OcrView, { global: { plugins: [enTexts()] }, attachTo: document.body })
  await flush()
  return view
}

async function show(value: unknown) {
  window.__KR__?.emit('ocr:show', value)
  await flush()
}

const named = (name: string) => core.commands().filter((c) => c.cmd === name)

describe('OcrView: payloads', () => {
  it('shows a payload from "ocr:show" with the translation title', async () => {
    const view = await mountPanel()
    await show(payload())
    expect(view.find('.title').text()).toBe('Translate screenshot')
    expect((view.find('textarea').element as HTMLTextAreaElement).value).toContain('The quick brown fox jumps.')
    expect(view.text()).toContain('Translation')
  })

  it('a text-only payload has the OCR title, no translation and "Copy & Close" hides the panel', async () => {
    const view = await mountPanel()
    await show(payload({ mode: 'ocr' }))
    expect(view.find('.title').text()).toBe('Capture Text')
    expect(view.text()).not.toContain('Translation')
    await view.find('[data-testid="copy"]').trigger('click')
    await flush()
    const order = core.commands().map((c) => c.cmd).filter((c) => c === 'copy_text' || c === 'ocr_hide')
    expect(order).toEqual(['copy_text', 'ocr_hide'])
  })

  it.each([
    ['joined', true, 'The quick brown fox jumps.\nA second one.\nThird paragraph ends here'],
    ['one per line', false, 'The quick brown\nfox jumps.\nA second one.\nThird paragraph\nends here'],
  ])('a silent payload copies the text %s and shows nothing', async (_name, mergeLines, text) => {
    core.answer('get_settings', { settings: testSettings({ mergeLines }), shortcutErrors: [] })
    const view = await mountPanel()
    await show(payload({ mode: 'ocr', silent: true }))
    expect(named('copy_text').map((c) => c.args)).toEqual([{ text }])
    expect(view.find('textarea').exists()).toBe(false)
  })

  it('a silent payload without settings is joined', async () => {
    core.answer('get_settings', new (await import('./testing')).CoreFailure('store'))
    await mountPanel()
    await show(payload({ mode: 'ocr', silent: true }))
    expect(named('copy_text')[0].args.text).toBe('The quick brown fox jumps.\nA second one.\nThird paragraph ends here')
  })

  it('shows the current payload when no event came first', async () => {
    core.answer('ocr_current', payload({ seq: 3, lines: [line('from current', 0)] }))
    const view = await mountPanel()
    expect((view.find('textarea').element as HTMLTextAreaElement).value).toBe('from current')
  })

  it('a payload that arrives before ocr_current answers is not replaced by the older one', async () => {
    core.answer('ocr_current', payload({ seq: 3, lines: [line('older', 0)] }))
    const release = core.hold('ocr_current')
    const view = await mountPanel()
    await show(payload({ seq: 4, lines: [line('newer', 0)] }))
    release()
    await flush()
    expect((view.find('textarea').element as HTMLTextAreaElement).value).toBe('newer')
  })

  it('a second payload resets the card', async () => {
    const view = await mountPanel()
    await show(payload())
    await view.find('textarea').setValue('edited')
    await show(payload({ seq: 8, lines: [line('second', 0)] }))
    expect((view.find('textarea').element as HTMLTextAreaElement).value).toBe('second')
  })

  it('a recognition error is shown in place of the text', async () => {
    const view = await mountPanel()
    await show(payload({ lines: [], error: 'Failed("model missing")' }))
    expect(view.find('[data-testid="empty"]').text()).toBe('Couldn’t read the text: Failed("model missing")')
  })

  it('follows "settings:changed"', async () => {
    const view = await mountPanel()
    await show(payload())
    window.__KR__?.emit('settings:changed', testSettings({ mergeLines: false }))
    await flush()
    expect((view.find('textarea').element as HTMLTextAreaElement).value).toBe(
      'The quick brown\nfox jumps.\nA second one.\nThird paragraph\nends here',
    )
  })
})

describe('OcrView: the image of a payload', () => {
  it('"Read again" fetches the last image with s = seq and sends its bytes', async () => {
    const view = await mountPanel()
    await show(payload({ seq: 12 }))
    await view.find('[data-testid="again"]').trigger('click')
    await flush()
    expect(core.snipFetches).toEqual(['snip://localhost/last?s=12'])
    expect([...core.recognitions[0].body]).toEqual([...SNIP_IMAGE])
    expect(core.recognitions[0].sentBlob).toBe(false)
    await core.recognitions[0].answer([{ text: 'again', x: 0, y: 0, w: 0, h: 0 }])
    expect((view.find('textarea').element as HTMLTextAreaElement).value).toBe('again')
  })
})

describe('OcrView: window', () => {
  it('pins and unpins through ocr_pin; "ocr:hidden" unpins without a command', async () => {
    const view = await mountPanel()
    await show(payload())
    const pin = view.find('[data-testid="pin"]')
    expect(pin.attributes('title')).toBe('Pin (stay open when clicking elsewhere)')
    await pin.trigger('click')
    await flush()
    expect(named('ocr_pin').map((c) => c.args)).toEqual([{ on: true }])
    expect(view.find('[data-testid="pin"]').attributes('title')).toBe('Unpin')
    window.__KR__?.emit('ocr:hidden')
    await flush()
    expect(view.find('[data-testid="pin"]').attributes('aria-pressed')).toBe('false')
    expect(named('ocr_pin')).toHaveLength(1)
  })

  it('the close button hides the panel', async () => {
    const view = await mountPanel()
    await view.find('[data-testid="close"]').trigger('click')
    await flush()
    expect(named('ocr_hide')).toHaveLength(1)
  })

  it.each([
    ['ocr', true],
    ['translate', false],
  ])('"Capture again" after a %s payload hides first, then captures for the same purpose', async (mode, ocr) => {
    const view = await mountPanel()
    await show(payload({ mode }))
    await view.find('[data-testid="capture-again"]').trigger('click')
    await flush()
    const order = core.commands().map((c) => c.cmd).filter((c) => c === 'ocr_hide' || c === 'start_capture')
    expect(order).toEqual(['ocr_hide', 'start_capture'])
    expect(named('start_capture')[0].args).toEqual({ ocr })
  })

  it('reports the card height rounded up after every size change', async () => {
    const view = await mountPanel()
    const heights = [201.2, 340]
    vi.spyOn(view.element as HTMLElement, 'getBoundingClientRect').mockImplementation(
      () => ({ height: heights.shift() ?? 0 }) as DOMRect,
    )
    sizeCallbacks.forEach((run) => run())
    sizeCallbacks.forEach((run) => run())
    await flush()
    expect(named('ocr_resize').map((c) => c.args)).toEqual([{ height: 202 }, { height: 340 }])
  })

  it('marks the header, its title and its spacer as drag regions, not its buttons', async () => {
    const view = await mountPanel()
    expect(view.find('header').attributes(DRAG_REGION_ATTR)).toBe('')
    expect(view.find('.title').attributes(DRAG_REGION_ATTR)).toBe('')
    expect(view.find('.spacer').attributes(DRAG_REGION_ATTR)).toBe('')
    for (const button of view.findAll('header button')) expect(button.attributes(DRAG_REGION_ATTR)).toBeUndefined()
  })
})
