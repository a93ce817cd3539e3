import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { accountState } from '../account/accountState'
import {
  CoreFailure,
  enTexts,
  flush,
  installOcrCore,
  stubResizeObserver,
  testSettings,
  type OcrCore,
} from '../ocr/testing'
import PanelView from './PanelView.vue'

enableAutoUnmount(afterEach)

let core: OcrCore
let sizeCallbacks: (() => void)[]

const hello = { id: 1, word: 'hello', translation: '你好', brief: '你好', exchange: [] }

beforeEach(() => {
  core = installOcrCore()
  core.answer('platform_info', { os: 'linux', keyStyle: 'pc', capabilities: { localTranslate: false } })
  core.answer('get_settings', {
    settings: testSettings({ shortcuts: { lookup: 'Alt+D', capture: 'Alt+T' } }),
    shortcutErrors: [],
  })
  core.answerApi('/plugin/vocab/x/pick', null)
  core.answerApi('/translate/text', (body: { lines: string[] }) => ({ tr: [`T(${body.lines[0]})`] }))
  accountState.signedIn = true
  sizeCallbacks = stubResizeObserver()
})

afterEach(() => vi.unstubAllGlobals())

const payload = (change: Record<string, unknown> = {}) => ({
  seq: 1,
  action: 'lookup',
  text: 'hello',
  from: 'selection',
  app: { name: 'Editor', title: null },
  error: null,
  ...change,
})

async function mountPanel() {
  const view = mount(PanelView, { global: { plugins: [enTexts()] }, attachTo: document.body })
  await flush()
  return view
}

async function show(value: unknown) {
  window.__KR__?.emit('panel:show', value)
  await flush()
}

const named = (name: string) => core.commands().filter((c) => c.cmd === name)
const state = (view: ReturnType<typeof mount>) => view.find('.panel-card').attributes('data-state')

describe('PanelView: the state of a payload', () => {
  it.each([
    ['pin action: clipboard empty', { action: 'pin', error: 'clipEmpty', text: '' }, 'clipEmpty', 'Pin from clipboard'],
    ['capture with noScreen', { action: 'capture', from: 'capture', error: 'noScreen', text: '' }, 'noScreen', 'Translate screenshot'],
    ['capture with captureFailed', { action: 'capture', error: 'captureFailed', text: '' }, 'captureFailed', 'Translate screenshot'],
    ['capture with another error', { action: 'capture', error: 'empty', text: '' }, 'unsupported', 'Translate screenshot'],
    ['capture without an error: the idle hint', { action: 'capture', from: 'capture', text: '' }, 'capture', 'Translate screenshot'],
    ['no permission', { error: 'noPermission', text: '' }, 'perm', 'Translate selection'],
    ['empty error', { error: 'empty', text: '' }, 'empty', 'Translate selection'],
    ['unsupported error', { error: 'unsupported', text: '' }, 'unsupported', 'Translate selection'],
    ['empty text', { text: '' }, 'empty', 'Translate selection'],
    ['a sentence', { text: 'I like coffee, really.' }, 'sentence', 'Translate selection'],
    ['an English word', { text: 'hello' }, 'en', 'Translate selection'],
  ])('%s', async (_name, change, expected, title) => {
    core.answerApi('/plugin/vocab/x/pick', { word: hello })
    const view = await mountPanel()
    await show(payload(change))
    expect(state(view)).toBe(expected)
    expect(view.find('[data-testid="title"]').text()).toBe(title)
  })

  it('capture from snip without screen access has the snip title and the text without a key', async () => {
    const view = await mountPanel()
    await show(payload({ action: 'capture', from: 'snip', error: 'noScreen', text: '' }))
    expect(view.find('[data-testid="title"]').text()).toBe('Screenshot')
    expect(view.find('[data-testid="no-screen"]').text()).toContain('then press the shortcut again')
  })

  it('capture without an error and empty text shows only the idle hint', async () => {
    const view = await mountPanel()
    await show(payload({ action: 'capture', from: 'capture', text: '' }))
    expect(view.find('[data-testid="body"]').text()).toBe(
      'Press the shortcut and drag over part of the screen to read and translate it.',
    )
  })

  it('shows the app line', async () => {
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    expect(view.find('[data-testid="from"]').text()).toBe('in Editor')
  })
})

describe('PanelView: guidance', () => {
  it('no permission names the look-up shortcut and hides the panel before opening the pane', async () => {
    const view = await mountPanel()
    await show(payload({ error: 'noPermission', text: '' }))
    expect(view.find('[data-testid="perm"]').text()).toContain('then press Alt+D again')
    await view.find('[data-testid="perm-open"]').trigger('click')
    await flush()
    const order = core.commands().map((c) => c.cmd).filter((c) => c === 'hide_panel' || c === 'open_permission_settings')
    expect(order).toEqual(['hide_panel', 'open_permission_settings'])
    expect(named('open_permission_settings')[0].args).toEqual({ id: 'accessibility' })
  })

  it('noScreen opens the screen pane after hiding', async () => {
    const view = await mountPanel()
    await show(payload({ action: 'capture', from: 'capture', error: 'noScreen', text: '' }))
    expect(view.find('[data-testid="no-screen"]').text()).toContain('then press Alt+T again')
    await view.find('[data-testid="perm-open"]').trigger('click')
    await flush()
    expect(named('open_permission_settings')[0].args).toEqual({ id: 'screen' })
    expect(core.commands().findIndex((c) => c.cmd === 'hide_panel')).toBeLessThan(
      core.commands().findIndex((c) => c.cmd === 'open_permission_settings'),
    )
  })

  it.each([
    ['with a capture shortcut', { lookup: 'Alt+D', capture: 'Alt+T' }, 'Translate Screenshot (Alt+T).'],
    ['without one', { lookup: 'Alt+D', capture: '' }, 'try Translate Screenshot.'],
  ])('empty text %s', async (_name, shortcuts, tail) => {
    core.answer('get_settings', { settings: testSettings({ shortcuts }), shortcutErrors: [] })
    const view = await mountPanel()
    await show(payload({ error: 'empty', text: '' }))
    expect(view.find('[data-testid="empty"]').text()).toContain(tail)
  })

  it('"Type a word instead…" hides the panel, then opens the input window', async () => {
    const view = await mountPanel()
    await show(payload({ error: 'empty', text: '' }))
    await view.find('[data-testid="type-instead"]').trigger('click')
    await flush()
    const order = core.commands().map((c) => c.cmd).filter((c) => c === 'hide_panel' || c === 'open_input')
    expect(order).toEqual(['hide_panel', 'open_input'])
  })
})

describe('PanelView: dictionary look-ups', () => {
  it('a word not in the list shows the sentence with the note and a translation', async () => {
    const view = await mountPanel()
    await show(payload({ text: 'blorp' }))
    expect(state(view)).toBe('sentence')
    expect(view.find('[data-testid="note"]').text()).toBe('“blorp” isn’t in the word list yet. We’ve noted it.')
    expect(view.find('[data-testid="translation"]').text()).toBe('T(blorp)')
  })

  it('a Japanese word shows the Japanese card with its star state', async () => {
    core.answerApi('/plugin/nihongo/x/pick', { word: { id: 'n1', display: '猫', kana: 'ねこ', zh: ['猫'] }, starred: 1 })
    const view = await mountPanel()
    await show(payload({ text: '「猫」' }))
    expect(core.api('/plugin/nihongo/x/pick')[0].query).toEqual({ q: '猫' })
    expect(view.find('[data-testid="ja-card"]').exists()).toBe(true)
    expect(view.find('[data-testid="star"]').text()).toBe('Added ✓')
  })

  it('a Japanese word not in the list shows the note', async () => {
    core.answerApi('/plugin/nihongo/x/pick', {})
    const view = await mountPanel()
    await show(payload({ text: '猫' }))
    expect(view.find('[data-testid="note"]').text()).toBe('This word isn’t in the Japanese word list.')
  })

  it('a failed pick shows the service message in the error state', async () => {
    core.answerApi('/plugin/vocab/x/pick', new CoreFailure({ code: 500, message: 'service down' }))
    const view = await mountPanel()
    await show(payload())
    expect(state(view)).toBe('error')
    expect(view.find('[data-testid="message"]').text()).toBe('service down')
  })

  it('two payloads in quick succession: the first card never replaces the second', async () => {
    const pending: ((value: unknown) => void)[] = []
    core.answerApi('/plugin/vocab/x/pick', () => new Promise((resolve) => pending.push(resolve)))
    const view = await mountPanel()
    await show(payload({ seq: 1, text: 'first' }))
    await show(payload({ seq: 2, text: 'second' }))
    pending[1]({ word: { ...hello, id: 2, word: 'second' } })
    await flush()
    pending[0]({ word: { ...hello, id: 1, word: 'first' } })
    await flush()
    expect(view.find('[data-testid="headword"]').text()).toBe('second')
  })

  it('a payload arriving before panel_current answers is not overwritten by the older current one', async () => {
    const release = core.hold('panel_current')
    core.answer('panel_current', payload({ seq: 1, text: 'I like tea, really.' }))
    const view = mount(PanelView, { global: { plugins: [enTexts()] }, attachTo: document.body })
    await flush()
    await show(payload({ seq: 2, text: 'I like coffee, really.' }))
    release()
    await flush()
    expect(view.find('[data-testid="sentence"]').text()).toBe('I like coffee, really.')
  })

  it('shows the current payload at mount when no event came', async () => {
    core.answer('panel_current', payload({ seq: 4, text: 'I like tea, really.' }))
    const view = await mountPanel()
    expect(view.find('[data-testid="sentence"]').text()).toBe('I like tea, really.')
  })
})

describe('PanelView: signed out', () => {
  it.each([
    ['with on-device translation: the sentence, the note and a translation', true, 'sentence'],
    ['without: the sign-in box', false, 'login'],
  ])('"hello" %s', async (_name, local, expected) => {
    accountState.signedIn = false
    core.answer('platform_info', { os: 'linux', keyStyle: 'pc', capabilities: { localTranslate: local } })
    core.answer('get_settings', { settings: testSettings({ translate: 'local', targetLang: 'es' }), shortcutErrors: [] })
    core.answer('translate_local', { ok: true, text: 'hola', from: 'en', to: 'es', code: null })
    const view = await mountPanel()
    await show(payload())
    expect(state(view)).toBe(expected)
    expect(core.api('/plugin/vocab/x/pick')).toHaveLength(0)
    if (local) {
      expect(view.find('[data-testid="note"]').text()).toBe('Sign in to look up words and add them to your word book.')
      expect(view.find('[data-testid="translation"]').text()).toBe('hola')
    } else {
      await view.find('[data-testid="sign-in"]').trigger('click')
      await flush()
      expect(named('open_account')).toHaveLength(1)
    }
  })

  it.each([
    ['the sign-in box', false],
    ['the sentence with the sign-in note', true],
  ])('signing in while %s shows the card without a new payload', async (_name, local) => {
    accountState.signedIn = false
    core.answer('platform_info', { os: 'linux', keyStyle: 'pc', capabilities: { localTranslate: local } })
    core.answerApi('/plugin/vocab/x/pick', { word: hello })
    const view = await mountPanel()
    await show(payload())
    accountState.signedIn = true
    await flush()
    expect(state(view)).toBe('en')
    expect(view.find('[data-testid="headword"]').text()).toBe('hello')
  })

  it('a word picked in a sentence asks to sign in, and signing in looks it up', async () => {
    accountState.signedIn = false
    core.answer('platform_info', { os: 'linux', keyStyle: 'pc', capabilities: { localTranslate: true } })
    core.answerApi('/plugin/vocab/x/pick', { word: { ...hello, word: 'coffee' } })
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    await view.findAll('[data-testid="word"]')[2].trigger('click')
    await flush()
    expect(view.find('[data-testid="pick"]').text()).toContain('Sign in to look up words')
    accountState.signedIn = true
    await flush()
    // The payload is shown again from the start: the pick is cleared.
    expect(state(view)).toBe('sentence')
    expect(view.find('[data-testid="pick"]').exists()).toBe(false)
  })
})

describe('PanelView: words of a sentence', () => {
  it('the tap hint shows until a word is picked, and the pick shows its card', async () => {
    core.answerApi('/plugin/vocab/x/pick', (body: unknown) => body)
    core.answer('api_call', (args: Record<string, unknown>) =>
      args.path === '/plugin/vocab/x/pick'
        ? { word: { ...hello, id: 3, word: String((args.query as { q: string }).q).toLowerCase() } }
        : { tr: ['T'] },
    )
    const view = await mountPanel()
    await show(payload({ text: 'I like "coffee", really.' }))
    expect(view.findAll('[data-testid="word"]').map((w) => w.text())).toEqual(['I', 'like', 'coffee', 'really'])
    expect(view.find('[data-testid="tap-word"]').exists()).toBe(true)
    await view.findAll('[data-testid="word"]')[2].trigger('click')
    await flush()
    expect(view.find('[data-testid="tap-word"]').exists()).toBe(false)
    expect(view.find('[data-testid="pick"] [data-testid="headword"]').text()).toBe('coffee')
    expect(view.findAll('[data-testid="word"]')[2].classes()).toContain('picked')
    // The translation stays.
    expect(view.find('[data-testid="translation"]').exists()).toBe(true)
  })

  it('a later pick wins over an earlier one that answers last', async () => {
    const pending = new Map<string, (value: unknown) => void>()
    core.answer('api_call', (args: Record<string, unknown>) => {
      if (args.path !== '/plugin/vocab/x/pick') return { tr: ['T'] }
      const q = (args.query as { q: string }).q
      return new Promise((resolve) => pending.set(q, resolve))
    })
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    const words = view.findAll('[data-testid="word"]')
    await words[1].trigger('click')
    await words[2].trigger('click')
    await flush()
    pending.get('coffee')!({ word: { ...hello, id: 5, word: 'coffee' } })
    await flush()
    pending.get('like')!({ word: { ...hello, id: 6, word: 'like' } })
    await flush()
    expect(view.find('[data-testid="pick"] [data-testid="headword"]').text()).toBe('coffee')
  })

  it.each([
    ['not in the list', null, 'coffee: not in the word list yet (noted)'],
    ['a failure keeps the translation', new CoreFailure({ code: 500, message: 'oops' }), 'oops'],
  ])('a picked word %s', async (_name, answer, text) => {
    core.answer('api_call', (args: Record<string, unknown>) =>
      args.path === '/plugin/vocab/x/pick' ? answer : { tr: ['T'] },
    )
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    await view.findAll('[data-testid="word"]')[2].trigger('click')
    await flush()
    expect(view.find('[data-testid="pick"]').text()).toBe(text)
    expect(view.find('[data-testid="translation"]').text()).toBe('T')
  })
})

describe('PanelView: pin, hide, height, settings', () => {
  it('the pin button flips and sends the state; "panel:hidden" unpins silently and stops sound and speech', async () => {
    const cancel = vi.fn()
    vi.stubGlobal('speechSynthesis', { cancel, speak: () => undefined })
    vi.stubGlobal('SpeechSynthesisUtterance', class {})
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    await view.find('[data-testid="pin"]').trigger('click')
    await flush()
    expect(named('panel_pin').map((c) => c.args)).toEqual([{ on: true }])
    expect(view.find('[data-testid="pin"]').attributes('title')).toBe('Unpin')
    window.__KR__?.emit('panel:hidden', null)
    await flush()
    expect(view.find('[data-testid="pin"]').attributes('aria-pressed')).toBe('false')
    expect(named('panel_pin')).toHaveLength(1)
    expect(cancel).toHaveBeenCalled()
  })

  it('the close button hides the panel', async () => {
    const view = await mountPanel()
    await view.find('[data-testid="close"]').trigger('click')
    await flush()
    expect(named('hide_panel')).toHaveLength(1)
  })

  it('reports the card height rounded up after every change', async () => {
    const view = await mountPanel()
    const card = view.find('.panel-card').element as HTMLElement
    card.getBoundingClientRect = () => ({ height: 180.2 }) as DOMRect
    sizeCallbacks.forEach((run) => run())
    await flush()
    expect(named('panel_resize').map((c) => c.args)).toEqual([{ height: 181 }])
  })

  it('the translation box takes new languages from "settings:changed"', async () => {
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    window.__KR__?.emit('settings:changed', testSettings({ targetLang: 'ja' }))
    await flush()
    expect(core.api('/translate/text').map((a) => (a.body as { to: string }).to)).toEqual(['zh-Hans', 'ja'])
    expect(view.find('[data-testid="target"]').element).toHaveProperty('value', 'ja')
  })

  it('the download of a missing pair pins the panel', async () => {
    core.answer('platform_info', { os: 'linux', keyStyle: 'pc', capabilities: { localTranslate: true } })
    core.answer('get_settings', { settings: testSettings({ translate: 'local', targetLang: 'es' }), shortcutErrors: [] })
    core.answer('translate_local', { ok: false, text: '', from: 'en', to: 'es', code: 'notInstalled' })
    core.answer('translate_prepare', new CoreFailure({ code: 'prepare', detail: 'userCancelled' }))
    const view = await mountPanel()
    await show(payload({ text: 'I like coffee, really.' }))
    await view.find('[data-testid="download"]').trigger('click')
    await flush()
    expect(named('panel_pin').map((c) => c.args)).toEqual([{ on: true }])
    expect(view.find('[data-testid="pin"]').attributes('aria-pressed')).toBe('true')
  })
})
