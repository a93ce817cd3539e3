import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { CoreFailure, flush, installSettingsCore, mountSettings, withRecord } from '../testing'
import type { SettingsRecord } from '../types'

enableAutoUnmount(afterEach)

const field = (view: VueWrapper, name: string) => view.find(`[data-field="${name}"]`)

async function shotPage(settings?: SettingsRecord, tab: 'modes' | 'save' = 'modes') {
  const core = installSettingsCore({ settings })
  const view = await mountSettings('/index.html?page=shot')
  if (tab === 'save') {
    await view.find('[data-tab="save"]').trigger('click')
    await flush()
  }
  return { core, view }
}

describe('Screenshot page, capture modes', () => {
  const typed: [string, string, [number, number][] | null][] = [
    ['12 saves nothing', '12', null],
    ['20000 saves nothing', '20000', null],
    ['399.6 saves 400', '399.6', [[400, 300]]],
  ]
  it.each(typed)('typing a preset width: %s', async (_name, text, presets) => {
    const { core, view } = await shotPage()
    const width = view.find('[data-preset="0"] input')
    await width.setValue(text)
    await flush()
    if (presets === null) {
      expect(core.saved()).toEqual([])
      expect((width.element as HTMLInputElement).value).toBe(text)
    } else {
      expect(core.saved()[0].shot.presets).toEqual(presets)
    }
  })

  it('with 8 presets the add link is hidden; with one the remove button is hidden', async () => {
    const eight = withRecord((r) => (r.shot.presets = Array.from({ length: 8 }, (_, i) => [100 + i, 100])))
    let { view } = await shotPage(eight)
    expect(view.find('.add').exists()).toBe(false)
    expect(view.findAll('.remove')).toHaveLength(8)
    view.unmount()
    ;({ view } = await shotPage())
    expect(view.find('.add').exists()).toBe(true)
    expect(view.find('.remove').exists()).toBe(false)
  })

  it('add copies the last pair; remove drops its own pair', async () => {
    const { core, view } = await shotPage(withRecord((r) => (r.shot.presets = [[400, 300], [800, 600]])))
    await view.find('.add').trigger('click')
    await flush()
    expect(core.saved()[0].shot.presets).toEqual([[400, 300], [800, 600], [800, 600]])
    await view.find('[data-preset="0"] .remove').trigger('click')
    await flush()
    expect(core.saved()[1].shot.presets).toEqual([[800, 600], [800, 600]])
  })

  it('the frame reset link shows only when the frame style differs, and saves the default style', async () => {
    let { view } = await shotPage()
    expect(view.find('[data-action="frame-reset"]').exists()).toBe(false)
    view.unmount()
    const changed = await shotPage(withRecord((r) => (r.frame.padding = 10)))
    view = changed.view
    await view.find('[data-action="frame-reset"]').trigger('click')
    await flush()
    expect(changed.core.saved()).toEqual([withRecord(() => undefined)])
  })

  it('the delay list saves a number', async () => {
    const { core, view } = await shotPage()
    await field(view, 'shot.delaySecs').setValue('10')
    await flush()
    expect(core.saved()[0].shot.delaySecs).toBe(10)
  })

  it('the shadow colour picker is disabled while the shadow is 0', async () => {
    let { view } = await shotPage()
    expect(field(view, 'shot.shadowColor').attributes('disabled')).toBeDefined()
    view.unmount()
    ;({ view } = await shotPage(withRecord((r) => (r.shot.shadow = 8))))
    expect(field(view, 'shot.shadowColor').attributes('disabled')).toBeUndefined()
  })

  it('a slider saves when released; a refused save puts it back', async () => {
    const { core, view } = await shotPage()
    await field(view, 'shot.radius').setValue('12')
    await flush()
    expect(core.saved()[0].shot.radius).toBe(12)
    core.answer('save_settings', new CoreFailure({ code: 'store', message: 'x' }))
    await field(view, 'shot.radius').setValue('30')
    await flush()
    expect((field(view, 'shot.radius').element as HTMLInputElement).value).toBe('12')
  })

  it('the switches of the sub-options save their own fields', async () => {
    const { core, view } = await shotPage()
    await field(view, 'mergeLines').trigger('click')
    await field(view, 'shot.windowShadow').trigger('click')
    await flush()
    expect(core.saved()[0].mergeLines).toBe(false)
    expect(core.saved()[1].shot.windowShadow).toBe(true)
    expect(core.saved()[1].mergeLines).toBe(false)
  })
})

describe('Screenshot page, save and actions', () => {
  it('switching to PNG hides the quality list and keeps jpgQuality', async () => {
    const { core, view } = await shotPage(withRecord((r) => (r.shot.format = 'jpg')), 'save')
    expect(field(view, 'shot.jpgQuality').exists()).toBe(true)
    await field(view, 'shot.format').setValue('png')
    await flush()
    expect(core.saved()[0].shot.jpgQuality).toBe(90)
    expect(field(view, 'shot.jpgQuality').exists()).toBe(false)
  })

  it('a stored quality of 55 shows as chosen instead of a blank (mended)', async () => {
    const { view } = await shotPage(
      withRecord((r) => {
        r.shot.format = 'jpg'
        r.shot.jpgQuality = 55
      }),
      'save',
    )
    const select = field(view, 'shot.jpgQuality').element as HTMLSelectElement
    expect(select.value).toBe('55')
    expect([...select.options].map((o) => o.value)).toEqual(['55', '60', '70', '80', '90', '100'])
  })

  it('the quality list saves a number', async () => {
    const { core, view } = await shotPage(withRecord((r) => (r.shot.format = 'jpg')), 'save')
    await field(view, 'shot.jpgQuality').setValue('70')
    await flush()
    expect(core.saved()[0].shot.jpgQuality).toBe(70)
  })

  it('a prefix typed with slashes shows as the core stored it', async () => {
    const { core, view } = await shotPage(undefined, 'save')
    core.answer('save_settings', (args: Record<string, unknown>) => {
      const settings = args.settings as SettingsRecord
      return { settings: { ...settings, shot: { ...settings.shot, prefix: settings.shot.prefix.replace(/[/:\\]/g, '') } }, shortcutErrors: [] }
    })
    await field(view, 'shot.prefix').setValue('a/b:c ')
    await flush()
    expect(core.saved()[0].shot.prefix).toBe('a/b:c ')
    expect((field(view, 'shot.prefix').element as HTMLInputElement).value).toBe('abc ')
  })

  it('the folder note shows the default folder; a picked folder is saved; a cancelled dialog saves nothing', async () => {
    const { core, view } = await shotPage(undefined, 'save')
    expect(view.find('.path').text()).toBe('/home/me/Pictures/Corvane Capture')
    expect(view.find('[data-action="dir-reset"]').exists()).toBe(false)
    core.answer('pick_save_dir', null)
    await view.find('[data-action="dir-pick"]').trigger('click')
    await flush()
    expect(core.saved()).toEqual([])
    core.answer('pick_save_dir', '/home/me/Shots')
    await view.find('[data-action="dir-pick"]').trigger('click')
    await flush()
    expect(core.saved()[0].shot.saveDir).toBe('/home/me/Shots')
    expect(view.find('.path').text()).toBe('/home/me/Shots')
    await view.find('[data-action="dir-reset"]').trigger('click')
    await flush()
    expect(core.saved()[1].shot.saveDir).toBe('')
  })

  // Until the core has the folder commands, the row names the default folder and Choose… cannot fail.
  it('without a default folder from the core the note names the default folder and Choose… is disabled', async () => {
    const core = installSettingsCore()
    core.answer('default_save_dir', new CoreFailure('Command default_save_dir not found'))
    const view = await mountSettings('/index.html?page=shot')
    await view.find('[data-tab="save"]').trigger('click')
    await flush()
    expect(view.find('.path').text()).toBe('desktop.settings.shot.dirDefault')
    expect(view.find('[data-action="dir-pick"]').attributes('disabled')).toBeDefined()
    await view.find('[data-action="dir-pick"]').trigger('click')
    await flush()
    expect(core.commandNames()).not.toContain('pick_save_dir')
    expect(view.find('.error-line').exists()).toBe(false)
  })

  it('the tab returns to capture modes when the window opens again', async () => {
    let { view } = await shotPage(undefined, 'save')
    expect(view.find('[data-tab="save"]').classes()).toContain('chosen')
    view.unmount()
    ;({ view } = await shotPage())
    expect(view.find('[data-tab="modes"]').classes()).toContain('chosen')
  })
})

describe('Annotate page', () => {
  it("giving the arrow the pen's key moves the arrow's old key to the pen", async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=annot')
    await field(view, 'shot.keys.arrow').setValue('5')
    await flush()
    expect(core.saved()[0].shot.keys).toMatchObject({ arrow: '5', pen: '4' })
    expect((field(view, 'shot.keys.pen').element as HTMLSelectElement).value).toBe('4')
  })

  it('offers 35 keys, shown upper-case, without C', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=annot')
    const labels = field(view, 'shot.keys.rect').findAll('option').map((o) => o.text())
    expect(labels).toHaveLength(35)
    expect(labels).not.toContain('C')
    expect(labels[9]).toBe('A')
  })

  it('fixed keys are shown in the pc style', async () => {
    installSettingsCore()
    const view = await mountSettings('/index.html?page=annot')
    expect(view.findAll('.fixed-key').map((k) => k.text())).toEqual([
      'Enter',
      'desktop.settings.space',
      'Ctrl+C',
      'Ctrl+S',
      'Ctrl+Z / Ctrl+Shift+Z',
      'C',
      'Esc',
    ])
  })

  it('the toolbar delay note shows seconds with one decimal and the slider saves milliseconds', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=annot', { desktop: { settings: { shot: { seconds: '{n} s' } } } })
    expect(view.text()).toContain('0.5 s')
    await field(view, 'shot.toolbarDelay').setValue('1200')
    await flush()
    expect(core.saved()[0].shot.toolbarDelay).toBe(1200)
    expect(view.text()).toContain('1.2 s')
  })
})

describe('Color Picker page', () => {
  it('saves the colour format', async () => {
    const core = installSettingsCore()
    const view = await mountSettings('/index.html?page=color')
    expect(field(view, 'shot.colorFormat').findAll('option').map((o) => o.text())).toEqual([
      'HEX #4F7CFF',
      'RGB rgb(79, 124, 255)',
      'HSL hsl(225, 100%, 65%)',
    ])
    await field(view, 'shot.colorFormat').setValue('hsl')
    await flush()
    expect(core.saved()).toEqual([withRecord((r) => (r.shot.colorFormat = 'hsl'))])
  })
})
