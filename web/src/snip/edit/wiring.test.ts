// The editing pieces wired together the way the overlay view wires them: keys, toolbar,
// text field, editor and finishing, in one component.
import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, onBeforeUnmount, ref } from 'vue'
import { createI18n } from 'vue-i18n'
import { installFakeCanvas, opsNamed, type FakeCanvases } from '../../annot/fakeCanvas'
import type { Box } from '../../annot/shapes'
import { installFakeCore, settle, type FakeCore } from '../../ipc/fakeCore'
import AnnotTextField from './AnnotTextField.vue'
import { useShotFinish } from './finish'
import { shotEditKey } from './keys'
import ShotToolbar from './ShotToolbar.vue'
import { toolbarActions } from './toolbarActions'
import { useAnnotEditor } from './useAnnotEditor'
import { DEFAULT_KEYS } from '../payload'

const keys: Record<string, string> = { ...DEFAULT_KEYS }

enableAutoUnmount(afterEach)

let canvases: FakeCanvases
let core: FakeCore
beforeEach(() => {
  canvases = installFakeCanvas()
  core = installFakeCore()
  vi.stubGlobal('requestAnimationFrame', () => 0)
})
afterEach(() => vi.unstubAllGlobals())

const flash = vi.fn()
let exposed: { editor: ReturnType<typeof useAnnotEditor> } | null = null

const Overlay = defineComponent({
  setup() {
    const selection = ref<Box | null>({ x: 10, y: 20, w: 100, h: 50 })
    const screen = document.createElement('canvas')
    screen.width = 3000
    screen.height = 2000
    const editor = useAnnotEditor({
      selection: () => selection.value,
      editing: () => true,
      purpose: () => 'shot',
      scale: () => 2,
      screenImage: () => screen,
      subjectImage: () => null,
      useSubject: () => false,
      storage: () => null,
    })
    const finish = useShotFinish({
      state: () => ({
        display: 0,
        seq: 3,
        selection: selection.value,
        editing: true,
        scale: 2,
        start: 'select',
        screenImage: screen,
        subjectImage: null,
        useSubject: false,
        cursor: null,
        opts: { cursor: false, radius: 0, shadow: 0, shadowColor: '#000000', windowShadow: false },
        shapes: editor.shapes.value,
        mosaic: editor.mosaicSource(),
      }),
      commitText: editor.commitTextEdit,
      flash,
    })
    exposed = { editor }
    const onKey = (e: KeyboardEvent) => {
      if (editor.textEdit.value) editor.textKeyDown(e)
      else shotEditKey(e, editor, finish, keys)
    }
    window.addEventListener('keydown', onKey)
    onBeforeUnmount(() => window.removeEventListener('keydown', onKey))
    const actions = toolbarActions(editor, finish, () => undefined)
    const listeners = Object.fromEntries(
      Object.entries(actions).map(([name, fn]) => [`on${name[0].toUpperCase()}${name.slice(1)}`, fn]),
    )
    return () =>
      h('div', { class: 'root' }, [
        h(ShotToolbar, { ...editor.toolbar.value, keys, busy: finish.exporting.value, ...listeners }),
        h(AnnotTextField, { editor }),
      ])
  },
})

function mountOverlay() {
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: {} }, missingWarn: false })
  const w = mount(Overlay, { global: { plugins: [i18n] }, attachTo: document.body })
  return { w, editor: exposed!.editor }
}

const press = (k: string, mods: Partial<KeyboardEventInit> = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key: k, cancelable: true, ...mods }))

async function outputDone() {
  for (let i = 0; i < 5; i++) await settle()
}

describe('the edit mode wired together', () => {
  it('"1", a drawn rectangle, Enter: the PNG sent to the core carries the red outline', async () => {
    const { w, editor } = mountOverlay()
    press('1')
    await nextTick()
    expect(w.find('[data-tool="rect"]').classes()).toContain('on')
    editor.press(20, 30)
    editor.move(60, 50)
    editor.release()
    press('Enter')
    await outputDone()
    expect(core.raw.map((r) => r.headers['x-action'])).toEqual(['copy'])
    const shot = canvases.contexts.find((c) => c.canvas.width === 200 && c.canvas.height === 100)!
    expect(opsNamed(shot, 'strokeRect')).toEqual([['strokeRect', 20, 30, 40, 20]])
    expect(shot.ops).toContainEqual(['=strokeStyle', '#ff3b30'])
  })

  it('an open text is committed into the shot when the toolbar copy button is pressed', async () => {
    const { w, editor } = mountOverlay()
    await w.find('[data-tool="text"]').trigger('click')
    editor.press(30, 30)
    await nextTick()
    await w.find('textarea').setValue('note')
    await w.find('[data-act="copy"]').trigger('click')
    await outputDone()
    expect(editor.shapes.value.map((s) => s.text)).toEqual(['note'])
    expect(core.raw).toHaveLength(1)
    const shot = canvases.contexts.find((c) => c.canvas.width === 200 && c.canvas.height === 100)!
    expect(opsNamed(shot, 'fillText').map((op) => op[1])).toEqual(['note'])
  })

  it('typing a tool key into an open text neither chooses a tool nor outputs', async () => {
    const { w, editor } = mountOverlay()
    press('7')
    editor.press(30, 30)
    await nextTick()
    press('1')
    press('Enter')
    await outputDone()
    expect(editor.activeTool.value).toBe('text')
    expect(core.raw).toEqual([])
    expect(w.find('textarea').exists()).toBe(true)
  })

  it('Ctrl+C keeps the overlay and flashes; Ctrl+Z then undoes the drawing', async () => {
    const { editor } = mountOverlay()
    press('4')
    editor.press(20, 30)
    editor.move(90, 60)
    editor.release()
    press('c', { ctrlKey: true })
    await outputDone()
    expect(flash).toHaveBeenCalledWith('desktop.shot.copied')
    press('z', { ctrlKey: true })
    expect(editor.shapes.value).toEqual([])
  })
})
