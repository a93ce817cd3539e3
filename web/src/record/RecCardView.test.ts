import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import RecCardView from './RecCardView.vue'

enableAutoUnmount(afterEach)

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises()
}

const card = (more: Record<string, unknown> = {}) => ({
  seq: 1,
  kind: 'screen',
  path: '/v/Rec 2026-12-16 10.00.00.mp4',
  name: 'Rec 2026-12-16 10.00.00.mp4',
  duration: 3,
  error: null,
  note: null,
  parts: [],
  ...more,
})

interface Mounted {
  core: FakeCore
  view: VueWrapper
  emit: (p: unknown) => Promise<void>
}

async function mountCard(first: unknown = null, os: unknown = 'linux'): Promise<Mounted> {
  const core = installFakeCore()
  core.answer('rec_card_current', first)
  core.answer('platform_info', os instanceof CoreFailure ? os : { os, osVersion: '12', keyStyle: 'pc' })
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false, fallbackWarn: false })
  const view = mount(RecCardView, { global: { plugins: [i18n] } })
  await flush()
  const emit = async (payload: unknown) => {
    window.__KR__?.emit('rec:card', payload)
    await flush()
  }
  return { core, view, emit }
}

const actions = (core: FakeCore) =>
  core
    .commands()
    .filter((c) => c.cmd === 'rec_card_action')
    .map((c) => c.args.action)
const buttons = (view: VueWrapper) => view.findAll('.actions button').map((b) => b.text())

describe('RecCardView start-up', () => {
  it.each([
    ['no card', null],
    ['a failed query', new CoreFailure('x')],
  ])('%s shows nothing until a card arrives', async (_name, reply) => {
    const { core, view, emit } = await mountCard(reply)
    expect(core.hostCalls().some((c) => c.args.event === 'rec:card')).toBe(true)
    expect(view.find('.card').exists()).toBe(false)
    await emit(card())
    expect(view.find('.card').exists()).toBe(true)
  })

  it('shows the card of the start-up query; a null event hides it', async () => {
    const { view, emit } = await mountCard(card({ kind: 'audio', name: 'a.m4a' }))
    expect(view.find('.name').text()).toBe('a.m4a')
    await emit(null)
    expect(view.find('.card').exists()).toBe(false)
  })
})

describe('RecCardView finished recording', () => {
  const summaries: [string, Record<string, unknown>, string][] = [
    ['audio', { kind: 'audio', duration: 3.2 }, 'Audio 00:03 · saved'],
    ['screen, rounded', { duration: 74.6 }, 'Screen recording 01:15 · saved'],
    ['over an hour', { duration: 3725 }, 'Screen recording 1:02:05 · saved'],
    ['a negative duration', { duration: -3 }, 'Screen recording 00:00 · saved'],
    ['three parts', { duration: 59, parts: ['a', 'b', 'c'] }, 'Screen recording 00:59 · saved · 3 parts'],
    ['one part reads no parts', { parts: ['a'] }, 'Screen recording 00:03 · saved'],
    [
      'interrupted in two parts',
      { kind: 'audio', parts: ['a', 'b'], note: 'broken' },
      'Audio 00:03 · saved · 2 parts · Interrupted; what was recorded is saved',
    ],
    [
      'cut short by a full disk',
      { note: 'full' },
      'Screen recording 00:03 · saved · The disk is full; what was recorded up to then is saved',
    ],
    [
      'saved elsewhere',
      { note: 'moved' },
      'Screen recording 00:03 · saved · The recording folder was unavailable, so it is saved in Videos',
    ],
  ]
  it.each(summaries)('the summary of %s', async (_name, more, text) => {
    const { view } = await mountCard(card(more))
    expect(view.find('.summary').text()).toBe(text)
  })

  it('the name is cut by the layout with the whole name as its tooltip', async () => {
    const long = `${'very long name '.repeat(8)}.mp4`
    const { view } = await mountCard(card({ name: long }))
    expect(view.find('.name').attributes('title')).toBe(long)
  })

  const offers: [string, Record<string, unknown>, string[]][] = [
    ['a screen recording', {}, ['Play', 'Show in Folder', 'Make GIF', 'Delete']],
    ['a screen recording in three parts', { parts: ['a', 'b', 'c'] }, ['Play', 'Show in Folder', 'Delete']],
    ['an audio recording', { kind: 'audio' }, ['Play', 'Show in Folder', 'Delete']],
  ]
  it.each(offers)('%s offers %j', async (_name, more, labels) => {
    const { view } = await mountCard(card(more))
    expect(buttons(view)).toEqual(labels)
    expect(view.find('.badge.rec').exists()).toBe(true)
  })

  it.each([
    ['mac', 'Show in Finder'],
    ['linux', 'Show in Folder'],
    ['windows', 'Show in Folder'],
    [new CoreFailure('x'), 'Show in Finder'],
  ])('platform %j labels reveal %j', async (os, label) => {
    const { view } = await mountCard(card(), os)
    expect(view.find('.reveal').text()).toBe(label)
  })

  it.each([
    ['.play', 'play'],
    ['.reveal', 'reveal'],
    ['.gif', 'gif'],
    ['.close', 'close'],
  ])('%s sends %j', async (selector, action) => {
    const { core, view } = await mountCard(card())
    await view.find(selector).trigger('click')
    expect(actions(core)).toEqual([action])
  })

  it('a failed action is ignored and the card stays', async () => {
    const { core, view } = await mountCard(card())
    core.answer('rec_card_action', new CoreFailure('gone'))
    await view.find('.play').trigger('click')
    await flush()
    expect(view.find('.card').exists()).toBe(true)
  })
})

describe('RecCardView delete', () => {
  it('the first click arms (solid red, "Really delete"), the second sends delete', async () => {
    const { core, view } = await mountCard(card())
    await view.find('.delete').trigger('click')
    expect(actions(core)).toEqual([])
    expect(view.find('.delete').classes()).toContain('armed')
    expect(view.find('.delete').text()).toBe('Really delete')
    await view.find('.delete').trigger('click')
    expect(actions(core)).toEqual(['delete'])
  })

  it.each([
    ['a new card', card({ name: 'b.mp4' })],
    ['the same card again', card()],
  ])('%s disarms an armed delete', async (_name, next) => {
    const { core, view, emit } = await mountCard(card())
    await view.find('.delete').trigger('click')
    await emit(next)
    expect(view.find('.delete').classes()).not.toContain('armed')
    expect(view.find('.delete').text()).toBe('Delete')
    await view.find('.delete').trigger('click')
    expect(actions(core)).toEqual([])
  })
})

describe('RecCardView error card', () => {
  const errors: [string, string, string, boolean][] = [
    [
      'noScreen',
      'screen',
      "Can't read the screen. Corvane Capture records X11 sessions: sign in to one, then reopen the app.",
      true,
    ],
    ['noMic', 'audio', 'No microphone is available. Check that one is connected and the sound system is running.', true],
    ['unsupported', 'audio', 'Recording isn’t available on this computer yet.', false],
    ['failed', 'screen', 'Recording failed. Try again, or send feedback from the menu if it keeps happening.', false],
    ['full', 'screen', 'The disk is full, so nothing could be saved. Free some space and try again.', false],
    ['somethingNew', 'screen', 'Recording failed. Try again, or send feedback from the menu if it keeps happening.', false],
  ]
  it.each(errors)('%s (%s)', async (error, kind, text, settings) => {
    const { core, view } = await mountCard(card({ kind, error, name: '', duration: 0 }))
    expect(view.find('.badge.warn').text()).toBe('!')
    expect(view.find('.name').text()).toBe(
      kind === 'audio' ? 'Audio recording didn’t start' : 'Screen recording didn’t start',
    )
    expect(view.find('.error-text').text()).toBe(text)
    expect(view.find('.play').exists()).toBe(false)
    expect(view.find('.delete').exists()).toBe(false)
    expect(view.find('.settings').exists()).toBe(settings)
    if (settings) {
      expect(view.find('.settings').text()).toBe('Open Settings')
      await view.find('.settings').trigger('click')
    }
    await view.find('.close').trigger('click')
    expect(actions(core)).toEqual(settings ? ['settings', 'close'] : ['close'])
  })
})

describe('RecCardView finishing', () => {
  const finishing = (more: Record<string, unknown> = {}) =>
    card({ finishing: true, progress: null, waiting: false, path: '', name: '', duration: 0, ...more })
  const faces: [string, Record<string, unknown>, string, string | null][] = [
    ['before the mix reports', {}, 'Saving the recording', null],
    ['mixing', { progress: 0.426 }, 'Mixing system audio and microphone into one track', '42%'],
    ['a new recording asked for', { progress: 0.5, waiting: true }, 'The new recording can start once this one is saved', '50%'],
  ]
  it.each(faces)('%s', async (_name, more, line, figure) => {
    const { view } = await mountCard(finishing(more))
    expect(view.find('.card').classes()).toContain('finishing')
    expect(view.find('.name').text()).toBe('Finishing…')
    expect(view.find('.finishing-text').text()).toBe(line)
    expect(view.find('.figure').text()).toBe(figure ?? '')
    const bar = view.find('[role=progressbar]')
    expect(bar.attributes('aria-valuenow')).toBe(figure === null ? undefined : String(parseInt(figure)))
    expect(view.find('.track').classes().includes('unknown')).toBe(figure === null)
    expect(buttons(view)).toEqual([])
    expect(view.find('.play').exists()).toBe(false)
    expect(view.find('.delete').exists()).toBe(false)
  })

  it('the figure follows the events, then the result card takes its place', async () => {
    const { core, view, emit } = await mountCard(finishing({ progress: 0.1 }))
    expect(view.find('.figure').text()).toBe('10%')
    await emit(finishing({ progress: 0.65 }))
    expect(view.find('.figure').text()).toBe('65%')
    expect(view.find('.fill').attributes('style')).toContain('width: 65%')
    await emit(card({ note: 'full' }))
    expect(view.find('.card').classes()).toContain('done')
    expect(view.find('[role=progressbar]').exists()).toBe(false)
    expect(buttons(view)).toEqual(['Play', 'Show in Folder', 'Make GIF', 'Delete'])
    await view.find('.reveal').trigger('click')
    expect(actions(core)).toEqual(['reveal'])
  })

  it('close hides a finishing card', async () => {
    const { core, view } = await mountCard(finishing({ progress: 0.3 }))
    await view.find('.close').trigger('click')
    expect(actions(core)).toEqual(['close'])
  })
})

describe('RecCardView ordering', () => {
  it('a card heard while the start-up query is on its way is not overwritten by the older answer', async () => {
    const core = installFakeCore()
    const release = core.hold('rec_card_current')
    core.answer('rec_card_current', null)
    core.answer('platform_info', { os: 'linux' })
    const i18n = createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false, fallbackWarn: false })
    const view = mount(RecCardView, { global: { plugins: [i18n] } })
    await flush()
    window.__KR__?.emit('rec:card', card({ name: 'new.mp4' }))
    await flush()
    release()
    await flush()
    expect(view.find('.name').text()).toBe('new.mp4')
  })
})
