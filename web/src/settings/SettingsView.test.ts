import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  CoreFailure,
  defaultRecord,
  emit,
  flush,
  installSettingsCore,
  linuxPlatform,
  mountSettings,
  stubConfirm,
  withRecord,
} from './testing'

enableAutoUnmount(afterEach)

const title = (view: VueWrapper) => view.find('h1.title').text()
const navIds = (view: VueWrapper) => view.findAll('nav .nav[data-page]').map((b) => b.attributes('data-page'))
const switchOf = (view: VueWrapper, field: string) => view.find(`[data-field="${field}"]`)
const errorLine = (view: VueWrapper) => (view.find('.error-line').exists() ? view.find('.error-line').text() : '')

describe('the first frame', () => {
  // Each start-up read held back in turn: nothing is drawn until it answers, and the first page drawn already
  // shows what it read (the page is drawn once, complete), while every other read was asked meanwhile.
  const reads: [string, string, (view: VueWrapper) => boolean][] = [
    ['permissions', 'general', (view) => view.text().includes('desktop.perm.accessibility')],
    // The shot page's folder is on a tab of its own, the camera list under a choice: only the wait is seen.
    ['default_save_dir', 'shot', (view) => view.find('nav .nav').exists()],
    ['default_record_dir', 'record', (view) => view.html().includes('/home/me/Videos/Corvane Capture')],
    ['cam_devices', 'record', (view) => view.find('nav .nav').exists()],
    ['get_settings', 'general', (view) => view.find('[data-field="uiLang"]').exists()],
  ]
  it.each(reads)('waits for %s and shows it on the %s page at once', async (held, page, shows) => {
    const core = installSettingsCore()
    const release = core.hold(held)
    const view = await mountSettings(`/index.html?view=settings&page=${page}`)
    expect(view.find('nav .nav').exists()).toBe(false)
    for (const asked of ['platform_info', 'get_settings', 'permissions', 'default_save_dir', 'default_record_dir', 'cam_devices'])
      expect(core.commandNames()).toContain(asked)
    let drawnWithout = false
    const watcher = new MutationObserver(() => {
      if (view.find('nav .nav').exists() && !shows(view)) drawnWithout = true
    })
    watcher.observe(document.body, { childList: true, subtree: true, characterData: true })
    release()
    await flush()
    watcher.disconnect()
    expect(view.find('nav .nav').exists()).toBe(true)
    expect(drawnWithout).toBe(false)
    expect(shows(view)).toBe(true)
  })
})

describe('start-up and navigation', () => {
  const first: [string, string, string][] = [
    ['the page parameter menubar starts on Menu Bar', '/index.html?view=settings&page=menubar', 'menubar'],
    ['no parameter starts on General', '/index.html?view=settings', 'general'],
    ['an id not in the table starts on General', '/index.html?view=settings&page=bogus', 'general'],
    ['a hidden recording page can still be the first page', '/index.html?view=settings&page=audio', 'audio'],
  ]
  it.each(first)('%s', async (_name, address, page) => {
    installSettingsCore()
    const view = await mountSettings(address)
    expect(title(view)).toBe(`desktop.settings.page.${page}`)
  })

  it('lists twelve pages with the record capability and ten without', async () => {
    installSettingsCore({ platform: linuxPlatform({ record: true }) })
    expect(navIds(await mountSettings())).toHaveLength(12)
    installSettingsCore({ platform: linuxPlatform({ record: false }) })
    const ids = navIds(await mountSettings())
    expect(ids).toHaveLength(10)
    expect(ids).not.toContain('record')
  })

  it('shows the product, the host version and the platform with its version', async () => {
    installSettingsCore()
    const view = await mountSettings()
    expect(view.find('.product').text()).toContain('Corvane Capture')
    expect(view.find('.version').text()).toBe('0.1.18')
    expect(view.find('.os').text()).toBe('Linux 12')
  })

  it('shows nothing without the platform record', async () => {
    const core = installSettingsCore()
    core.answer('platform_info', new CoreFailure('broken'))
    const view = await mountSettings()
    expect(view.find('nav').exists()).toBe(false)
  })

  it('shows nothing without the current settings', async () => {
    const core = installSettingsCore()
    core.answer('get_settings', new CoreFailure({ code: 'store', message: 'unreadable' }))
    const view = await mountSettings()
    expect(view.find('nav').exists()).toBe(false)
  })

  it('visiting every page renders it from the current record', async () => {
    installSettingsCore({
      platform: linuxPlatform({ record: true, recordCamera: true, menubarDivider: true, localTranslate: true }),
    })
    const view = await mountSettings()
    for (const id of navIds(view)) {
      await view.find(`nav .nav[data-page="${id}"]`).trigger('click')
      await flush()
      expect(title(view)).toBe(`desktop.settings.page.${id}`)
      expect(view.find(`.page-${id}`).exists()).toBe(true)
    }
  })

  it('"settings:page" with an id not in the table changes nothing; with clip it re-reads the history status', async () => {
    const core = installSettingsCore()
    const view = await mountSettings()
    emit('settings:page', 'nope')
    await flush()
    expect(title(view)).toBe('desktop.settings.page.general')
    const reads = core.commandNames().filter((n) => n === 'clips_status').length
    emit('settings:page', 'clip')
    await flush()
    expect(title(view)).toBe('desktop.settings.page.clip')
    expect(core.commandNames().filter((n) => n === 'clips_status').length).toBe(reads + 1)
  })

  it('a "settings:changed" from another window updates every control at once', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=menubar')
    expect(switchOf(view, 'menubar.hideSelf').attributes('aria-checked')).toBe('false')
    emit('settings:changed', withRecord((r) => (r.menubar.hideSelf = true)))
    await flush()
    expect(switchOf(view, 'menubar.hideSelf').attributes('aria-checked')).toBe('true')
  })

  it('a "settings:changed" that comes while the start-up reads still run is not lost to the next save', async () => {
    const core = installSettingsCore()
    const release = core.hold('cam_devices')
    const view = await mountSettings('/index.html?page=menubar')
    emit('settings:changed', withRecord((r) => (r.mergeLines = false)))
    release()
    await flush()
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    const sent = core.saved().at(-1)
    expect(sent?.menubar.hideSelf).toBe(true)
    expect(sent?.mergeLines).toBe(false)
  })
})

describe('start-up reads that fail (mended: the window used to stay blank)', () => {
  const parts: [string, string, (view: VueWrapper) => void][] = [
    ['autostart_get', 'autostart_get', (view) => expect(view.find('[role="switch"]').attributes('aria-checked')).toBe('false')],
    ['the host version', 'app|version', (view) => expect(view.find('.version').text()).toBe('')],
    [
      'default_settings',
      'default_settings',
      (view) => expect(view.find('footer .reset').attributes('disabled')).toBeDefined(),
    ],
  ]
  it.each(parts)('a failed %s still shows the window with a retry line', async (_name, command, check) => {
    const core = installSettingsCore()
    core.answer(command, new CoreFailure('Command not found'))
    const view = await mountSettings()
    expect(view.find('nav').exists()).toBe(true)
    check(view)
    expect(view.find('.retry-line').text()).toContain('desktop.settings.loadFailed')

    core.answer(command, command === 'default_settings' ? defaultRecord() : command === 'app|version' ? '0.1.18' : true)
    await view.find('.retry-line button').trigger('click')
    await flush()
    expect(view.find('.retry-line').exists()).toBe(false)
  })

  it('a retry that fails again keeps the line', async () => {
    const core = installSettingsCore()
    core.answer('default_settings', new CoreFailure('no'))
    const view = await mountSettings()
    await view.find('.retry-line button').trigger('click')
    await flush()
    expect(view.find('.retry-line').exists()).toBe(true)
  })

  const later: [string, string][] = [
    ['default_save_dir', 'default_save_dir'],
    ['default_record_dir', 'default_record_dir'],
    ['cam_devices', 'cam_devices'],
    ['permissions', 'permissions'],
    ['clips_status', 'clips_status'],
    ['update_status', 'update_status'],
    ['account_get', 'account_get'],
  ]
  it.each(later)('a missing %s leaves the window working', async (_name, command) => {
    const core = installSettingsCore()
    core.answer(command, new CoreFailure(`Command ${command} not found`))
    const view = await mountSettings()
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    expect(core.saved()).toHaveLength(1)
  })
})

describe('commitSettings', () => {
  it('a change sends the whole record with only that field changed, and shows the stored record', async () => {
    const core = installSettingsCore()
    // The core answers with its normalised record.
    core.answer('save_settings', (args: Record<string, unknown>) => ({
      settings: { ...(args.settings as object), uiLang: 'ja' },
      shortcutErrors: [],
    }))
    const view = await mountSettings()
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.menubar.hideSelf = true))])
    expect(switchOf(view, 'menubar.hideSelf').attributes('aria-checked')).toBe('true')
    expect((switchOf(view, 'uiLang').element as HTMLSelectElement).value).toBe('ja')
  })

  it('a store failure shows the save failure and the switch keeps its old position', async () => {
    const core = installSettingsCore()
    core.answer('save_settings', new CoreFailure({ code: 'store', message: 'disk full' }))
    const view = await mountSettings()
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    expect(errorLine(view)).toBe('desktop.settings.saveFailed')
    expect(switchOf(view, 'menubar.hideSelf').attributes('aria-checked')).toBe('false')
  })

  it('a refused choice in a list shows the stored value again', async () => {
    const core = installSettingsCore()
    core.answer('save_settings', new CoreFailure({ code: 'store', message: 'disk full' }))
    const view = await mountSettings()
    const select = switchOf(view, 'uiLang')
    await select.setValue('en')
    await flush()
    expect((select.element as HTMLSelectElement).value).toBe('auto')
  })

  it('the error line stays until the next save begins', async () => {
    const core = installSettingsCore()
    core.answer('save_settings', new CoreFailure({ code: 'store', message: 'disk full' }))
    const view = await mountSettings()
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    core.answer('save_settings', (args: Record<string, unknown>) => ({ settings: args.settings, shortcutErrors: [] }))
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    expect(errorLine(view)).toBe('')
  })

  it('two quick changes are both kept: the second is built on the first reply', async () => {
    const core = installSettingsCore()
    const release = core.hold('save_settings')
    const view = await mountSettings()
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await view.find('[data-field="uiLang"]').setValue('en')
    release()
    await flush()
    const saved = core.saved()
    expect(saved).toHaveLength(2)
    expect(saved[1].menubar.hideSelf).toBe(true)
    expect(saved[1].uiLang).toBe('en')
  })
})

describe('resets', () => {
  it('Reset This Page on Audio Rec changes only the audio source', async () => {
    const current = withRecord((r) => {
      r.record.audioSource = 'both'
      r.record.fps = 60
    })
    const core = installSettingsCore({ platform: linuxPlatform({ record: true }), settings: current })
    const view = await mountSettings('/index.html?page=audio')
    await view.find('footer .reset').trigger('click')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.record.fps = 60))])
  })

  it('Reset on the Screenshot page keeps the annotation keys, toolbar delay and colour format but restores the frame', async () => {
    const current = withRecord((r) => {
      r.shot.keys.rect = 'z'
      r.shot.toolbarDelay = 900
      r.shot.colorFormat = 'hsl'
      r.shot.format = 'jpg'
      r.frame.shell = 'phone'
    })
    const core = installSettingsCore({ settings: current })
    const view = await mountSettings('/index.html?page=shot')
    await view.find('footer .reset').trigger('click')
    await flush()
    const [saved] = core.saved()
    expect(saved.shot.keys.rect).toBe('z')
    expect(saved.shot.toolbarDelay).toBe(900)
    expect(saved.shot.colorFormat).toBe('hsl')
    expect(saved.shot.format).toBe('png')
    expect(saved.frame.shell).toBe('none')
  })

  it('the account and tutorial pages have no reset button', async () => {
    installSettingsCore()
    for (const page of ['account', 'tutorial']) {
      const view = await mountSettings(`/index.html?page=${page}`)
      expect(view.find('footer .reset').exists()).toBe(false)
      view.unmount()
    }
  })

  it('Reset All with the dialog cancelled sends nothing', async () => {
    const core = installSettingsCore({ settings: withRecord((r) => (r.uiLang = 'ja')) })
    const confirm = stubConfirm(false)
    const view = await mountSettings()
    await view.find('.reset-all button').trigger('click')
    await flush()
    expect(confirm).toHaveBeenCalledWith('desktop.settings.resetAllConfirm')
    expect(core.saved()).toEqual([])
  })

  it('Reset All confirmed saves the defaults as read at start and refreshes the packs', async () => {
    const core = installSettingsCore({
      platform: linuxPlatform({ localTranslate: true }),
      settings: withRecord((r) => (r.sourceLang = 'ja')),
    })
    stubConfirm(true)
    const view = await mountSettings()
    const before = core.commandNames().filter((n) => n === 'translate_status').length
    await view.find('.reset-all button').trigger('click')
    await flush()
    expect(core.saved()).toEqual([defaultRecord()])
    expect(core.commandNames().filter((n) => n === 'translate_status').length).toBe(before + 1)
  })
})

describe('buttons whose commands are not built yet', () => {
  // The user reads the page's own words; the core's text (here the dispatcher's) goes to the log only.
  const buttons: [string, string, string, string][] = [
    ['the feedback button', 'general', 'nav .feedback', 'desktop.settings.openFailed'],
    ['the pin library', 'pin', '[data-action="open-pins"]', 'desktop.settings.openFailed'],
    ['choosing a save folder', 'shot', '[data-action="dir-pick"]', 'desktop.settings.pickFailed'],
    ['signing in', 'account', '[data-action="sign-in"]', 'desktop.settings.openFailed'],
  ]
  it.each(buttons)('%s reports the failure in its own words and the window keeps working', async (_name, page, selector, key) => {
    const core = installSettingsCore()
    for (const command of ['open_feedback', 'open_pins', 'pick_save_dir', 'open_account']) {
      core.answer(command, new CoreFailure(`Command ${command} not found`))
    }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const view = await mountSettings(`/index.html?page=${page}`)
    if (page === 'shot') await view.find('[data-tab="save"]').trigger('click')
    await view.find(selector).trigger('click')
    await flush()
    expect(errorLine(view)).toBe(key)
    expect(warn.mock.calls.flat().join(' ')).toMatch(/Command \w+ not found/)
    warn.mockRestore()
    expect(core.saved()).toEqual([])
    await view.find('nav .nav[data-page="general"]').trigger('click')
    await switchOf(view, 'menubar.hideSelf').trigger('click')
    await flush()
    expect(core.saved()).toHaveLength(1)
  })
})
