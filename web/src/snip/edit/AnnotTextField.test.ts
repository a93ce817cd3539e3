import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import AnnotTextField from './AnnotTextField.vue'
import { useAnnotEditor } from './useAnnotEditor'

enableAutoUnmount(afterEach)

function setup() {
  const scope = effectScope()
  const editor = scope.run(() =>
    useAnnotEditor({
      selection: () => ({ x: 0, y: 0, w: 400, h: 300 }),
      editing: () => true,
      purpose: () => 'shot',
      scale: () => 1,
      screenImage: () => null,
      subjectImage: () => null,
      useSubject: () => false,
      storage: () => null,
    }),
  )!
  const wrapper = mount(AnnotTextField, { props: { editor }, attachTo: document.body })
  return { editor, wrapper }
}

describe('AnnotTextField', () => {
  it('opens focused at the shape, takes typing, and commits when it loses the focus', async () => {
    const { editor, wrapper } = setup()
    editor.chooseTool('text')
    editor.press(30, 40)
    await nextTick()
    await nextTick()
    const field = wrapper.find('textarea')
    expect(document.activeElement).toBe(field.element)
    expect(field.attributes('style')).toContain('left: 30px')
    await field.setValue('hello\nworld')
    expect(editor.textEdit.value?.text).toBe('hello\nworld')
    ;(field.element as HTMLTextAreaElement).blur()
    await nextTick()
    expect(editor.textEdit.value).toBe(null)
    expect(editor.shapes.value.map((s) => s.text)).toEqual(['hello\nworld'])
    expect(wrapper.find('textarea').exists()).toBe(false)
  })

  it('presses on the field stay in it', async () => {
    const { editor, wrapper } = setup()
    editor.chooseTool('text')
    editor.press(30, 40)
    await nextTick()
    const overlay = vi.fn()
    document.body.addEventListener('mousedown', overlay)
    wrapper.find('textarea').element.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    document.body.removeEventListener('mousedown', overlay)
    expect(overlay).not.toHaveBeenCalled()
  })
})
