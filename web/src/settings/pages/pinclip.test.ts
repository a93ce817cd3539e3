import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { CoreFailure, emit, flush, installSettingsCore, mountSettings, stubConfirm, withRecord } from '../testing'

enableAutoUnmount(afterEach)

const field = (view: VueWrapper, name: string) => view.find(`[data-field="${name}"]`)
const enabled = () => withRecord((r) => (r.clip.enabled = true))

describe('Pins page', () => {
  it('saves the pin defaults member by member', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=pin')
    await field(view, 'pin.thisSpace').trigger('click')
    await field(view, 'pin.after').setValue('save')
    await field(view, 'pin.opacity').setValue('35')
    await flush()
    expect(core.saved().at(-1)!.pin).toEqual({ buttons: true, dblClose: true, thisSpace: true, after: 'save', radius: 8, opacity: 35 })
  })

  it('the radius note reads Off at 0 and the points text above', async () => {
    installSettingsCore({ settings: withRecord((r) => (r.pin.radius = 0)) })
    const view = await mountSettings('/index.html?page=pin', { desktop: { settings: { shot: { points: '{n} pt' } } } })
    expect(view.text()).toContain('desktop.settings.shot.off')
    await field(view, 'pin.radius').setValue('14')
    await flush()
    expect(view.text()).toContain('14 pt')
  })

  it('the library button opens the pin library', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=pin')
    await view.find('[data-action="open-pins"]').trigger('click')
    expect(core.commandNames()).toContain('open_pins')
  })
})

describe('Clipboard page', () => {
  it('with history off the status row is hidden even when a status is known', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=clip')
    expect(view.find('.status').exists()).toBe(false)
  })

  it('shows the counts and pauses, then reads the status again', async () => {
    const core = installSettingsCore({ settings: enabled() })
    const view = await mountSettings('/index.html?page=clip', {
      desktop: { settings: { clip: { records: '{n} items ({p} pinned)' } } },
    })
    expect(view.find('.status .label').text()).toBe('3 items (1 pinned)')
    core.answer('clips_status', { total: 3, pinned: 1, paused: true })
    await view.find('[data-action="clip-pause"]').trigger('click')
    await flush()
    expect(core.commands().find((m) => m.cmd === 'clips_pause')?.args).toEqual({ on: true })
    expect(view.find('.status .label').text()).toBe('3 items (1 pinned) desktop.settings.clip.paused')
    expect(view.find('[data-action="clip-pause"]').text()).toBe('desktop.settings.clip.resume')
  })

  const storeNotes: [string, Record<string, unknown>, string[]][] = [
    ['a kept damaged file', { kept: '/d/clips/clips-damaged-1.db' }, ['kept']],
    ['a history that cannot open', { error: 'unable to open database file' }, ['cant-open']],
    ['nothing to tell', {}, []],
  ]
  it.each(storeNotes)('store note: %s', async (_name, more, shown) => {
    const core = installSettingsCore({ settings: enabled() })
    core.answer('clips_status', { total: 5, pinned: 0, paused: false, ...more })
    const view = await mountSettings('/index.html?page=clip', {
      desktop: { settings: { clip: { kept: 'Kept as {path}', cantOpen: 'Cannot open: {error}' } } },
    })
    expect(view.findAll('.store-note').map((n) => n.attributes('data-note'))).toEqual(shown)
    if (more.kept) expect(view.find('[data-note="kept"]').text()).toBe('Kept as /d/clips/clips-damaged-1.db')
  })

  it('says the history is loading and reads the status again until it is open', async () => {
    vi.useFakeTimers()
    try {
      const core = installSettingsCore({ settings: enabled() })
      core.answer('clips_status', { total: 0, pinned: 0, paused: false, loading: true })
      const view = await mountSettings('/index.html?page=clip', {
        desktop: { settings: { clip: { records: '{n} items ({p} pinned)', loading: 'Opening' } } },
      })
      expect(view.find('.status .label').text()).toBe('Opening')
      core.answer('clips_status', { total: 7, pinned: 2, paused: false })
      await vi.advanceTimersByTimeAsync(400)
      await flush()
      expect(view.find('.status .label').text()).toBe('7 items (2 pinned)')
    } finally {
      vi.useRealTimers()
    }
  })

  it('with 12 items of which 12 are pinned the Clear button is disabled', async () => {
    const core = installSettingsCore({ settings: enabled() })
    core.answer('clips_status', { total: 12, pinned: 12, paused: false })
    const view = await mountSettings('/index.html?page=clip')
    expect(view.find('[data-action="clip-clear"]').attributes('disabled')).toBeDefined()
  })

  it('cancelling the clear confirmation sends nothing', async () => {
    const core = installSettingsCore({ settings: enabled() })
    const confirm = stubConfirm(false)
    const view = await mountSettings('/index.html?page=clip')
    await view.find('[data-action="clip-clear"]').trigger('click')
    await flush()
    expect(confirm).toHaveBeenCalledWith('desktop.settings.clip.clearConfirm')
    expect(core.commandNames()).not.toContain('clips_clear')
  })

  it('a confirmed clear sends clips_clear and reads the status again', async () => {
    const core = installSettingsCore({ settings: enabled() })
    stubConfirm(true)
    const view = await mountSettings('/index.html?page=clip')
    const reads = core.commandNames().filter((n) => n === 'clips_status').length
    await view.find('[data-action="clip-clear"]').trigger('click')
    await flush()
    expect(core.commandNames()).toContain('clips_clear')
    expect(core.commandNames().filter((n) => n === 'clips_status').length).toBe(reads + 1)
  })

  it('a failed clear is not reported and the status is read again', async () => {
    const core = installSettingsCore({ settings: enabled() })
    stubConfirm(true)
    core.answer('clips_clear', new CoreFailure({ code: 'failed', detail: 'database is locked' }))
    const view = await mountSettings('/index.html?page=clip')
    const reads = core.commandNames().filter((n) => n === 'clips_status').length
    await view.find('[data-action="clip-clear"]').trigger('click')
    await flush()
    expect(view.find('.error-line').exists()).toBe(false)
    expect(core.commandNames().filter((n) => n === 'clips_status').length).toBe(reads + 1)
  })

  it('without clips_status the status row stays hidden and the settings still save', async () => {
    const core = installSettingsCore({ settings: enabled() })
    core.answer('clips_status', new CoreFailure('Command clips_status not found'))
    const view = await mountSettings('/index.html?page=clip')
    expect(view.find('.status').exists()).toBe(false)
    await field(view, 'clip.maxDays').setValue('0')
    await flush()
    expect(core.saved()[0].clip.maxDays).toBe(0)
  })

  it('a refused pause is reported and changes nothing', async () => {
    const core = installSettingsCore({ settings: enabled() })
    core.answer('clips_pause', new CoreFailure('Command clips_pause not found'))
    const view = await mountSettings('/index.html?page=clip')
    await view.find('[data-action="clip-pause"]').trigger('click')
    await flush()
    expect(view.find('.error-line').text()).toBe('desktop.settings.clip.pauseFailed')
    expect(view.find('[data-action="clip-pause"]').text()).toBe('desktop.settings.clip.pause')
  })

  it('paste-back without Accessibility warns with a link; granting it and returning removes the warning', async () => {
    const core = installSettingsCore()
    core.answer('permissions', [
      { id: 'accessibility', granted: false },
      { id: 'screen', granted: true },
    ])
    const view = await mountSettings('/index.html?page=clip')
    expect(view.find('[data-note="need-ax"]').exists()).toBe(true)
    await view.find('[data-note="need-ax"] button').trigger('click')
    expect(core.commands().find((m) => m.cmd === 'open_permission_settings')?.args).toEqual({ id: 'accessibility' })
    core.answer('permissions', [
      { id: 'accessibility', granted: true },
      { id: 'screen', granted: true },
    ])
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(view.find('[data-note="need-ax"]').exists()).toBe(false)
  })

  it('the lists save numbers and the skip list is split into names', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=clip')
    await field(view, 'clip.maxItems').setValue('2000')
    await field(view, 'clip.skipApps').setValue('KeePassXC\nBitwarden, 1Password')
    await flush()
    expect(core.saved()[1].clip).toMatchObject({ maxItems: 2000, skipApps: ['KeePassXC', 'Bitwarden', '1Password'] })
  })

  it('every "settings:changed" reads the status again', async () => {
    const core = installSettingsCore()
    await mountSettings('/index.html?page=clip')
    const reads = core.commandNames().filter((n) => n === 'clips_status').length
    emit('settings:changed', enabled())
    await flush()
    expect(core.commandNames().filter((n) => n === 'clips_status').length).toBe(reads + 1)
  })

  it('resetting the page keeps clip.enabled', async () => {
    const core = installSettingsCore({
      settings: withRecord((r) => {
        r.clip.enabled = true
        r.clip.maxItems = 100
      }),
    })
    const view = await mountSettings('/index.html?page=clip')
    await view.find('footer .reset').trigger('click')
    await flush()
    expect(core.saved()[0].clip).toMatchObject({ enabled: true, maxItems: 500 })
  })
})
