import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import zhCN from '../i18n/locales/zh-CN.json?raw'
import SettingsView from './SettingsView.vue'
import { emit, flush, installSettingsCore, linuxPlatform, press, withRecord } from './testing'

enableAutoUnmount(afterEach)

function hasKey(tree: unknown, key: string): boolean {
  let node = tree
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !(part in node)) return false
    node = (node as Record<string, unknown>)[part]
  }
  return typeof node === 'string'
}

describe('texts of the settings window', () => {
  it('every key a page asks for is in the base catalogue', async () => {
    const asked = new Set<string>()
    const i18n = createI18n({
      legacy: false,
      locale: 'en',
      messages: { en: {} },
      missingWarn: false,
      fallbackWarn: false,
      missing: (_locale, key) => {
        asked.add(key)
      },
    })
    const core = installSettingsCore({
      platform: linuxPlatform({
        record: true,
        recordCamera: true,
        recordClicks: true,
        menubarDivider: true,
        localTranslate: true,
        videoConvert: true,
      }),
      settings: withRecord((r) => {
        r.clip.enabled = true
        r.menubar.divider = true
        r.shot.format = 'jpg'
        r.record.cam.key = true
        r.record.cam.size = 245
      }),
    })
    core.answer('permissions', [{ id: 'accessibility', granted: false }, { id: 'screen', granted: true }])
    core.answer('update_status', { current: '1', phase: 'error', latest: '2', notes: 'n', percent: null, error: 'x' })
    core.answer('get_settings', {
      settings: withRecord((r) => {
        r.clip.enabled = true
        r.menubar.divider = true
        r.shot.format = 'jpg'
        r.record.cam.key = true
      }),
      shortcutErrors: [
        { which: 'snip', reason: 'invalid' },
        { which: 'perf', reason: 'duplicate' },
        { which: 'clip', reason: 'taken' },
      ],
    })
    history.replaceState(null, '', '/index.html?view=settings')
    const view = mount(SettingsView, { global: { plugins: [i18n] }, attachTo: document.body })
    await flush()
    for (const button of view.findAll('nav .nav[data-page]')) {
      await button.trigger('click')
      await flush()
      for (const tab of view.findAll('[data-tab]')) {
        await tab.trigger('click')
        await flush()
      }
    }
    emit('settings:page', 'translate')
    await flush()
    await view.find('.key-row .key').trigger('click')
    press({ code: 'KeyK', key: 'K', shiftKey: true })
    await flush()

    const base = JSON.parse(zhCN) as unknown
    expect(asked.size).toBeGreaterThan(250)
    expect([...asked].filter((key) => !hasKey(base, key)).sort()).toEqual([])
  })
})
