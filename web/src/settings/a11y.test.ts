import { enableAutoUnmount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { shownPages } from './pages'
import { flush, installSettingsCore, linuxPlatform, mountSettings } from './testing'

enableAutoUnmount(afterEach)

// The name a screen reader reads for a control: aria-labelledby (every id must exist and have text), else
// aria-label, else its own text.
function accessibleName(root: Element, el: Element): string {
  const ids = el.getAttribute('aria-labelledby')
  if (ids) {
    return ids
      .split(/\s+/)
      .map((id) => root.querySelector(`#${CSS.escape(id)}`)?.textContent?.trim() ?? '')
      .join(' ')
      .trim()
  }
  const label = el.getAttribute('aria-label')
  if (label) return label.trim()
  return el.textContent?.trim() ?? ''
}

const everyPage = shownPages(linuxPlatform().capabilities).map((id) => [id])

describe('settings window accessibility', () => {
  it.each(everyPage)('every control on the %s page has a name', async (page) => {
    installSettingsCore({ platform: linuxPlatform({ localTranslate: true, record: true }) })
    const view = await mountSettings(`/index.html?page=${page}`)
    const tabs = view.findAll('[role="tab"][data-tab]')
    const panes = tabs.length > 0 ? tabs : [null]
    for (const tab of panes) {
      if (tab) await tab.trigger('click')
      await flush()
      const root = view.element as Element
      const controls = root.querySelectorAll('.content button, .content select, .content textarea, .content input')
      if (page !== 'tutorial') expect(controls.length).toBeGreaterThan(0)
      for (const control of controls) {
        expect(accessibleName(root, control), control.outerHTML.slice(0, 160)).not.toBe('')
      }
      // A tab list is named by its own label: its tabs' texts are no name for the list.
      for (const list of root.querySelectorAll('[role="tablist"]')) {
        const own = list.hasAttribute('aria-label') || list.hasAttribute('aria-labelledby')
        expect(own ? accessibleName(root, list) : '', list.className).not.toBe('')
      }
      // Switches and lists inside a row are named by the row's label.
      for (const control of root.querySelectorAll('.row [role="switch"], .row select')) {
        const row = control.closest('.row')!
        expect(accessibleName(root, control)).toBe(row.querySelector('.label')!.textContent!.trim())
      }
    }
  })

  it('the choice boxes are radio groups that say which is chosen', async () => {
    installSettingsCore({ platform: linuxPlatform({ localTranslate: true }) })
    const view = await mountSettings('/index.html?page=translate')
    const groups = view.findAll('[role="radiogroup"]')
    expect(groups.length).toBe(2)
    for (const group of groups) {
      expect(group.attributes('aria-label')).toBeTruthy()
      const radios = group.findAll('[role="radio"]')
      expect(radios.length).toBeGreaterThan(1)
      expect(radios.filter((r) => r.attributes('aria-checked') === 'true')).toHaveLength(1)
      for (const r of radios) expect(r.attributes('aria-checked') === 'true').toBe(r.classes().includes('chosen'))
    }
  })

  it('the page list is one tab stop moved with Up and Down', async () => {
    installSettingsCore()
    const view = await mountSettings()
    const stops = () => view.findAll('nav .nav[data-page]').filter((b) => b.attributes('tabindex') === '0')
    expect(stops().map((b) => b.attributes('data-page'))).toEqual(['general'])
    const first = view.find('nav .nav[data-page="general"]')
    await first.trigger('keydown', { key: 'ArrowDown' })
    await flush()
    const second = view.findAll('nav .nav[data-page]')[1]
    expect(stops().map((b) => b.attributes('data-page'))).toEqual([second.attributes('data-page')])
    expect(second.attributes('aria-selected')).toBe('true')
    expect(document.activeElement).toBe(second.element)
    await second.trigger('keydown', { key: 'ArrowUp' })
    await flush()
    expect(stops().map((b) => b.attributes('data-page'))).toEqual(['general'])
    // Up from the first entry wraps to the last.
    await view.find('nav .nav[data-page="general"]').trigger('keydown', { key: 'ArrowUp' })
    await flush()
    const all = view.findAll('nav .nav[data-page]')
    expect(stops().map((b) => b.attributes('data-page'))).toEqual([all[all.length - 1].attributes('data-page')])
  })

  it('a page opens scrolled to its top', async () => {
    installSettingsCore()
    const view: VueWrapper = await mountSettings()
    const main = view.find('.main').element as HTMLElement
    main.scrollTop = 300
    await view.find('nav .nav[data-page="shot"]').trigger('click')
    await flush()
    expect(main.scrollTop).toBe(0)
  })
})
