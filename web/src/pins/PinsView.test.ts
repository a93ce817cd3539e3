import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import PinsView from './PinsView.vue'
import type { PinsListItem } from './pinsModel'

enableAutoUnmount(afterEach)

const NOW = new Date(2026, 11, 16, 14, 30, 0).getTime()

function item(id: string, more: Partial<PinsListItem> = {}): PinsListItem {
  return { id, kind: 'image', w: 300, h: 200, scale: 2, at: NOW - 60_000, open: false, through: false, ...more }
}

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises()
}

interface Setup {
  core: FakeCore
  view: VueWrapper
  setRows: (rows: PinsListItem[]) => void
}

async function mountPins(
  rows: PinsListItem[] = [item('1'), item('2', { open: true })],
  shortcuts: Record<string, string> | null = { pin: 'Alt+P', pinToggle: 'CmdOrCtrl+Shift+H' },
): Promise<Setup> {
  const core = installFakeCore()
  let current = rows
  core.answer('pins_list', () => current)
  core.answer(
    'get_settings',
    shortcuts ? { settings: { uiLang: 'en', shortcuts }, shortcutErrors: [] } : new CoreFailure('store'),
  )
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false, fallbackWarn: false })
  const view = mount(PinsView, { global: { plugins: [i18n] }, attachTo: document.body })
  await flush()
  return { core, view, setRows: (r) => (current = r) }
}

const sent = (core: FakeCore, name: string) => core.commands().filter((c) => c.cmd === name)
const tile = (view: VueWrapper, id: string) => view.find(`.tile[data-id="${id}"]`)

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOW)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('loading', () => {
  it('lists the tiles newest first with lazy thumbnails and reloads on pins:changed', async () => {
    const { core, view, setRows } = await mountPins()
    expect(view.findAll('.tile').map((t) => t.attributes('data-id'))).toEqual(['1', '2'])
    const img = tile(view, '1').find('img')
    expect(img.attributes('src')).toBe('snip://localhost/pin%2F1?s=t')
    expect(img.attributes('loading')).toBe('lazy')
    expect(core.hostCalls().map((c) => c.args.event)).toContain('pins:changed')

    setRows([item('3', { kind: 'text', w: 0, h: 0, text: 'a card' })])
    window.__KR__?.emit('pins:changed', null)
    await flush()
    expect(view.findAll('.tile').map((t) => t.attributes('data-id'))).toEqual(['3'])
    expect(tile(view, '3').find('.thumb .text').text()).toBe('a card')
    expect(tile(view, '3').find('.size').text()).toBe('Text')
    expect(sent(core, 'pins_list')).toHaveLength(2)
  })

  it.each([
    ['an empty library', [] as PinsListItem[] | CoreFailure],
    ['a failed list', new CoreFailure('broken')],
  ])('%s shows the empty state with the pin shortcut', async (_name, reply) => {
    const core = installFakeCore()
    core.answer('pins_list', reply)
    core.answer('get_settings', { settings: { shortcuts: { pin: 'Alt+P' } } })
    const i18n = createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false })
    const view = mount(PinsView, { global: { plugins: [i18n] } })
    await flush()
    expect(view.find('[data-screen="empty"]').text()).toContain('Nothing pinned yet')
    expect(view.find('.empty-how').text()).toBe(
      'Copy an image or some text and press Alt+P, or press T while taking a screenshot',
    )
  })

  it.each([
    ['both shortcuts', { pin: 'Alt+P', pinToggle: 'CmdOrCtrl+Shift+H' }, 'Alt+P', 'Ctrl+Shift+H'],
    ['an empty toggle', { pin: 'Super+P', pinToggle: '' }, 'Super+P', '—'],
    ['no settings', null, '—', '—'],
  ])('the footer tip with %s', async (_name, shortcuts, paste, toggle) => {
    const { view } = await mountPins(undefined, shortcuts)
    expect(view.find('.tip').text()).toBe(
      `${paste} pins from the clipboard · ${toggle} shows / hides all · Kept on this computer only, up to 200`,
    )
  })
})

describe('tiles', () => {
  it('time labels: today only the time, another day month, day and time', async () => {
    const { view } = await mountPins([
      item('1', { at: new Date(2026, 11, 16, 8, 7).getTime() }),
      item('2', { at: new Date(2026, 10, 3, 21, 45).getTime() }),
    ])
    expect(tile(view, '1').find('.time').text()).toBe('08:07')
    expect(tile(view, '2').find('.time').text()).toBe('11/3 21:45')
    expect(tile(view, '1').find('.size').text()).toBe('300 × 200')
  })

  it.each([
    ['closed: no badge, a delete button', {}, null, true],
    ['open: pinned badge, no delete', { open: true }, 'Pinned', false],
    ['open and click-through: only the click-through badge', { open: true, through: true }, 'Click-through', false],
  ])('%s', async (_name, more, badge, deletable) => {
    const { view } = await mountPins([item('1', more)])
    const badges = tile(view, '1').findAll('.badge')
    expect(badges.map((b) => b.text())).toEqual(badge ? [badge] : [])
    expect(tile(view, '1').find('[data-tool="delete"]').exists()).toBe(deletable)
  })

  it('a tile click reopens; the tool buttons never reach the tile', async () => {
    const { core, view } = await mountPins()
    await tile(view, '1').trigger('click')
    expect(sent(core, 'pins_open').map((c) => c.args)).toEqual([{ id: '1' }])
    await tile(view, '1').find('[data-tool="delete"]').trigger('click')
    await tile(view, '1').find('[data-tool="copy"]').trigger('click')
    await tile(view, '1').find('[data-tool="save"]').trigger('click')
    await flush()
    expect(sent(core, 'pins_open')).toHaveLength(1)
    expect(sent(core, 'pins_delete').map((c) => c.args)).toEqual([{ id: '1' }])
    expect(sent(core, 'pins_copy').map((c) => c.args)).toEqual([{ id: '1' }])
    expect(sent(core, 'pins_save').map((c) => c.args)).toEqual([{ id: '1', stamp: '2026-12-16 14.30.00' }])
  })
})

describe('notes', () => {
  it.each([
    ['copy succeeds', 'pins_copy', null, 'copy', 'Copied'],
    ['copy fails', 'pins_copy', new CoreFailure('gone'), 'copy', "That didn't work, try again"],
    ['save fails', 'pins_save', new CoreFailure('gone'), 'save', "That didn't work, try again"],
    ['save succeeds: no note', 'pins_save', null, 'save', ''],
  ])('%s', async (_name, command, reply, tool, want) => {
    const { core, view } = await mountPins()
    core.answer(command, reply)
    await tile(view, '1').find(`[data-tool="${tool}"]`).trigger('click')
    await flush()
    expect(view.find('[data-note]').exists() ? view.find('[data-note]').text() : '').toBe(want)
  })

  it('a note goes after 1500 ms and a new one restarts the time', async () => {
    const { view } = await mountPins()
    await tile(view, '1').find('[data-tool="copy"]').trigger('click')
    await flush()
    vi.advanceTimersByTime(1000)
    await tile(view, '2').find('[data-tool="copy"]').trigger('click')
    await flush()
    vi.advanceTimersByTime(1000)
    await flush()
    expect(view.find('[data-note]').exists()).toBe(true)
    vi.advanceTimersByTime(500)
    await flush()
    expect(view.find('[data-note]').exists()).toBe(false)
  })
})

describe('header', () => {
  it('counts and shows each button only when it applies', async () => {
    const { view } = await mountPins([item('1', { open: true, through: true }), item('2', { open: true }), item('3')])
    expect(view.find('.count').text()).toBe('3 items · 2 pinned now')
    expect(view.find('[data-action="through-off"]').text()).toBe('Turn Off Click Through (1)')
    expect(view.find('[data-action="close-all"]').exists()).toBe(true)
    expect(view.find('[data-action="clear"]').exists()).toBe(true)
  })

  it('with every pin open there is no clear button', async () => {
    const { view } = await mountPins([item('1', { open: true }), item('2', { open: true })])
    expect(view.find('[data-action="clear"]').exists()).toBe(false)
    expect(view.find('[data-action="through-off"]').exists()).toBe(false)
    expect(view.findAll('[data-tool="delete"]')).toHaveLength(0)
  })

  it.each([
    ['declined: nothing is sent', false, 0],
    ['accepted: pins_clear', true, 1],
  ])('clear asks first, %s', async (_name, answer, calls) => {
    const { core, view } = await mountPins()
    const confirm = vi.fn(() => answer)
    vi.stubGlobal('confirm', confirm)
    await view.find('[data-action="clear"]').trigger('click')
    await flush()
    expect(confirm).toHaveBeenCalledWith('Clear the library? Pins on screen are kept.')
    expect(sent(core, 'pins_clear')).toHaveLength(calls)
  })

  it('close all and click-through off send their commands; the list changes only on pins:changed', async () => {
    const { core, view, setRows } = await mountPins([item('1', { open: true, through: true })])
    await view.find('[data-action="through-off"]').trigger('click')
    await view.find('[data-action="close-all"]').trigger('click')
    await flush()
    expect(sent(core, 'pins_through_off')).toHaveLength(1)
    expect(sent(core, 'pin_close_all')).toHaveLength(1)
    expect(view.find('[data-action="through-off"]').exists()).toBe(true)
    setRows([item('1')])
    window.__KR__?.emit('pins:changed', null)
    await flush()
    expect(view.find('[data-action="through-off"]').exists()).toBe(false)
    expect(view.find('[data-action="close-all"]').exists()).toBe(false)
  })
})
