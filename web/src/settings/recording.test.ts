import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { CoreFailure, flush, installSettingsCore, linuxPlatform, mountSettings, press, withRecord, type SettingsCore } from './testing'

enableAutoUnmount(afterEach)

const row = (view: VueWrapper, action: string) => view.find(`.key-row[data-action="${action}"]`)
const keyText = (view: VueWrapper, action: string) => row(view, action).find('.key').text()
const note = (view: VueWrapper, action: string) =>
  row(view, action).find('.note').exists() ? row(view, action).find('.note').text() : ''
const pauses = (core: SettingsCore) =>
  core
    .commands()
    .filter((m) => m.cmd === 'pause_shortcuts')
    .map((m) => m.args.paused)

async function recordOn(page: string, action: string, platform = linuxPlatform()) {
  const core = installSettingsCore({ platform })
  const view = await mountSettings(`/index.html?page=${page}`)
  await row(view, action).find('.key').trigger('click')
  await flush()
  return { core, view }
}

describe('shortcut rows', () => {
  it('show the label in the pc key style with Linux names', async () => {
    installSettingsCore({ settings: withRecord((r) => (r.shortcuts.lookup = 'Super+Shift+Slash')) })
    const view = await mountSettings('/index.html?page=translate')
    expect(keyText(view, 'lookup')).toBe('Super+Shift+/')
    expect(keyText(view, 'input')).toBe('Alt+L')
  })

  it('an empty shortcut reads "Not set" and its clear button is invisible', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=shot')
    expect(keyText(view, 'multi')).toBe('desktop.settings.noKey')
    expect(row(view, 'multi').find('.clear').classes()).toContain('hidden')
    expect(row(view, 'snip').find('.clear').classes()).not.toContain('hidden')
  })

  it('clearing saves the empty text without pausing', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=color')
    await row(view, 'color').find('.clear').trigger('click')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.shortcuts.color = ''))])
    expect(keyText(view, 'color')).toBe('desktop.settings.noKey')
    expect(pauses(core)).toEqual([])
  })

  it('the error of a row is shown by its reason, in the warning colour', async () => {
    const core = installSettingsCore()
    core.answer('get_settings', {
      settings: withRecord(() => undefined),
      shortcutErrors: [{ which: 'clip', reason: 'taken' }],
    })
    const view = await mountSettings('/index.html?page=clip')
    expect(note(view, 'clip')).toBe('desktop.settings.keyError.taken')
    expect(row(view, 'clip').find('.key').classes()).toContain('error')
  })
})

describe('recording', () => {
  it('a click starts recording and pauses the global shortcuts', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    expect(keyText(view, 'lookup')).toBe('desktop.settings.pressKeys')
    expect(pauses(core)).toEqual([true])
  })

  it('Shift+K shows the bare-key hint and keeps recording', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    const event = press({ code: 'KeyK', key: 'K', shiftKey: true })
    await flush()
    expect(event.defaultPrevented).toBe(true)
    expect(note(view, 'lookup')).toBe('desktop.settings.needModifier')
    expect(keyText(view, 'lookup')).toBe('desktop.settings.pressKeys')
    expect(core.saved()).toEqual([])
  })

  it('an arrow key or Return does nothing visible and keeps recording', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    press({ code: 'ArrowUp', key: 'ArrowUp', altKey: true })
    press({ code: 'Enter', key: 'Enter' })
    await flush()
    expect(keyText(view, 'lookup')).toBe('desktop.settings.pressKeys')
    expect(note(view, 'lookup')).toBe('')
    expect(core.saved()).toEqual([])
  })

  it('F5 alone is recorded and saved; the accepted change ends the pause in the core', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    press({ code: 'F5', key: 'F5' })
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.shortcuts.lookup = 'F5'))])
    expect(keyText(view, 'lookup')).toBe('F5')
    expect(pauses(core)).toEqual([true])
  })

  it('Control+Super+K in the pc style records Ctrl+Super+K', async () => {
    const { core, view } = await recordOn('pin', 'pins')
    press({ code: 'KeyK', key: 'k', ctrlKey: true, metaKey: true })
    await flush()
    expect(core.saved()[0].shortcuts.pins).toBe('Ctrl+Super+K')
    expect(keyText(view, 'pins')).toBe('Ctrl+Super+K')
  })

  it('Control+Super+K in the mac style records Control+Super+K and shows ⌃⌘K', async () => {
    const { core, view } = await recordOn('pin', 'pins', { ...linuxPlatform(), keyStyle: 'mac' })
    press({ code: 'KeyK', key: 'k', ctrlKey: true, metaKey: true })
    await flush()
    expect(core.saved()[0].shortcuts.pins).toBe('Control+Super+K')
    expect(keyText(view, 'pins')).toBe('⌃⌘K')
  })

  it('the logo key held down counts as Super although the web view leaves metaKey off', async () => {
    const { core, view } = await recordOn('pin', 'pins')
    press({ code: 'OSLeft', key: 'Super' })
    press({ code: 'KeyJ', key: 'j', altKey: true })
    await flush()
    expect(core.saved()[0].shortcuts.pins).toBe('Alt+Super+J')
    expect(keyText(view, 'pins')).toBe('Alt+Super+J')
  })

  it('a released logo key no longer counts', async () => {
    const { core, view } = await recordOn('pin', 'pins')
    press({ code: 'OSLeft', key: 'Super' })
    window.dispatchEvent(new KeyboardEvent('keyup', { code: 'OSLeft', key: 'Super' }))
    press({ code: 'KeyJ', key: 'j', altKey: true })
    await flush()
    expect(core.saved()[0].shortcuts.pins).toBe('Alt+J')
    expect(keyText(view, 'pins')).toBe('Alt+J')
  })

  it("recording snip's combination for lookup: duplicate shown on snip, lookup unchanged, shortcuts resumed", async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    core.answer('save_settings', new CoreFailure({ code: 'shortcut', error: { which: 'snip', reason: 'duplicate' } }))
    press({ code: 'KeyA', key: 'a', altKey: true })
    await flush()
    expect(keyText(view, 'lookup')).toBe('Alt+D')
    expect(pauses(core)).toEqual([true, false])
    await view.find('nav .nav[data-page="shot"]').trigger('click')
    await flush()
    expect(note(view, 'snip')).toBe('desktop.settings.keyError.duplicate')
  })

  it('a rejection keeps the other error entries and replaces only the named one', async () => {
    const core = installSettingsCore()
    core.answer('get_settings', {
      settings: withRecord(() => undefined),
      shortcutErrors: [
        { which: 'snip', reason: 'taken' },
        { which: 'perf', reason: 'taken' },
      ],
    })
    const view = await mountSettings('/index.html?page=shot')
    core.answer('save_settings', new CoreFailure({ code: 'shortcut', error: { which: 'snip', reason: 'invalid' } }))
    await row(view, 'snip').find('.key').trigger('click')
    press({ code: 'KeyB', key: 'b', altKey: true })
    await flush()
    expect(note(view, 'snip')).toBe('desktop.settings.keyError.invalid')
    expect(note(view, 'perf')).toBe('desktop.settings.keyError.taken')
  })

  it('an error disappears after the next accepted save unless the core still reports it', async () => {
    const core = installSettingsCore()
    core.answer('get_settings', { settings: withRecord(() => undefined), shortcutErrors: [{ which: 'clip', reason: 'taken' }] })
    const view = await mountSettings('/index.html?page=clip')
    await view.find('[data-field="clip.enabled"]').trigger('click')
    await flush()
    expect(note(view, 'clip')).toBe('')
  })

  it('recording the value a row already has is accepted and resumes the shortcuts', async () => {
    const { core } = await recordOn('translate', 'lookup')
    press({ code: 'KeyD', key: 'd', altKey: true })
    await flush()
    expect(core.saved()).toHaveLength(1)
    expect(pauses(core)).toEqual([true, false])
  })

  it('Escape ends recording, saves nothing and resumes', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    press({ code: 'Escape', key: 'Escape' })
    await flush()
    expect(keyText(view, 'lookup')).toBe('Alt+D')
    expect(core.saved()).toEqual([])
    expect(pauses(core)).toEqual([true, false])
  })

  it('clicking the key button again stops recording and resumes', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    await row(view, 'lookup').find('.key').trigger('click')
    await flush()
    expect(pauses(core)).toEqual([true, false])
  })

  it('going to another page while recording resumes the shortcuts and saves nothing', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    await view.find('nav .nav[data-page="general"]').trigger('click')
    await flush()
    expect(core.saved()).toEqual([])
    expect(pauses(core)).toEqual([true, false])
  })

  it('starting another row moves the recording without ending the pause', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    await row(view, 'input').find('.key').trigger('click')
    await flush()
    expect(keyText(view, 'lookup')).toBe('Alt+D')
    expect(keyText(view, 'input')).toBe('desktop.settings.pressKeys')
    expect(pauses(core)).toEqual([true, true])
  })

  it('closing the window while recording resumes the shortcuts', async () => {
    const { core, view } = await recordOn('translate', 'lookup')
    view.unmount()
    await flush()
    expect(pauses(core)).toEqual([true, false])
  })

  it('keys pressed while not recording are left to the page', async () => {
    const core = installSettingsCore()
    await mountSettings('/index.html?page=translate')
    const event = press({ code: 'KeyA', key: 'a', altKey: true })
    await flush()
    expect(event.defaultPrevented).toBe(false)
    expect(core.saved()).toEqual([])
  })
})
