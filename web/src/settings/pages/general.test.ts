import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import updaterHeader from '../../../../src/update/updater.h?raw'
import type { UpdateStatus } from '../types'
import { CoreFailure, emit, flush, installSettingsCore, linuxPlatform, mountSettings, withRecord } from '../testing'

enableAutoUnmount(afterEach)

const field = (view: VueWrapper, name: string) => view.find(`[data-field="${name}"]`)
const updateCard = (view: VueWrapper) => view.findAll('.card').find((c) => c.text().includes('desktop.settings.card.update'))
const status = (members: Partial<UpdateStatus>): UpdateStatus => ({
  current: '0.1.18',
  phase: 'idle',
  latest: null,
  notes: null,
  percent: null,
  error: null,
  ...members,
})

describe('General page', () => {
  it('choosing a language saves uiLang', async () => {
    const core = installSettingsCore()
    const view = await mountSettings()
    const options = field(view, 'uiLang').findAll('option').map((o) => o.text())
    expect(options).toEqual(['desktop.settings.followSystem', '简体中文', 'English', '日本語'])
    await field(view, 'uiLang').setValue('ja')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.uiLang = 'ja'))])
  })

  it('launch at login shows the state the core reads back', async () => {
    const core = installSettingsCore()
    core.answer('autostart_set', true)
    const view = await mountSettings()
    const toggle = view.find('[role="switch"]')
    await toggle.trigger('click')
    await flush()
    expect(core.commands().find((m) => m.cmd === 'autostart_set')?.args).toEqual({ on: true })
    expect(toggle.attributes('aria-checked')).toBe('true')
    expect(core.saved()).toEqual([])
  })

  it('a refused launch at login shows its failure and the switch stays', async () => {
    const core = installSettingsCore()
    core.answer('autostart_set', new CoreFailure('cannot write the autostart entry'))
    const view = await mountSettings()
    await view.find('[role="switch"]').trigger('click')
    await flush()
    expect(view.find('.error-line').text()).toBe('desktop.settings.autostartFailed')
    expect(view.find('[role="switch"]').attributes('aria-checked')).toBe('false')
  })

  it('permissions: granted shows the mark, missing offers the settings; focus re-reads them', async () => {
    const core = installSettingsCore()
    core.answer('permissions', [
      { id: 'accessibility', granted: false },
      { id: 'screen', granted: true },
    ])
    const view = await mountSettings()
    const card = view.findAll('.card').find((c) => c.text().includes('desktop.settings.permissions'))!
    expect(card.text()).toContain('✓ desktop.perm.granted')
    await card.find('button').trigger('click')
    expect(core.commands().find((m) => m.cmd === 'open_permission_settings')?.args).toEqual({ id: 'accessibility' })

    core.answer('permissions', [
      { id: 'accessibility', granted: true },
      { id: 'screen', granted: true },
    ])
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(card.findAll('button')).toHaveLength(0)
  })

  it('a failed permissions read hides the card', async () => {
    const core = installSettingsCore()
    core.answer('permissions', new CoreFailure('no'))
    const view = await mountSettings()
    expect(view.text()).not.toContain('desktop.settings.permissions')
  })

  it('a refused privacy pane is reported', async () => {
    const core = installSettingsCore()
    core.answer('permissions', [{ id: 'screen', granted: false }])
    core.answer('open_permission_settings', new CoreFailure({ code: 'failed', detail: 'no settings application' }))
    const view = await mountSettings()
    const card = view.findAll('.card').find((c) => c.text().includes('desktop.settings.permissions'))!
    await card.find('button').trigger('click')
    await flush()
    expect(view.find('.error-line').text()).toBe('desktop.settings.permissionFailed')
    expect(view.html()).not.toContain('no settings application')
    expect(view.html()).not.toContain('"code"')
  })

  const rows: [string, UpdateStatus, string[], string][] = [
    ['a download without a known size', status({ phase: 'downloading', latest: '0.2.0' }), [], 'desktop.update.downloading'],
    ['a download with a known size', status({ phase: 'downloading', latest: '0.2.0', percent: 42 }), [], '42%'],
    ['installing', status({ phase: 'installing', latest: '0.2.0' }), [], 'desktop.update.installing'],
    [
      'an error with a known update',
      status({ phase: 'error', latest: '0.2.0', error: 'timeout' }),
      ['desktop.update.found', 'desktop.update.failed'],
      'desktop.update.install',
    ],
    ['up to date', status({ phase: 'latest' }), ['desktop.update.latest'], 'desktop.update.check'],
    ['checking', status({ phase: 'checking' }), [], 'desktop.update.checking'],
  ]
  it.each(rows)('update row: %s', async (_name, reply, lines, right) => {
    const core = installSettingsCore()
    core.answer('update_status', reply)
    const view = await mountSettings()
    const card = updateCard(view)!
    for (const line of lines) expect(card.text()).toContain(line)
    expect(card.find('.control').text()).toBe(right)
  })

  // A check that cannot lead to an update says why, once, without "try again later" and without a button.
  it.each([
    ['updates are not set up in this build', 'desktop.update.notSetUp'],
    ['this copy does not update itself: it runs outside its install folder', 'desktop.update.notInstalled'],
  ])('a check answered "%s" says why and offers nothing to retry', async (error, line) => {
    const core = installSettingsCore()
    core.answer('update_status', status({}))
    core.answer('update_check', status({ phase: 'error', error }))
    const view = await mountSettings()
    await updateCard(view)!.find('button').trigger('click')
    await flush()
    const card = updateCard(view)!
    expect(card.text()).toContain(line)
    expect(card.text()).not.toContain('desktop.update.failed')
    expect(card.find('.control button').exists()).toBe(false)
    // The very text the core answers with.
    expect(updaterHeader).toContain(`"${error}"`)
  })

  it('the checking button is disabled', async () => {
    const core = installSettingsCore()
    core.answer('update_status', status({ phase: 'checking' }))
    const view = await mountSettings()
    expect(updateCard(view)!.find('button').attributes('disabled')).toBeDefined()
  })

  it('release notes follow the row when an update is known', async () => {
    const core = installSettingsCore()
    core.answer('update_status', status({ phase: 'available', latest: '0.2.0', notes: 'Fixes.\nMore fixes.' }))
    const view = await mountSettings()
    expect(updateCard(view)!.find('.notes').text()).toBe('Fixes.\nMore fixes.')
  })

  it('an update event replaces the status but keeps the current version shown', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html', { desktop: { update: { current: 'Version {v}' } } })
    emit('update:status', status({ current: '9.9.9', phase: 'available', latest: '0.2.0' }))
    await flush()
    expect(updateCard(view)!.text()).toContain('desktop.update.install')
    expect(updateCard(view)!.find('.label').text()).toBe('Version 0.1.18')
  })

  it('a rejected install shows the failure through the status', async () => {
    const core = installSettingsCore()
    core.answer('update_status', status({ phase: 'available', latest: '0.2.0' }))
    core.answer('update_install', new CoreFailure('signature mismatch'))
    const view = await mountSettings()
    expect(updateCard(view)!.text()).not.toContain('desktop.update.failed')
    await updateCard(view)!.find('button').trigger('click')
    await flush()
    expect(updateCard(view)!.text()).toContain('desktop.update.failed')
  })

  it('a check takes its reply as the status', async () => {
    const core = installSettingsCore()
    core.answer('update_check', status({ phase: 'latest' }))
    const view = await mountSettings()
    await updateCard(view)!.find('button').trigger('click')
    await flush()
    expect(updateCard(view)!.text()).toContain('desktop.update.latest')
  })

  it('without an update status there is no update card', async () => {
    const core = installSettingsCore()
    core.answer('update_status', new CoreFailure('Command update_status not found'))
    const view = await mountSettings()
    expect(updateCard(view)).toBeUndefined()
  })
})

describe('Menu Bar page', () => {
  it('without the divider capability only the hide-icon card shows', async () => {
    installSettingsCore({ platform: linuxPlatform({ menubarDivider: false }) })
    const view = await mountSettings('/index.html?page=menubar')
    expect(view.findAll('.card')).toHaveLength(1)
    expect(view.find('[data-field="menubar.hideSelf"]').exists()).toBe(true)
  })

  it('switching the divider off hides the auto-collapse row and the collapse button at once', async () => {
    const core = installSettingsCore({
      platform: linuxPlatform({ menubarDivider: true }),
      settings: withRecord((r) => (r.menubar.divider = true)),
    })
    const view = await mountSettings('/index.html?page=menubar')
    expect(field(view, 'menubar.autoCollapse').exists()).toBe(true)
    expect(view.find('.toggle-row').exists()).toBe(true)
    await field(view, 'menubar.divider').trigger('click')
    await flush()
    expect(core.saved()[0].menubar.divider).toBe(false)
    expect(field(view, 'menubar.autoCollapse').exists()).toBe(false)
    expect(view.find('.toggle-row').exists()).toBe(false)
  })

  it('the collapse button follows the collapsed state read on entering and set by the toggle', async () => {
    const core = installSettingsCore({
      platform: linuxPlatform({ menubarDivider: true }),
      settings: withRecord((r) => (r.menubar.divider = true)),
    })
    core.answer('menubar_collapsed', true)
    core.answer('menubar_toggle', false)
    const view = await mountSettings('/index.html?page=menubar')
    expect(view.find('.toggle-row').text()).toBe('desktop.settings.bar.expand')
    expect(view.find('.arrow').text()).toBe('‹')
    await view.find('.toggle-row button').trigger('click')
    await flush()
    expect(view.find('.toggle-row').text()).toBe('desktop.settings.bar.collapse')
    expect(view.find('.arrow').text()).toBe('›')
  })

  it('the collapsed state is re-read on focus only while the page is shown', async () => {
    const core = installSettingsCore()
    const view = await mountSettings()
    const reads = () => core.commandNames().filter((n) => n === 'menubar_collapsed').length
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(reads()).toBe(0)
    await view.find('nav .nav[data-page="menubar"]').trigger('click')
    await flush()
    expect(reads()).toBe(1)
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(reads()).toBe(2)
  })
})
