import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { CoreFailure, installFakeCore } from '../ipc/fakeCore'
import LongView from './LongView.vue'
import { asLongUpdate, longImagePath, reasonKey, sizeText, type LongUpdate } from './longState'

enableAutoUnmount(afterEach)

const record = (over: Partial<LongUpdate> = {}): LongUpdate => ({
  seq: 3,
  phase: 'running',
  width: 480,
  height: 1200,
  scale: 2,
  reason: null,
  version: 2,
  ...over,
})

async function flush() {
  for (let i = 0; i < 4; i++) await flushPromises()
}

async function mountLong(current: unknown) {
  const core = installFakeCore()
  core.answer('long_current', current)
  const view = mount(LongView, {
    global: { plugins: [createI18n({ legacy: false, locale: 'en', messages: { en: {} }, missingWarn: false })] },
  })
  await flush()
  const emit = async (payload: unknown) => {
    window.__KR__?.emit('long:update', payload)
    await flush()
  }
  return { core, view, emit }
}

describe('image address', () => {
  const rows: [string, LongUpdate | null, string | null][] = [
    ['no record, no image', null, null],
    ['version 0 shows nothing yet', record({ version: 0 }), null],
    ['running shows the preview tail', record(), 'long/preview?s=3-2-running'],
    ['done shows the whole result', record({ phase: 'done', version: 5 }), 'long/full?s=3-5-done'],
    ['failed with an image still names it', record({ phase: 'failed', version: 1 }), 'long/full?s=3-1-failed'],
  ]
  it.each(rows)('%s', (_name, r, want) => {
    const at = longImagePath(r)
    expect(at ? `${at.path}?${at.query}` : null).toBe(want)
  })

  it('a changed phase alone gives a new address', () => {
    const a = longImagePath(record({ phase: 'running', version: 4 }))
    const b = longImagePath(record({ phase: 'done', version: 4 }))
    expect(a?.query).not.toBe(b?.query)
  })
})

describe('texts', () => {
  const reasons: [string | null, string | null][] = [
    [null, null],
    ['bottom', null],
    ['user', null],
    ['max', 'desktop.long.reason.max'],
    ['lost', 'desktop.long.reason.lost'],
    ['noPermission', 'desktop.long.reason.noPermission'],
    ['failed', 'desktop.long.reason.failed'],
  ]
  it.each(reasons)('reason %s', (reason, key) => {
    expect(reasonKey(record({ phase: 'done', reason }))).toBe(key)
  })
  it('size text only once there is a width', () => {
    expect(sizeText(record())).toBe('480 × 1200')
    expect(sizeText(record({ width: 0, height: 0 }))).toBe('')
    expect(sizeText(null)).toBe('')
  })
  it('a reply that is no record counts as none', () => {
    expect(asLongUpdate(null)).toBeNull()
    expect(asLongUpdate({ seq: '1', phase: 'done', version: 1 })).toBeNull()
    expect(asLongUpdate(record())).toEqual(record())
  })
})

describe('LongView', () => {
  it('shows the failed card without image or buttons when long_current fails or answers null', async () => {
    for (const answer of [new CoreFailure('broken'), null]) {
      const { view } = await mountLong(answer)
      expect(view.find('.title').text()).toBe('desktop.long.failed')
      expect(view.find('img').exists()).toBe(false)
      expect(view.findAll('footer button')).toHaveLength(0)
      view.unmount()
    }
  })

  it('a failed session shows the failed card with its reason and a close button', async () => {
    const { view } = await mountLong(record({ phase: 'failed', reason: 'failed', version: 1 }))
    expect(view.find('.title').text()).toBe('desktop.long.failed')
    expect(view.find('.reason').text()).toBe('desktop.long.reason.failed')
    expect(view.find('img').exists()).toBe(false)
    expect(view.findAll('footer button')).toHaveLength(0)
    expect(view.find('button.close').exists()).toBe(true)
  })

  it('reloads the image when an update changes only the phase, and shows no reason for a normal end', async () => {
    const { view, emit } = await mountLong(record({ version: 4 }))
    expect(view.find('img.preview').attributes('src')).toContain('?s=3-4-running')
    expect(view.find('.hint').text()).toBe('desktop.long.hint')
    await emit(record({ phase: 'done', version: 4, reason: 'bottom' }))
    expect(view.find('img.full').attributes('src')).toContain('?s=3-4-done')
    expect(view.find('.title').text()).toBe('desktop.long.done')
    expect(view.find('.reason').exists()).toBe(false)
    await emit(record({ phase: 'done', version: 4, reason: 'max' }))
    expect(view.find('.reason').text()).toBe('desktop.long.reason.max')
  })

  it('a version 0 record shows no image until the first version', async () => {
    const { view, emit } = await mountLong(record({ version: 0, width: 0, height: 0 }))
    expect(view.find('img').exists()).toBe(false)
    expect(view.find('.size').text()).toBe('')
    await emit(record({ version: 1 }))
    expect(view.find('img.preview').exists()).toBe(true)
    expect(view.find('.size').text()).toBe('480 × 1200')
  })

  it('stop while running, close and outputs when done', async () => {
    const { core, view, emit } = await mountLong(record())
    await view.find('button.stop').trigger('click')
    expect(core.commands().map((c) => c.cmd)).toContain('long_stop')
    expect(view.find('button.close').exists()).toBe(false)
    await emit(record({ phase: 'done', version: 3, reason: 'user' }))
    await view.find('button.close').trigger('click')
    expect(core.commands().map((c) => c.cmd)).toContain('long_close')
    await view.find('button.copy').trigger('click')
    await flush()
    const out = core.commands().filter((c) => c.cmd === 'long_output')
    expect(out).toHaveLength(1)
    expect(out[0].args.action).toBe('copy')
    expect(String(out[0].args.stamp)).toMatch(/^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/)
  })

  it('an output failure shows the failure text; a later save as clears it; buttons wait while busy', async () => {
    const { core, view } = await mountLong(record({ phase: 'done', version: 2, reason: 'bottom' }))
    core.answer('long_output', new CoreFailure('gone'))
    await view.find('button.save').trigger('click')
    await flush()
    expect(view.find('.message').text()).toBe('desktop.shot.failed')
    core.answer('long_output', null)
    const release = core.hold('long_output')
    await view.find('button.save-as').trigger('click')
    await flushPromises()
    expect(view.find('button.copy').attributes('disabled')).toBeDefined()
    await view.find('button.copy').trigger('click')
    release()
    await flush()
    expect(core.commands().filter((c) => c.cmd === 'long_output')).toHaveLength(2)
    expect(view.find('.message').exists()).toBe(false)
    expect(view.find('button.copy').attributes('disabled')).toBeUndefined()
  })
})
