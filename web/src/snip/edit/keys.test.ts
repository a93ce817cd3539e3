import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { outputKeyAction, shotEditKey } from './keys'
import { useAnnotEditor } from './useAnnotEditor'
import type { ShotFinish } from './finish'
import { DEFAULT_KEYS } from '../payload'

const keys: Record<string, string> = { ...DEFAULT_KEYS }

const key = (k: string, mods: Partial<KeyboardEventInit> = {}) =>
  new KeyboardEvent('keydown', { key: k, cancelable: true, ...mods })

describe('outputKeyAction', () => {
  it.each([
    ['Enter', {}, { output: 'copy' }],
    [' ', {}, { output: 'save' }],
    ['s', { ctrlKey: true }, { output: 'saveAs' }],
    ['S', { ctrlKey: true }, { output: 'saveAs' }],
    ['c', { ctrlKey: true }, { output: 'copyKeep' }],
    ['f', {}, { handOn: 'translate' }],
    ['T', {}, { handOn: 'pin' }],
    ['o', {}, { handOn: 'ocr' }],
    ['s', {}, { handOn: 'long' }],
    ['Enter', { ctrlKey: true }, null],
    ['c', {}, null],
    ['x', {}, null],
  ])('%j with %j', (k, mods, want) => {
    expect(outputKeyAction(key(k, mods), keys)).toEqual(want)
  })
})

describe('shotEditKey', () => {
  let scope = effectScope()
  afterEach(() => scope.stop())

  function setup() {
    scope = effectScope()
    const editor = scope.run(() =>
      useAnnotEditor({
        selection: () => ({ x: 0, y: 0, w: 100, h: 100 }),
        editing: () => true,
        purpose: () => 'shot',
        scale: () => 1,
        screenImage: () => null,
        subjectImage: () => null,
        useSubject: () => false,
        storage: () => null,
      }),
    )!
    const finish = { outputShot: vi.fn(), handOn: vi.fn() } as unknown as ShotFinish
    return { editor, finish }
  }

  it('Space saves with its default prevented; Enter copies; Ctrl+S is Save As', () => {
    const { editor, finish } = setup()
    const space = key(' ')
    expect(shotEditKey(space, editor, finish, keys)).toBe(true)
    expect(space.defaultPrevented).toBe(true)
    // Each output closes the overlay: the key is marked handled so WebKit does not hand it back to the hidden window.
    const enter = key('Enter')
    shotEditKey(enter, editor, finish, keys)
    expect(enter.defaultPrevented).toBe(true)
    shotEditKey(key('s', { ctrlKey: true }), editor, finish, keys)
    expect(vi.mocked(finish.outputShot).mock.calls).toEqual([['save'], ['copy'], ['saveAs']])
  })

  it('a custom tool key chooses the tool instead of acting', () => {
    const { editor, finish } = setup()
    shotEditKey(key('S'), editor, finish, { ...keys, pen: 's', long: 'l' })
    expect(editor.activeTool.value).toBe('pen')
    expect(finish.handOn).not.toHaveBeenCalled()
  })

  it('arrows without a selected shape are left to the view', () => {
    const { editor, finish } = setup()
    expect(shotEditKey(key('ArrowUp'), editor, finish, keys)).toBe(false)
  })
})
