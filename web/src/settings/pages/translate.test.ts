import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { CoreFailure, flush, installSettingsCore, linuxPlatform, mountSettings, withRecord } from '../testing'

enableAutoUnmount(afterEach)

const field = (view: VueWrapper, name: string) => view.find(`[data-field="${name}"]`)
const packRows = (view: VueWrapper) => view.findAll('.row.indent')
const localPlatform = () => linuxPlatform({ localTranslate: true })
const statusCalls = (core: ReturnType<typeof installSettingsCore>) =>
  core.commands().filter((m) => m.cmd === 'translate_status')

describe('Translate page', () => {
  it('the trigger card is shown on Linux, where the core reads other applications’ selections', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=translate')
    expect(view.findAll('[data-trigger]').map((b) => b.attributes('data-trigger'))).toEqual(['icon', 'auto', 'shortcut'])
  })

  it('the trigger card is absent on other systems', async () => {
    installSettingsCore({ platform: { ...linuxPlatform(), os: 'windows' } })
    const view = await mountSettings('/index.html?page=translate')
    expect(view.find('[data-trigger]').exists()).toBe(false)
  })

  it('the shortcut mode description names the look-up shortcut', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=translate', {
      desktop: { settings: { triggerDesc: { shortcut: 'Select text, then press {key}' } } },
    })
    expect(view.find('[data-trigger="shortcut"]').text()).toContain('Select text, then press Alt+D')
  })

  it('choosing a trigger saves it; with "shortcut" the skip list hides but keeps its value', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=translate')
    expect(field(view, 'triggerSkip').exists()).toBe(true)
    await view.find('[data-trigger="shortcut"]').trigger('click')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.trigger = 'shortcut'))])
    expect(field(view, 'triggerSkip').exists()).toBe(false)
  })

  it('typing names separated by commas, a full-width comma and a blank line saves three entries', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=translate')
    await field(view, 'triggerSkip').setValue('Terminal, iTerm2，Warp\n\n')
    await flush()
    expect(core.saved()[0].triggerSkip).toEqual(['Terminal', 'iTerm2', 'Warp'])
    expect((field(view, 'triggerSkip').element as HTMLTextAreaElement).value).toBe('Terminal\niTerm2\nWarp')
  })

  it('the record-title switch saves recordTitle', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=translate')
    await field(view, 'recordTitle').trigger('click')
    await flush()
    expect(core.saved()[0].recordTitle).toBe(true)
  })

  it('without on-device translation the local box cannot be chosen and no pack rows appear', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=translate', {
      desktop: { settings: { localNeedOs: 'Needs the on-device translation packs' } },
    })
    const local = view.find('[data-engine="local"]')
    expect(local.attributes('disabled')).toBeDefined()
    expect(local.text()).toContain('Needs the on-device translation packs')
    await local.trigger('click')
    await flush()
    expect(core.saved()).toEqual([])
    expect(packRows(view)).toHaveLength(0)
    expect(statusCalls(core)).toEqual([])
  })

  it('the pack list shows the chosen pair and its reverse with their states', async () => {
    const core = installSettingsCore({ platform: localPlatform() })
    core.answer('translate_status', ['installed', 'supported'])
    const view = await mountSettings('/index.html?page=translate', {
      desktop: { lang: { en: 'English', 'zh-Hans': 'Simplified Chinese' } },
    })
    expect(statusCalls(core)[0].args).toEqual({ pairs: [['en', 'zh-Hans'], ['zh-Hans', 'en']] })
    const rows = packRows(view)
    expect(rows.map((r) => r.find('.label').text())).toEqual(['English → Simplified Chinese', 'Simplified Chinese → English'])
    expect(rows[0].text()).toContain('✓ desktop.settings.packInstalled')
    expect(rows[1].find('button').text()).toBe('desktop.settings.packDownload')
  })

  it('a missing translate_status shows every pack as not supported', async () => {
    const core = installSettingsCore({ platform: localPlatform() })
    core.answer('translate_status', new CoreFailure('Command translate_status not found'))
    const view = await mountSettings('/index.html?page=translate')
    expect(packRows(view).map((r) => r.find('.control').text())).toEqual([
      'desktop.settings.packUnsupported',
      'desktop.settings.packUnsupported',
    ])
  })

  it('choosing the same language as source and target empties the pack list', async () => {
    const core = installSettingsCore({ platform: localPlatform() })
    const view = await mountSettings('/index.html?page=translate')
    expect(packRows(view)).toHaveLength(2)
    await field(view, 'targetLang').setValue('en')
    await flush()
    expect(core.saved()[0].targetLang).toBe('en')
    expect(packRows(view)).toHaveLength(0)
  })

  it('changing the source language refreshes the packs for the new pair', async () => {
    const core = installSettingsCore({ platform: localPlatform() })
    const view = await mountSettings('/index.html?page=translate')
    await field(view, 'sourceLang').setValue('ja')
    await flush()
    expect(statusCalls(core).at(-1)?.args).toEqual({ pairs: [['ja', 'zh-Hans'], ['zh-Hans', 'ja']] })
  })

  it('while one pack downloads the other button is disabled and focus does not re-read the status', async () => {
    const core = installSettingsCore({ platform: localPlatform() })
    const release = core.hold('translate_prepare')
    const view = await mountSettings('/index.html?page=translate', {
      desktop: { tr: { downloadMsg: 'Download {from} and {to}?' }, lang: { en: 'English', 'zh-Hans': 'Chinese' } },
    })
    await packRows(view)[0].find('button').trigger('click')
    await flush()
    expect(packRows(view)[0].find('button').text()).toBe('desktop.settings.packDownloading')
    expect(packRows(view)[1].find('button').attributes('disabled')).toBeDefined()
    const before = statusCalls(core).length
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(statusCalls(core).length).toBe(before)
    const prepare = core.commands().find((m) => m.cmd === 'translate_prepare')!
    expect(prepare.args).toEqual({
      from: 'en',
      to: 'zh-Hans',
      title: 'desktop.tr.downloadTitle',
      message: 'Download English and Chinese?',
    })
    release()
    await flush()
    expect(statusCalls(core).length).toBe(before + 1)
  })

  it('choosing the cloud engine saves translate', async () => {
    const core = installSettingsCore({
      platform: localPlatform(),
      settings: withRecord((r) => (r.translate = 'local')),
    })
    const view = await mountSettings('/index.html?page=translate')
    await view.find('[data-engine="cloud"]').trigger('click')
    await flush()
    expect(core.saved()[0].translate).toBe('cloud')
  })

  it('the language lists hold the eight languages in order', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=translate')
    expect(field(view, 'sourceLang').findAll('option').map((o) => o.attributes('value'))).toEqual([
      'en', 'zh-Hans', 'zh-Hant', 'ja', 'ko', 'fr', 'de', 'es',
    ])
  })
})
