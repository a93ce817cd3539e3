import { nextTick } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CoreFailure, installFakeCore, settle, type FakeCore } from '../ipc/fakeCore'
import { defaultRecord } from '../settings/testing'

let core: FakeCore

// A fresh page for every test: new module state, the given address, an empty body.
async function openPage(address: string): Promise<typeof import('./boot')> {
  vi.resetModules()
  history.replaceState(null, '', address)
  document.body.innerHTML = '<div id="app"></div>'
  document.documentElement.removeAttribute('data-view')
  document.documentElement.lang = 'zh-CN'
  return import('./boot')
}

// Stand-in views carry data-pending-view, built ones data-view-root.
function shownView(): string | null {
  const root = document.querySelector('[data-pending-view], [data-view-root]')
  return root?.getAttribute('data-pending-view') ?? root?.getAttribute('data-view-root') ?? null
}

// The core always sends a whole record; these tests vary only its language.
function record(uiLang: unknown) {
  return { ...defaultRecord(), uiLang } as ReturnType<typeof defaultRecord>
}

function preferLanguages(list: string[]): void {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(list)
}

beforeEach(() => {
  core = installFakeCore()
  core.answer('get_settings', { settings: record('zh-CN'), shortcutErrors: [] })
  core.answer('app|version', '0.9.1')
  // The settings view shows itself once it has the platform record.
  core.answer('platform_info', { os: 'linux', osVersion: '12', keyStyle: 'pc', capabilities: {} })
})
afterEach(() => {
  vi.restoreAllMocks()
})

describe('bootPage: view selection', () => {
  const cases: [string, string, string | null, string][] = [
    ['no query shows settings and marks it', '/index.html', 'settings', 'settings'],
    ['an empty view shows settings with an empty mark', '/index.html?view=', '', 'settings'],
    ['a pin window shows the pin view; the number is not used', '/index.html?view=pin&n=3', 'pin', 'pin'],
    ['an overlay without a display index shows the overlay', '/index.html?view=snip', 'snip', 'snip'],
    ['an overlay with its display index', '/index.html?view=snip&i=1', 'snip', 'snip'],
    ['a settings window with a first page', '/index.html?view=settings&page=clip', 'settings', 'settings'],
    ['an unknown view shows settings but keeps its own mark', '/index.html?view=pin-3', 'pin-3', 'settings'],
    ['the recording frame', '/index.html?view=recframe', 'recframe', 'recframe'],
  ]
  // The first case pays the cold import of every view, which takes seconds on a loaded machine.
  it.each(cases)(
    '%s',
    async (_name, address, mark, view) => {
      const { bootPage } = await openPage(address)
      await bootPage()
      expect(document.documentElement.getAttribute('data-view')).toBe(mark)
      expect(shownView()).toBe(view)
    },
    30_000,
  )

  it('marks the document before the settings call has answered, and mounts only after', async () => {
    const release = core.hold('get_settings')
    const { bootPage } = await openPage('/index.html?view=panel')
    const booted = bootPage()
    await settle()
    expect(document.documentElement.getAttribute('data-view')).toBe('panel')
    expect(shownView()).toBeNull()
    release()
    await booted
    expect(shownView()).toBe('panel')
  })
})

describe('bootPage: first language', () => {
  it('with uiLang ja the first frame is already Japanese', async () => {
    core.answer('get_settings', { settings: record('ja'), shortcutErrors: [] })
    const { bootPage } = await openPage('/index.html?view=settings')
    await bootPage()
    await settle()
    expect(document.querySelector('h1')?.textContent).toBe('一般')
    expect(document.documentElement.lang).toBe('ja')
  })

  it('when get_settings rejects the page still opens, in the preferred language', async () => {
    // Only the shell's call fails; the settings view asks again and shows itself.
    let calls = 0
    core.answer('get_settings', () =>
      calls++ === 0 ? new CoreFailure('store broken') : { settings: record('en'), shortcutErrors: [] },
    )
    preferLanguages(['en-GB'])
    const { bootPage } = await openPage('/index.html?view=settings')
    await bootPage()
    await settle()
    expect(document.querySelector('h1')?.textContent).toBe('General')
    expect(document.documentElement.lang).toBe('en')
  })

  const malformed: [string, unknown][] = [
    ['no settings record', { shortcutErrors: [] }],
    ['a null reply', null],
    ['a uiLang that is not text', { settings: record(7) }],
  ]
  it.each(malformed)('a reply with %s counts as auto', async (_name, reply) => {
    core.answer('get_settings', reply)
    preferLanguages(['ja-JP'])
    const { bootPage } = await openPage('/index.html?view=settings')
    await bootPage()
    expect(document.documentElement.lang).toBe('ja')
  })

  it('the settings view shows the product name and the host version', async () => {
    const { bootPage } = await openPage('/index.html')
    await bootPage()
    await settle()
    const text = document.body.textContent ?? ''
    expect(text).toContain('Corvane Capture')
    expect(text).toContain('0.9.1')
  })
})

describe('App: language follows the settings', () => {
  it('"settings:changed" switches the texts of an open window at once', async () => {
    const { bootPage } = await openPage('/index.html?view=settings')
    await bootPage()
    await settle()
    expect(document.querySelector('h1')?.textContent).toBe('通用')
    expect(core.hostCalls('event|listen').map((c) => c.args.event)).toContain('settings:changed')

    window.__KR__?.emit('settings:changed', record('en'))
    // The en chunk is fetched first; the switch lands when html lang changes.
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('en'))
    await nextTick()
    expect(document.querySelector('h1')?.textContent).toBe('General')
  })

  it('a failed subscription leaves the view open', async () => {
    core.answer('event|listen', new CoreFailure('not allowed'))
    const { bootPage } = await openPage('/index.html?view=settings')
    await bootPage()
    await settle()
    expect(shownView()).toBe('settings')
  })
})
