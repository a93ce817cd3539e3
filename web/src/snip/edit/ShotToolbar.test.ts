import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import type { AnnotTool } from '../../annot/shapes'
import ShotToolbar from './ShotToolbar.vue'
import { DEFAULT_KEYS } from '../payload'

const defaultKeys: Record<string, string> = { ...DEFAULT_KEYS }

enableAutoUnmount(afterEach)

const texts = {
  desktop: {
    shot: {
      tool: { rect: 'Rectangle', text: 'Text', arrow: 'Arrow' },
      undo: 'Undo',
      redo: 'Redo',
      pin: 'Pin to screen',
      saveAs: 'Save As',
      save: 'Save',
      copy: 'Copy',
      cancel: 'Cancel',
      fontSmaller: 'Smaller',
      fontBigger: 'Bigger',
    },
  },
}

function toolbar(props: Partial<Record<string, unknown>> = {}) {
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: texts }, missingWarn: false, fallbackWarn: false })
  return mount(ShotToolbar, {
    props: {
      tool: null,
      color: '#ff3b30',
      size: 1,
      fontSize: 20,
      blur: false,
      propsFor: null,
      canUndo: false,
      canRedo: false,
      keys: defaultKeys,
      busy: false,
      ...props,
    },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
}

const order = [
  'tool:rect',
  'tool:ellipse',
  'tool:line',
  'tool:arrow',
  'tool:pen',
  'tool:mosaic',
  'tool:text',
  'tool:counter',
  'tool:highlight',
  'undo',
  'redo',
  'pin',
  'ocr',
  'long',
  'translate',
  'saveAs',
  'save',
  'cancel',
  'copy',
]

describe('ShotToolbar main bar', () => {
  it('buttons in their order, with separators after the tools, redo, Save As', () => {
    const w = toolbar()
    const items = w.findAll('.main > *').map((el) => {
      if (el.classes('sep')) return '|'
      const tool = el.attributes('data-tool')
      return tool ? `tool:${tool}` : el.attributes('data-act')
    })
    expect(items.filter((i) => i !== '|')).toEqual(order)
    expect(items.indexOf('|')).toBe(9)
    expect(items.filter((i) => i === '|')).toHaveLength(3)
  })

  it.each([
    ['[data-tool="rect"]', 'Rectangle  1'],
    ['[data-act="undo"]', 'Undo  Ctrl+Z'],
    ['[data-act="redo"]', 'Redo  Ctrl+Shift+Z'],
    ['[data-act="pin"]', 'Pin to screen  T'],
    ['[data-act="saveAs"]', 'Save As  Ctrl+S'],
    ['[data-act="save"]', 'Save  Space'],
    ['[data-act="cancel"]', 'Cancel'],
    ['[data-act="copy"]', 'Copy  Enter'],
  ])('tip of %s is %j', (selector, want) => {
    expect(toolbar().find(selector).attributes('data-tip')).toBe(want)
  })

  it('custom keys show in upper case', () => {
    const w = toolbar({ keys: { ...defaultKeys, arrow: 'a', pin: 'p' } })
    expect(w.find('[data-tool="arrow"]').attributes('data-tip')).toBe('Arrow  A')
    expect(w.find('[data-act="pin"]').attributes('data-tip')).toBe('Pin to screen  P')
  })

  it('undo and redo are enabled by their flags; the chosen tool is marked', () => {
    const w = toolbar({ canUndo: true, tool: 'pen' })
    expect(w.find('[data-act="undo"]').attributes('disabled')).toBeUndefined()
    expect(w.find('[data-act="redo"]').attributes('disabled')).toBeDefined()
    expect(w.findAll('.btn.on').map((b) => b.attributes('data-tool'))).toEqual(['pen'])
  })

  it.each([
    ['[data-tool="ellipse"]', 'tool', ['ellipse']],
    ['[data-act="ocr"]', 'ocr', []],
    ['[data-act="long"]', 'long', []],
    ['[data-act="copy"]', 'copy', []],
    ['[data-act="cancel"]', 'cancel', []],
  ])('clicking %s emits %s', async (selector, event, args) => {
    const w = toolbar()
    await w.find(selector).trigger('click')
    expect(w.emitted(event)).toEqual([args])
  })

  it('while busy no button acts and the copy button spins', async () => {
    const w = toolbar({ busy: true, canUndo: true })
    for (const sel of ['[data-act="copy"]', '[data-act="undo"]', '[data-tool="rect"]', '[data-act="save"]']) {
      await w.find(sel).trigger('click')
    }
    expect(w.emitted('copy')).toBeUndefined()
    expect(w.emitted('undo')).toBeUndefined()
    expect(w.emitted('tool')).toBeUndefined()
    expect(w.emitted('save')).toBeUndefined()
    expect(w.find('[data-act="copy"] .spinner').exists()).toBe(true)
  })

  it('presses, releases and double-clicks never reach the overlay; a press keeps the focus', async () => {
    const w = toolbar()
    const overlay = vi.fn()
    document.body.addEventListener('mousedown', overlay)
    document.body.addEventListener('mouseup', overlay)
    document.body.addEventListener('dblclick', overlay)
    const field = document.createElement('textarea')
    document.body.appendChild(field)
    field.focus()
    const button = w.find('[data-act="copy"]').element
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true })
    button.dispatchEvent(press)
    button.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }))
    button.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    expect(press.defaultPrevented).toBe(true)
    expect(overlay).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(field)
    document.body.removeEventListener('mousedown', overlay)
    document.body.removeEventListener('mouseup', overlay)
    document.body.removeEventListener('dblclick', overlay)
    field.remove()
  })
})

describe('ShotToolbar properties bar', () => {
  const parts = (w: ReturnType<typeof toolbar>) => ({
    bar: w.find('.props').exists(),
    swatches: w.findAll('.swatch').length,
    font: w.find('[data-act="fontSmaller"]').exists(),
    sizes: w.findAll('[data-size]').length,
    blur: w.findAll('[data-blur]').length,
  })

  it.each([
    ['no tool and no shape', null, { bar: false, swatches: 0, font: false, sizes: 0, blur: 0 }],
    ['highlight', 'highlight', { bar: false, swatches: 0, font: false, sizes: 0, blur: 0 }],
    ['text', 'text', { bar: true, swatches: 8, font: true, sizes: 0, blur: 0 }],
    ['mosaic', 'mosaic', { bar: true, swatches: 0, font: false, sizes: 3, blur: 2 }],
    ['arrow', 'arrow', { bar: true, swatches: 8, font: false, sizes: 3, blur: 0 }],
  ])('%s', (_n, propsFor, want) => {
    expect(parts(toolbar({ propsFor: propsFor as AnnotTool | null }))).toEqual(want)
  })

  it.each([
    [10, true, false],
    [12, false, false],
    [80, false, true],
    [120, false, true],
  ])('font size %d: A− disabled %s, A+ disabled %s', (fontSize, smallerOff, biggerOff) => {
    const w = toolbar({ propsFor: 'text', fontSize })
    expect(w.find('[data-act="fontSmaller"]').attributes('disabled') !== undefined).toBe(smallerOff)
    expect(w.find('[data-act="fontBigger"]').attributes('disabled') !== undefined).toBe(biggerOff)
    expect(w.find('[data-act="fontSmaller"]').text()).toBe('A\u2212')
    expect(w.find('.font-size').text()).toBe(String(fontSize))
  })

  it('the swatch equal to the colour in any case is marked, and clicks emit colours, sizes, blur, font', async () => {
    const w = toolbar({ propsFor: 'text', color: '#FFCC00' })
    expect(w.findAll('.swatch.on').map((s) => s.attributes('data-color'))).toEqual(['#ffcc00'])
    await w.find('[data-color="#34c759"]').trigger('click')
    await w.find('[data-act="fontBigger"]').trigger('click')
    expect(w.emitted('color')).toEqual([['#34c759']])
    expect(w.emitted('font')).toEqual([[1]])
    const m = toolbar({ propsFor: 'mosaic', size: 2, blur: true })
    expect(m.find('[data-size="2"]').classes()).toContain('on')
    expect(m.find('[data-blur="true"]').classes()).toContain('on')
    await m.find('[data-size="0"]').trigger('click')
    await m.find('[data-blur="false"]').trigger('click')
    expect(m.emitted('size')).toEqual([[0]])
    expect(m.emitted('blur')).toEqual([[false]])
  })
})
