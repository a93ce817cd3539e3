import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import RecordBar from './RecordBar.vue'

enableAutoUnmount(afterEach)

const texts = {
  desktop: {
    rec: { sys: 'System audio', sysTip: 'Sound tip', start: 'Record', full: 'Full screen' },
    shot: { cancel: 'Cancel' },
  },
}

const OPTIONS = { sys: true, mic: false, clicks: true, camera: false }

function bar(props: Partial<Record<string, boolean>> = {}) {
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: texts }, missingWarn: false, fallbackWarn: false })
  return mount(RecordBar, {
    props: { ...OPTIONS, clicksOk: true, cameraOk: true, ...props },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
}

const switchNames = (w: ReturnType<typeof bar>) => w.findAll('[data-switch]').map((b) => b.attributes('data-switch'))

describe('record bar', () => {
  it.each([
    ['neither offered', false, false, ['sys', 'mic']],
    ['click rings offered', true, false, ['sys', 'mic', 'clicks']],
    ['camera offered', false, true, ['sys', 'mic', 'camera']],
    ['both offered', true, true, ['sys', 'mic', 'clicks', 'camera']],
  ])('shows the click and camera switches only when offered: %s', (_name, clicksOk, cameraOk, shown) => {
    expect(switchNames(bar({ clicksOk, cameraOk }))).toEqual(shown)
  })

  it.each(['sys', 'mic', 'clicks', 'camera'] as const)('the %s switch sends the whole record with only itself flipped', async (name) => {
    const w = bar()
    await w.find(`[data-switch="${name}"]`).trigger('click')
    expect(w.emitted('update')).toEqual([[{ ...OPTIONS, [name]: !OPTIONS[name] }]])
    expect(w.emitted('start')).toBeUndefined()
  })

  it('shows the switches that are on as on', () => {
    const w = bar({ sys: false, mic: true, camera: true })
    const on = w.findAll('[data-switch].on').map((b) => b.attributes('data-switch'))
    expect(on).toEqual(['mic', 'clicks', 'camera'])
  })

  it.each([
    ['full', 'full'],
    ['cancel', 'cancel'],
    ['start', 'start'],
  ])('the %s button sends %s and nothing else', async (act, event) => {
    const w = bar()
    await w.find(`[data-act="${act}"]`).trigger('click')
    expect(Object.keys(w.emitted())).toContain(event)
    for (const other of ['full', 'cancel', 'start', 'update'].filter((e) => e !== event)) expect(w.emitted(other)).toBeUndefined()
  })

  it('the record button says Record with the Return key in its tip', () => {
    const start = bar().find('[data-act="start"]')
    expect(start.text()).toBe('Record')
    expect(start.attributes('data-tip')).toBe('Record  ↩')
  })

  it('presses, releases and double-clicks on the bar never reach what lies under it', async () => {
    const w = bar()
    const seen: string[] = []
    for (const type of ['mousedown', 'mouseup', 'dblclick']) document.body.addEventListener(type, () => seen.push(type))
    for (const type of ['mousedown', 'mouseup', 'dblclick'])
      w.find('[data-act="start"]').element.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true }))
    expect(seen).toEqual([])
  })
})
