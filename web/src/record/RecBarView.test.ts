import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import RecBarView from './RecBarView.vue'
import { tick } from './testing'

enableAutoUnmount(afterEach)

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises()
}

async function mountBar(first: unknown = null): Promise<{ core: FakeCore; view: VueWrapper; emit: (p: unknown) => Promise<void> }> {
  const core = installFakeCore()
  core.answer('rec_tick_now', first)
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false, fallbackWarn: false })
  const view = mount(RecBarView, { global: { plugins: [i18n] } })
  await flush()
  const emit = async (payload: unknown) => {
    window.__KR__?.emit('rec:tick', payload)
    await flush()
  }
  return { core, view, emit }
}

const sent = (core: FakeCore, name?: string) =>
  core.commands().filter((c) => (name ? c.cmd === name : c.cmd !== 'rec_tick_now'))
const heights = (view: VueWrapper) => view.findAll('.level').map((b) => b.attributes('style'))

describe('RecBarView start-up', () => {
  it.each([
    ['no tick yet', null],
    ['a failed query', new CoreFailure('gone')],
    ['a reply that is no tick', 'nonsense'],
  ])('shows nothing with %s', async (_name, reply) => {
    const { core, view } = await mountBar(reply)
    expect(core.hostCalls().some((c) => c.args.event === 'rec:tick')).toBe(true)
    expect(sent(core, 'rec_tick_now')).toHaveLength(1)
    expect(view.find('[data-view-root=recbar]').exists()).toBe(true)
    expect(view.find('.bar').exists()).toBe(false)
  })

  it('shows the state of the start-up query, then follows the events', async () => {
    const { view, emit } = await mountBar(tick({ secs: 75 }))
    expect(view.find('.time').text()).toBe('01:15')
    await emit(tick({ secs: 3725 }))
    expect(view.find('.time').text()).toBe('1:02:05')
  })
})

describe('RecBarView setup mode', () => {
  it('shows the title, the three sources with the tick’s highlighted, start and cancel', async () => {
    const { view } = await mountBar(tick({ mode: 'setup', kind: 'audio', source: 'sys' }))
    expect(view.find('.title').text()).toBe('Record audio')
    expect(view.findAll('.source').map((b) => b.text())).toEqual(['Microphone', 'System audio', 'Microphone + system'])
    expect(view.find('.source.on').attributes('data-source')).toBe('sys')
    expect(view.find('.start').attributes('title')).toBe('Start recording (pressing the shortcut again also starts)')
    expect(view.find('.cancel').attributes('title')).toBe('Cancel')
    expect(view.find('.meter').exists()).toBe(false)
  })

  it('a chosen source is highlighted at once, stored, and survives a second setup tick', async () => {
    const { core, view, emit } = await mountBar(tick({ mode: 'setup', kind: 'audio', source: 'mic' }))
    await view.find('[data-source=both]').trigger('click')
    expect(view.find('.source.on').attributes('data-source')).toBe('both')
    expect(sent(core, 'rec_audio_source').map((c) => c.args)).toEqual([{ source: 'both' }])
    await emit(tick({ mode: 'setup', kind: 'audio', source: 'mic' }))
    expect(view.find('.source.on').attributes('data-source')).toBe('both')
    await view.find('.start').trigger('click')
    expect(sent(core, 'rec_audio_start').map((c) => c.args)).toEqual([{ source: 'both' }])
  })

  it('setup after a recording takes the source of the core again', async () => {
    const { view, emit } = await mountBar(tick({ mode: 'setup', source: 'mic' }))
    await view.find('[data-source=sys]').trigger('click')
    await emit(tick({ mode: 'recording', kind: 'audio' }))
    await emit(tick({ mode: 'setup', source: 'both' }))
    expect(view.find('.source.on').attributes('data-source')).toBe('both')
  })

  it('a failed source store keeps the choice; cancel asks rec_cancel', async () => {
    const { core, view } = await mountBar(tick({ mode: 'setup' }))
    core.answer('rec_audio_source', new CoreFailure('nope'))
    core.answer('rec_cancel', new CoreFailure('nope'))
    await view.find('[data-source=sys]').trigger('click')
    await flush()
    expect(view.find('.source.on').attributes('data-source')).toBe('sys')
    await view.find('.cancel').trigger('click')
    await flush()
    expect(sent(core).map((c) => c.cmd)).toEqual(['rec_audio_source', 'rec_cancel'])
  })
})

describe('RecBarView recording mode', () => {
  it.each([
    ['screen', 'Recording screen'],
    ['audio', 'Recording audio'],
  ])('a %s recording is titled %j', async (kind, title) => {
    const { view } = await mountBar(tick({ kind }))
    expect(view.find('.title').text()).toBe(title)
  })

  it('the meter holds 14 bars of √level, oldest first, at least 2 units high', async () => {
    const { view, emit } = await mountBar(tick())
    await emit(tick({ level: 0.25 }))
    await emit(tick({ level: 1 }))
    const h = heights(view)
    expect(h).toHaveLength(14)
    expect(h.slice(0, 11).every((s) => s === 'height: 2px;')).toBe(true)
    expect(h.slice(11)).toEqual(['height: 2px;', 'height: 9px;', 'height: 18px;'])
  })

  it('running: a blinking red dot, pause button, no "Paused" text', async () => {
    const { view } = await mountBar(tick({ secs: 5 }))
    expect(view.find('.rec-dot').classes()).not.toContain('paused')
    expect(view.find('.paused-text').exists()).toBe(false)
    expect(view.find('.pause').attributes('data-action')).toBe('pause')
    expect(view.find('.pause').attributes('title')).toBe('Pause')
    expect(view.find('.meter').classes()).not.toContain('paused')
  })

  it('paused: a steady amber dot, "Paused", resume, a grey meter whose new bars are 0', async () => {
    const { view, emit } = await mountBar(tick({ level: 1 }))
    await emit(tick({ paused: true, level: 0.9 }))
    expect(view.find('.rec-dot').classes()).toContain('paused')
    expect(view.find('.paused-text').text()).toBe('Paused')
    expect(view.find('.pause').attributes('data-action')).toBe('resume')
    expect(view.find('.pause').attributes('title')).toBe('Resume')
    expect(view.find('.meter').classes()).toContain('paused')
    expect(heights(view).slice(-2)).toEqual(['height: 18px;', 'height: 2px;'])
  })

  it('pause, resume and stop each send their command once', async () => {
    const { core, view, emit } = await mountBar(tick())
    await view.find('.pause').trigger('click')
    await emit(tick({ paused: true }))
    await view.find('.pause').trigger('click')
    await view.find('.stop').trigger('click')
    expect(view.find('.stop').text()).toBe('Stop')
    expect(sent(core).map((c) => c.cmd)).toEqual(['rec_pause', 'rec_pause', 'rec_stop'])
  })
})

describe('RecBarView ordering', () => {
  it('a tick heard while the start-up query is on its way is not overwritten by the older answer', async () => {
    const core = installFakeCore()
    const release = core.hold('rec_tick_now')
    core.answer('rec_tick_now', tick({ mode: 'setup', source: 'mic' }))
    const i18n = createI18n({ legacy: false, locale: 'en', messages: { en }, missingWarn: false, fallbackWarn: false })
    const view = mount(RecBarView, { global: { plugins: [i18n] } })
    await flush()
    window.__KR__?.emit('rec:tick', tick({ secs: 4 }))
    await flush()
    release()
    await flush()
    expect(view.find('.bar.recording').exists()).toBe(true)
    expect(view.find('.time').text()).toBe('00:04')
  })
})

describe('RecBarView disk full', () => {
  it('says the disk is full with the recorded time, without pause or stop', async () => {
    const { core, view, emit } = await mountBar(tick({ secs: 12 }))
    await emit(tick({ mode: 'full', secs: 75 }))
    expect(view.find('.bar.full').attributes('role')).toBe('alert')
    expect(view.find('.full-text').text()).toBe('The disk is full: recording stopped, what was recorded is saved')
    expect(view.find('.time').text()).toBe('01:15')
    expect(view.find('.stop').exists()).toBe(false)
    expect(view.find('.pause').exists()).toBe(false)
    expect(sent(core)).toEqual([])
  })

  it('a new recording takes the bar back', async () => {
    const { view, emit } = await mountBar(tick({ mode: 'full', secs: 75 }))
    expect(view.find('.bar.full').exists()).toBe(true)
    await emit(tick({ secs: 1 }))
    expect(view.find('.bar.full').exists()).toBe(false)
    expect(view.find('.stop').exists()).toBe(true)
  })
})
