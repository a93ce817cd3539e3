import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import { clipCommands } from '../ipc'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import ClipsView from './ClipsView.vue'
import type { ClipListItem, ClipsStatus } from './clipsModel'

enableAutoUnmount(afterEach)

const NOW = new Date(2026, 5, 10, 12, 0, 0).getTime()

function status(more: Partial<ClipsStatus> = {}): ClipsStatus {
  return { enabled: true, paused: false, total: 3, pinned: 0, max: 500, pasteBack: true, canPaste: true, ...more }
}

function item(id: number, more: Partial<ClipListItem> = {}): ClipListItem {
  return {
    id,
    kind: 'text',
    text: `clip ${id}`,
    chars: 6,
    rich: false,
    files: [],
    w: 0,
    h: 0,
    app: '',
    at: NOW - 30_000,
    pinned: false,
    ...more,
  }
}

interface Setup {
  core: FakeCore
  view: VueWrapper
  rows: () => ClipListItem[]
  setRows: (rows: ClipListItem[]) => void
}

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises()
}

async function mountClips(rows: ClipListItem[] = [item(1), item(2), item(3)], st: ClipsStatus = status()): Promise<Setup> {
  const core = installFakeCore()
  let current = rows
  let currentStatus = st
  core.answer('clips_status', () => currentStatus)
  core.answer('clips_list', () => current)
  core.answer('get_settings', { settings: { uiLang: 'en', shortcuts: { clip: 'Alt+V' } }, shortcutErrors: [] })
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: {} }, missingWarn: false, fallbackWarn: false })
  const view = mount(ClipsView, { global: { plugins: [i18n] }, attachTo: document.body })
  await flush()
  void currentStatus
  return {
    core,
    view,
    rows: () => current,
    setRows: (r) => {
      current = r
    },
  }
}

function sent(core: FakeCore, name: string) {
  return core.commands().filter((c) => c.cmd === name)
}

async function key(init: KeyboardEventInit): Promise<KeyboardEvent> {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
  window.dispatchEvent(event)
  await flush()
  return event
}

const selectedId = (view: VueWrapper) => Number(view.find('.row.selected').attributes('data-id'))

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOW)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('start and show', () => {
  it('loads the status and the list, then tells the core it is ready', async () => {
    const { core, view } = await mountClips()
    const names = core.commands().map((c) => c.cmd)
    expect(names.indexOf('clips_ready')).toBeGreaterThan(names.indexOf('clips_list'))
    expect(sent(core, 'clips_list')[0].args).toEqual({ q: '', kind: '' })
    expect(view.findAll('.row')).toHaveLength(3)
    expect(core.hostCalls().map((c) => c.args.event)).toEqual(
      expect.arrayContaining(['clips:show', 'clips:changed', 'settings:changed']),
    )
  })

  it('each show resets the search, the kind and the selection', async () => {
    const { core, view } = await mountClips()
    await view.find('input.search').setValue('abc')
    await key({ key: 'Tab' })
    await key({ key: 'ArrowDown' })
    window.__KR__?.emit('clips:show', null)
    await flush()
    expect((view.find('input.search').element as HTMLInputElement).value).toBe('')
    expect(sent(core, 'clips_list').at(-1)?.args).toEqual({ q: '', kind: '' })
    expect(selectedId(view)).toBe(1)
  })

  it('shows nothing while the status cannot be read', async () => {
    const core = installFakeCore()
    core.answer('clips_status', new CoreFailure('gone'))
    const view = mount(ClipsView, {
      global: { plugins: [createI18n({ legacy: false, locale: 'en', messages: { en: {} }, missingWarn: false })] },
    })
    await flush()
    expect(view.find('[data-screen]').exists()).toBe(false)
  })
})

describe('the list', () => {
  it('debounces the search by 80 ms and sends the trimmed text once', async () => {
    const { core, view } = await mountClips()
    const before = sent(core, 'clips_list').length
    const input = view.find('input.search')
    await input.setValue(' a')
    await vi.advanceTimersByTimeAsync(50)
    await input.setValue(' ab')
    await vi.advanceTimersByTimeAsync(50)
    await input.setValue(' abc ')
    await vi.advanceTimersByTimeAsync(79)
    expect(sent(core, 'clips_list')).toHaveLength(before)
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(sent(core, 'clips_list').slice(before).map((c) => c.args)).toEqual([{ q: 'abc', kind: '' }])
  })

  it('drops a slow answer to an older request', async () => {
    const { view } = await mountClips()
    let releaseOld: (rows: ClipListItem[]) => void = () => undefined
    const spy = vi.spyOn(clipCommands, 'list')
    spy.mockImplementationOnce(() => new Promise((resolve) => (releaseOld = resolve)))
    spy.mockImplementationOnce(async () => [item(9, { text: 'new' })])
    await view.find('[data-kind="text"]').trigger('click') // old request, held
    await view.find('[data-kind="image"]').trigger('click') // newer request, answers first
    await flush()
    releaseOld([item(8, { text: 'old' })])
    await flush()
    expect(view.findAll('.row').map((r) => r.attributes('data-id'))).toEqual(['9'])
  })

  const kept: [string, ClipListItem[], number][] = [
    ['the same clip stays selected', [item(4), item(1), item(2), item(3)], 2],
    ['a gone clip keeps the index', [item(1), item(3), item(5)], 1],
    ['limited to the new last row', [item(1)], 1],
  ]
  it.each(kept)('after "clips:changed": %s', async (_name, rows, id) => {
    const s = await mountClips()
    await key({ key: 'ArrowDown' }) // clip 2
    s.setRows(rows)
    window.__KR__?.emit('clips:changed', null)
    await flush()
    expect(selectedId(s.view)).toBe(id === 2 ? 2 : rows[Math.min(1, rows.length - 1)].id)
  })

  it('counts characters only past 60', async () => {
    const { view } = await mountClips([item(1, { chars: 60 }), item(2, { chars: 61 })])
    const metas = view.findAll('.meta').map((m) => m.text())
    expect(metas[0]).not.toContain('desktop.clips.chars')
    expect(metas[1]).toContain('desktop.clips.chars')
  })

  it('puts clip text into the page as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__owned=1"><b>bold</b>'
    const { view } = await mountClips([item(1, { text: hostile })])
    const el = view.find('.row .text').element
    expect(el.textContent).toBe(hostile)
    expect(el.querySelector('b, img')).toBeNull()
  })

  it('shows an image through the snip scheme and a file list with its count', async () => {
    const { view } = await mountClips([
      item(7, { kind: 'image', w: 30, h: 20 }),
      item(8, { kind: 'file', files: ['/a/x.txt', '/b/y.png'] }),
    ])
    expect(view.find('.thumb img').attributes('src')).toContain('clip%2F7')
    expect(view.find('.file-names').text()).toBe('desktop.clips.files · x.txt、y.png')
    expect(view.findAll('.meta')[0].text()).toContain('30 × 20')
  })

  it('offers look-up only where a Latin letter or kana is', async () => {
    const { view } = await mountClips([item(1, { text: '123 456' }), item(2, { text: 'abc' })])
    expect(view.find('[data-tool="lookup"]').exists()).toBe(false)
    await key({ key: 'ArrowDown' })
    expect(view.find('[data-tool="lookup"]').exists()).toBe(true)
  })
})

describe('keys', () => {
  it('arrows wrap around and an empty list does not move', async () => {
    const { view } = await mountClips()
    await key({ key: 'ArrowUp' })
    expect(selectedId(view)).toBe(3)
    await key({ key: 'ArrowDown' })
    expect(selectedId(view)).toBe(1)
    await key({ key: 'n', ctrlKey: true })
    expect(selectedId(view)).toBe(2)
    await key({ key: 'p', ctrlKey: true })
    expect(selectedId(view)).toBe(1)
    const empty = await mountClips([])
    const e = await key({ key: 'ArrowDown' })
    expect(e.defaultPrevented).toBe(true)
    expect(empty.view.find('.row').exists()).toBe(false)
  })

  it('Enter pastes the selected clip, Shift+Enter as plain text, not while composing', async () => {
    const { core } = await mountClips()
    await key({ key: 'ArrowDown' })
    await key({ key: 'Enter', isComposing: true })
    expect(sent(core, 'clips_paste')).toHaveLength(0)
    await key({ key: 'Enter' })
    await key({ key: 'Enter', shiftKey: true })
    expect(sent(core, 'clips_paste').map((c) => c.args)).toEqual([
      { id: 2, plain: false },
      { id: 2, plain: true },
    ])
  })

  // A key pressed before the list has caught up with the typing acts on the rows of what was typed.
  const quick: [string, KeyboardEventInit, string, { id: number; plain?: boolean; on?: boolean }][] = [
    ['Enter', { key: 'Enter' }, 'clips_paste', { id: 7, plain: false }],
    ['Ctrl+Shift+2', { key: '@', code: 'Digit2', ctrlKey: true, shiftKey: true }, 'clips_paste', { id: 8, plain: true }],
    ['Ctrl+C', { key: 'c', ctrlKey: true }, 'clips_copy', { id: 7 }],
    ['Super+P', { key: 'p', metaKey: true }, 'clips_pin', { id: 7, on: true }],
    ['Ctrl+Backspace', { key: 'Backspace', ctrlKey: true }, 'clips_delete', { id: 7 }],
  ]
  it.each(quick)('%s right after typing picks from the matches of the search', async (_name, init, cmd, args) => {
    const { core, view } = await mountClips()
    core.answer('clips_list', (a: unknown) =>
      (a as { q: string }).q === 'mat' ? [item(7, { text: 'match 1' }), item(8, { text: 'match 2' })] : [item(1), item(2), item(3)],
    )
    await view.find('input.search').setValue('mat')
    await key(init) // before the 80 ms have passed
    expect(sent(core, cmd).map((c) => c.args)).toEqual([args])
  })

  it('Ctrl+3 with two rows does nothing; Ctrl+Shift+2 pastes the second as plain text', async () => {
    const { core } = await mountClips([item(1), item(2)])
    await key({ key: '3', code: 'Digit3', ctrlKey: true })
    expect(sent(core, 'clips_paste')).toHaveLength(0)
    await key({ key: '@', code: 'Digit2', ctrlKey: true, shiftKey: true })
    await key({ key: '1', code: 'Digit1', metaKey: true })
    expect(sent(core, 'clips_paste').map((c) => c.args)).toEqual([
      { id: 2, plain: true },
      { id: 1, plain: false },
    ])
  })

  it('Escape first clears the search, then hides', async () => {
    const { core, view } = await mountClips()
    await view.find('input.search').setValue('x')
    await key({ key: 'Escape' })
    expect((view.find('input.search').element as HTMLInputElement).value).toBe('')
    expect(sent(core, 'clips_list').at(-1)?.args).toEqual({ q: '', kind: '' })
    expect(sent(core, 'clips_hide')).toHaveLength(0)
    await key({ key: 'Escape' })
    expect(sent(core, 'clips_hide').map((c) => c.args)).toEqual([{ blur: false }])
  })

  it('Tab and Shift+Tab walk the kinds and reload at once', async () => {
    const { core } = await mountClips()
    await key({ key: 'Tab', shiftKey: true })
    await key({ key: 'Tab' })
    await key({ key: 'Tab' })
    expect(sent(core, 'clips_list').slice(-3).map((c) => c.args.kind)).toEqual(['file', '', 'text'])
  })

  it('Ctrl+C copies the clip unless text is selected in the search field', async () => {
    const { core, view } = await mountClips()
    const input = view.find('input.search')
    await input.setValue('hello')
    const el = input.element as HTMLInputElement
    el.focus()
    el.setSelectionRange(0, 3)
    const e = await key({ key: 'c', ctrlKey: true })
    expect(e.defaultPrevented).toBe(false)
    expect(sent(core, 'clips_copy')).toHaveLength(0)
    el.setSelectionRange(5, 5)
    await key({ key: 'c', ctrlKey: true })
    expect(sent(core, 'clips_copy')).toHaveLength(1)
  })

  it('Super+P pins, Ctrl+Backspace deletes, Ctrl+, opens the settings', async () => {
    const { core } = await mountClips([item(1, { pinned: true }), item(2)])
    await key({ key: 'p', metaKey: true })
    await key({ key: 'Backspace', ctrlKey: true })
    await key({ key: ',', ctrlKey: true })
    expect(sent(core, 'clips_pin').map((c) => c.args)).toEqual([{ id: 1, on: false }])
    expect(sent(core, 'clips_delete').map((c) => c.args)).toEqual([{ id: 1 }])
    expect(sent(core, 'open_settings').map((c) => c.args)).toEqual([{ page: 'clip' }])
  })
})

describe('footer, banners and the off screen', () => {
  it('clear needs a second click within 3 s', async () => {
    const { core, view } = await mountClips()
    await view.find('[data-action="clear"]').trigger('click')
    expect(view.find('[data-action="clear"]').text()).toBe('desktop.clips.clearSure')
    await vi.advanceTimersByTimeAsync(3000)
    expect(view.find('[data-action="clear"]').text()).toBe('desktop.clips.clear')
    await view.find('[data-action="clear"]').trigger('click')
    await vi.advanceTimersByTimeAsync(2900)
    await view.find('[data-action="clear"]').trigger('click')
    await flush()
    expect(sent(core, 'clips_clear')).toHaveLength(1)
  })

  it('offers clear only while some clip is unpinned', async () => {
    const { view } = await mountClips([item(1, { pinned: true })], status({ total: 1, pinned: 1 }))
    expect(view.find('[data-action="clear"]').exists()).toBe(false)
  })

  it('a failed paste shows the failure note for 1.6 s', async () => {
    const { core, view } = await mountClips()
    core.answer('clips_paste', new CoreFailure('gone'))
    await key({ key: 'Enter' })
    expect(view.find('.note').text()).toBe('desktop.shot.failed')
    await vi.advanceTimersByTimeAsync(1600)
    expect(view.find('.note').exists()).toBe(false)
  })

  const banners: [string, Partial<ClipsStatus>, string | null][] = [
    ['paused', { paused: true, canPaste: false }, 'paused'],
    ['no permission', { canPaste: false }, 'noAx'],
    ['paste back off', { pasteBack: false, canPaste: false }, null],
  ]
  it.each(banners)('banner: %s', async (_name, more, banner) => {
    const { view } = await mountClips(undefined, status(more))
    const el = view.find('.banner')
    if (banner === null) expect(el.exists()).toBe(false)
    else expect(el.attributes('data-banner')).toBe(banner)
  })

  const storeNotices: [string, Partial<ClipsStatus>, string[]][] = [
    ['a kept damaged file', { kept: '/d/clips/clips-damaged-20260101-120000.db' }, ['kept']],
    ['a history that cannot open', { error: 'unable to open database file' }, ['cant-open']],
    ['nothing to tell', {}, []],
  ]
  it.each(storeNotices)('store notice: %s', async (_name, more, shown) => {
    const { view } = await mountClips(undefined, status(more))
    const notes = view.findAll('.banner.store')
    expect(notes.map((n) => n.attributes('data-banner'))).toEqual(shown)
    for (const n of notes) expect(n.text()).toMatch(/desktop\.clips\.(kept|cantOpen)/)
  })

  it('while the history file is being opened the list says so', async () => {
    const { view } = await mountClips([], status({ loading: true, total: 0 }))
    expect(view.find('.empty').text()).toBe('desktop.clips.loading')
  })

  it('the off screen turns the history on with Enter', async () => {
    const { core, view } = await mountClips([], status({ enabled: false }))
    expect(view.find('[data-screen="off"]').exists()).toBe(true)
    await key({ key: 'Enter' })
    expect(sent(core, 'clips_enable').map((c) => c.args)).toEqual([{ on: true }])
    await key({ key: 'Escape' })
    expect(sent(core, 'clips_hide')).toHaveLength(1)
  })

  it('a blur hides after 120 ms when the page has no focus', async () => {
    const { core } = await mountClips()
    vi.spyOn(document, 'hasFocus').mockReturnValue(false)
    window.dispatchEvent(new Event('blur'))
    await vi.advanceTimersByTimeAsync(119)
    expect(sent(core, 'clips_hide')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(sent(core, 'clips_hide').map((c) => c.args)).toEqual([{ blur: true }])
  })

  it('reads age labels off the clock', async () => {
    const { view } = await mountClips([
      item(1, { at: NOW - 59_000 }),
      item(2, { at: NOW - 61 * 60_000 }),
    ])
    const metas = view.findAll('.meta').map((m) => m.text())
    expect(metas[0]).toContain('desktop.clips.justNow')
    expect(metas[1]).toContain('10:59')
  })
})
