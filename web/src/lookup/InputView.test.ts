import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { installFakeCore } from '../ipc/fakeCore'
import InputView from './InputView.vue'

enableAutoUnmount(afterEach)

const i18n = () => createI18n({ legacy: false, locale: 'en', messages: { en: {} }, missingWarn: false })

async function flush() {
  for (let i = 0; i < 4; i++) await flushPromises()
}

async function mountInput() {
  const core = installFakeCore()
  const view = mount(InputView, { global: { plugins: [i18n()] }, attachTo: document.body })
  await flush()
  return { core, view, field: view.get('input') }
}

describe('InputView', () => {
  const rows: [string, string, string[], unknown[]][] = [
    ['sends the trimmed text, then closes', '  hello world \n', ['lookup_text', 'close_window'], [{ text: 'hello world' }, {}]],
    ['spaces only send nothing and keep the window', '    ', [], []],
    ['empty sends nothing', '', [], []],
  ]
  it.each(rows)('Return %s', async (_name, typed, names, args) => {
    const { core, field } = await mountInput()
    await field.setValue(typed)
    await field.trigger('keydown', { key: 'Enter' })
    await flush()
    const sent = core.commands().filter((c) => c.cmd !== 'event|listen')
    expect(sent.map((c) => c.cmd)).toEqual(names)
    expect(sent.map((c) => c.args)).toEqual(args)
  })

  it('closes only after the look-up was answered', async () => {
    const { core, field } = await mountInput()
    const release = core.hold('lookup_text')
    await field.setValue('word')
    await field.trigger('keydown', { key: 'Enter' })
    await flush()
    expect(core.commands().some((c) => c.cmd === 'close_window')).toBe(false)
    release()
    await flush()
    expect(core.commands().some((c) => c.cmd === 'close_window')).toBe(true)
  })

  it('Escape closes at once without a look-up', async () => {
    const { core, field } = await mountInput()
    await field.setValue('word')
    await field.trigger('keydown', { key: 'Escape' })
    await flush()
    const names = core.commands().map((c) => c.cmd)
    expect(names).toContain('close_window')
    expect(names).not.toContain('lookup_text')
  })

  it('takes the focus at start and selects its text when opened again', async () => {
    const { field } = await mountInput()
    const input = field.element as HTMLInputElement
    expect(document.activeElement).toBe(input)
    await field.setValue('previous')
    input.blur()
    window.__KR__?.emit('window:refocus', null)
    await flush()
    expect(document.activeElement).toBe(input)
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 'previous'.length])
  })
})
