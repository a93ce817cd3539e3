import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { installFakeCanvas, opsNamed, type FakeCanvases } from '../../annot/fakeCanvas'
import type { Box } from '../../annot/shapes'
import { readToolStyles, STYLE_KEY, useAnnotEditor } from './useAnnotEditor'
import { DEFAULT_KEYS } from '../payload'

const keys: Record<string, string> = { ...DEFAULT_KEYS }

class MemoryStorage {
  items = new Map<string, string>()
  failWrites = false
  getItem(k: string) {
    return this.items.get(k) ?? null
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('quota')
    this.items.set(k, v)
  }
}

let store: MemoryStorage
let scopes: ReturnType<typeof effectScope>[] = []

function makeEditor(selection: Box | null = { x: 0, y: 0, w: 400, h: 300 }, purpose = 'shot') {
  const sel = ref<Box | null>(selection)
  const shown = vi.fn()
  const scope = effectScope()
  scopes.push(scope)
  const editor = scope.run(() =>
    useAnnotEditor({
      selection: () => sel.value,
      editing: () => true,
      purpose: () => purpose,
      scale: () => 1,
      screenImage: () => null,
      subjectImage: () => null,
      useSubject: () => false,
      showToolbar: shown,
      storage: () => store as unknown as Storage,
    }),
  )!
  return { editor, sel, shown }
}

type Editor = ReturnType<typeof makeEditor>['editor']

function drawWith(editor: Editor, x1: number, y1: number, x2: number, y2: number, shift = false) {
  editor.press(x1, y1)
  editor.move(x2, y2, shift)
  editor.release()
}

const key = (k: string, mods: Partial<KeyboardEventInit> = {}) => new KeyboardEvent('keydown', { key: k, ...mods })

beforeEach(() => {
  store = new MemoryStorage()
})
afterEach(() => {
  scopes.forEach((s) => s.stop())
  scopes = []
})

describe('undo and redo', () => {
  it('after 51 drawings only the last 50 states can be undone', () => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    for (let i = 0; i < 51; i++) drawWith(editor, 10, 10, 50 + i, 50)
    expect(editor.undoStack.value).toHaveLength(50)
    for (let i = 0; i < 60; i++) editor.undo()
    // The oldest state (no shapes) fell off: one drawing stays.
    expect(editor.shapes.value).toHaveLength(1)
    expect(editor.redoStack.value).toHaveLength(50)
  })

  it('a new drawing after an undo empties redo; redo restores what undo took', () => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    drawWith(editor, 10, 10, 60, 60)
    drawWith(editor, 100, 100, 160, 160)
    editor.undo()
    expect(editor.shapes.value).toHaveLength(1)
    editor.redo()
    expect(editor.shapes.value).toHaveLength(2)
    editor.undo()
    drawWith(editor, 200, 200, 260, 260)
    expect(editor.redoStack.value).toEqual([])
    expect(editor.toolbar.value.canRedo).toBe(false)
  })

  it.each([
    ['Ctrl+Z undoes', { ctrlKey: true }, 'z', 0],
    ['Ctrl+Shift+Z redoes', { ctrlKey: true, shiftKey: true }, 'Z', 1],
  ])('%s', (_n, mods, k, want) => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    drawWith(editor, 10, 10, 60, 60)
    editor.undo()
    if (want === 0) editor.redo()
    expect(editor.keyDown(key(k, mods), keys)).toBe(true)
    expect(editor.shapes.value).toHaveLength(want)
  })
})

describe('tiny drawings leave no trace', () => {
  it.each([
    ['rect of 2 × 2', 'rect', 2, 2],
    ['line of length 3', 'line', 3, 0],
    ['pen click without movement', 'pen', 0, 0],
  ] as const)('%s', (_n, tool, dx, dy) => {
    const { editor } = makeEditor()
    editor.chooseTool(tool)
    drawWith(editor, 100, 100, 100 + dx, 100 + dy)
    expect(editor.shapes.value).toEqual([])
    expect(editor.undoStack.value).toEqual([])
  })

  it('a pen stroke is kept, not selected, so strokes can follow', () => {
    const { editor } = makeEditor()
    editor.chooseTool('pen')
    drawWith(editor, 100, 100, 101, 100)
    expect(editor.shapes.value[0].points).toEqual([100, 100, 101, 100])
    expect(editor.selectedId.value).toBe(null)
  })
})

describe('counters', () => {
  it('number 1, 2, 3; deleting 2 then adding gives 4; after deleting all the next is 1', () => {
    const { editor } = makeEditor()
    editor.chooseTool('counter')
    for (const x of [50, 100, 150]) editor.press(x, 50)
    expect(editor.shapes.value.map((s) => s.n)).toEqual([1, 2, 3])
    editor.selectedId.value = editor.shapes.value[1].id
    editor.deleteSelected()
    editor.press(200, 50)
    expect(editor.shapes.value.map((s) => s.n)).toEqual([1, 3, 4])
    for (const id of editor.shapes.value.map((s) => s.id)) {
      editor.selectedId.value = id
      editor.deleteSelected()
    }
    editor.press(250, 50)
    expect(editor.shapes.value.map((s) => s.n)).toEqual([1])
  })
})

describe('Shift while drawing', () => {
  it.each([
    ['rect square, lower right', 'rect', 100, 100, 160, 120, [160, 160]],
    ['rect square, upper left', 'rect', 100, 100, 80, 40, [40, 40]],
    ['ellipse square, upper right', 'ellipse', 100, 100, 130, 90, [130, 70]],
    ['rect with pointer on the start row: sign 0', 'rect', 100, 100, 160, 100, [160, 100]],
  ] as const)('%s', (_n, tool, x1, y1, x2, y2, want) => {
    const { editor } = makeEditor()
    editor.chooseTool(tool)
    drawWith(editor, x1, y1, x2, y2, true)
    const s = editor.shapes.value[0]
    expect([s.x2, s.y2]).toEqual(want)
  })

  it.each([
    [60, 5, 0],
    [40, 38, 45],
    [3, 70, 90],
  ])('a line to (+%d, +%d) snaps to %d°', (dx, dy, deg) => {
    const { editor } = makeEditor()
    editor.chooseTool('line')
    drawWith(editor, 100, 100, 100 + dx, 100 + dy, true)
    const s = editor.shapes.value[0]
    const angle = (Math.atan2(s.y2 - s.y1, s.x2 - s.x1) * 180) / Math.PI
    expect(angle).toBeCloseTo(deg)
    expect(Math.hypot(s.x2 - s.x1, s.y2 - s.y1)).toBeCloseTo(Math.hypot(dx, dy))
  })
})

describe('pressing on shapes', () => {
  it('with the pen, a press on an unselected shape draws a stroke instead of selecting it', () => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    drawWith(editor, 50, 50, 150, 150)
    editor.chooseTool('pen')
    drawWith(editor, 50, 100, 80, 100)
    expect(editor.shapes.value.map((s) => s.tool)).toEqual(['rect', 'pen'])
  })

  it('with the text tool, a click on a text opens it and a drag moves it', () => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    editor.setEditText('hello')
    editor.commitTextEdit()
    const id = editor.shapes.value[0].id
    editor.press(105, 105)
    editor.move(106, 106)
    editor.release()
    expect(editor.textEdit.value?.shape.id).toBe(id)
    editor.commitTextEdit()
    editor.press(105, 105)
    editor.move(125, 145)
    editor.release()
    expect(editor.textEdit.value).toBe(null)
    expect([editor.shapes.value[0].x1, editor.shapes.value[0].y1]).toEqual([120, 140])
  })

  it.each([
    ['outside with no shapes goes back to selecting', false, 500, 10, 'backToSelect'],
    ['outside with shapes does nothing', true, 500, 10, 'ignored'],
    ['on the edge counts as inside', false, 400, 300, 'moveRegion'],
    ['inside on nothing with no tool moves the region', false, 200, 200, 'moveRegion'],
  ] as const)('%s', (_n, withShape, x, y, want) => {
    const { editor } = makeEditor()
    if (withShape) {
      editor.chooseTool('rect')
      drawWith(editor, 10, 10, 50, 50)
      editor.chooseTool('rect')
    }
    expect(editor.press(x, y)).toBe(want)
  })

  it('without a tool a click inside a rectangle selects it and the grip drags it with one undo entry', () => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    drawWith(editor, 50, 50, 150, 150)
    editor.chooseTool('rect')
    editor.press(100, 100)
    editor.release()
    expect(editor.selectedId.value).toBe(editor.shapes.value[0].id)
    const before = editor.undoStack.value.length
    editor.press(150, 150)
    editor.move(200, 180)
    editor.release()
    expect([editor.shapes.value[0].x2, editor.shapes.value[0].y2]).toEqual([200, 180])
    expect(editor.undoStack.value.length).toBe(before + 1)
    expect(editor.hoverCursor(200, 180)).toBe('nwse-resize')
  })
})

describe('text editor', () => {
  it.each([
    ['only spaces', '   \n ', 0],
    ['text with trailing space', 'hi  ', 1],
  ])('committing a new text of %s', (_n, text, count) => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    editor.setEditText(text)
    editor.commitTextEdit()
    expect(editor.shapes.value).toHaveLength(count)
    expect(editor.undoStack.value).toHaveLength(count)
    if (count) expect(editor.shapes.value[0].text).toBe('hi')
  })

  it('emptying an existing text deletes it, and undo brings it back', () => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    editor.setEditText('note')
    editor.commitTextEdit()
    editor.openTextEdit(editor.shapes.value[0])
    editor.setEditText('')
    editor.commitTextEdit()
    expect(editor.shapes.value).toEqual([])
    editor.undo()
    expect(editor.shapes.value[0].text).toBe('note')
  })

  it.each([
    ['choosing a tool', (e: Editor) => e.chooseTool('rect')],
    ['a press', (e: Editor) => e.press(5, 5)],
    ['Ctrl+Enter', (e: Editor) => e.textKeyDown(key('Enter', { ctrlKey: true }))],
  ])('commits on %s', (_n, act) => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    editor.setEditText('x')
    act(editor)
    expect(editor.textEdit.value).toBe(null)
    expect(editor.shapes.value.map((s) => s.text)).toEqual(['x'])
  })

  it('plain keys, tool keys included, stay with the open field', () => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    expect(editor.textKeyDown(key('1'))).toBe(false)
    expect(editor.textKeyDown(key('Enter'))).toBe(false)
    expect(editor.textEdit.value).not.toBe(null)
  })

  it('Ctrl+= and Ctrl+- step the edited text through the font steps and remember it', () => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    expect(editor.textEdit.value?.shape.size).toBe(20)
    editor.textKeyDown(key('=', { ctrlKey: true }))
    editor.textKeyDown(key('+', { ctrlKey: true }))
    expect(editor.textEdit.value?.shape.size).toBe(28)
    editor.textKeyDown(key('-', { ctrlKey: true }))
    expect(editor.textEdit.value?.shape.size).toBe(24)
    expect(JSON.parse(store.getItem(STYLE_KEY)!).text.fs).toBe(24)
  })

  it('the field grows with its lines', () => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(10, 20)
    expect(editor.textFieldStyle.value).toMatchObject({ left: '10px', top: '20px', width: '40px' })
    editor.setEditText('a longer line\nb')
    const style = editor.textFieldStyle.value!
    expect(parseFloat(style.width)).toBeCloseTo(13 * 20 * 0.62 + 20)
    expect(parseFloat(style.height)).toBeCloseTo(2 * 26 + 4)
  })
})

describe('remembered styles', () => {
  it('a colour chosen without a selection goes to the current tool and survives a page restart', () => {
    const first = makeEditor().editor
    first.chooseTool('arrow')
    first.setColor('#34c759')
    expect(first.toolStyle('rect').color).toBe('#ff3b30')
    const again = makeEditor().editor
    again.chooseTool('arrow')
    drawWith(again, 10, 10, 100, 100)
    expect(again.shapes.value[0].color).toBe('#34c759')
  })

  it('without a tool the colour goes to "rect"', () => {
    const { editor } = makeEditor()
    editor.setColor('#007aff')
    expect(editor.toolStyle('rect').color).toBe('#007aff')
  })

  it('a refused storage write loses only the memory', () => {
    store.failWrites = true
    const { editor } = makeEditor()
    editor.setSize(2)
    expect(editor.toolbar.value.size).toBe(2)
  })

  it.each([
    ['not JSON', '{', {}],
    ['an array', '[1]', {}],
    [
      'bad members keep defaults',
      '{"rect":{"color":"red","size":5,"blur":"yes"},"nope":{"size":1}}',
      { rect: { color: '#ff3b30', size: 1, blur: false } },
    ],
    [
      'good members are taken',
      '{"text":{"color":"#FFFFFF","size":2,"blur":false,"fs":48}}',
      { text: { color: '#ffffff', size: 2, blur: false, fs: 48 } },
    ],
  ])('reading %s', (_n, raw, want) => {
    expect(readToolStyles(raw)).toEqual(want)
  })
})

describe('toolbar properties', () => {
  it.each([
    ['no tool, nothing selected', () => null, null],
    ['text tool', (e: Editor) => e.chooseTool('text'), 'text'],
    ['mosaic tool', (e: Editor) => e.chooseTool('mosaic'), 'mosaic'],
  ])('%s', (_n, act, propsFor) => {
    const { editor } = makeEditor()
    act(editor)
    expect(editor.toolbar.value.propsFor).toBe(propsFor)
  })

  it('a selected shape shows its own colour and size index; an odd size counts as 1', () => {
    const { editor } = makeEditor()
    editor.chooseTool('line')
    editor.setSize(2)
    drawWith(editor, 10, 10, 100, 10)
    expect(editor.toolbar.value).toMatchObject({ propsFor: 'line', size: 2, color: '#ff3b30' })
    editor.changeShape(editor.selectedId.value!, { size: 5 })
    expect(editor.toolbar.value.size).toBe(1)
  })
})

describe('keys', () => {
  it('arrow keys move the selected shape without undo states', () => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    drawWith(editor, 50, 50, 100, 100)
    const states = editor.undoStack.value.length
    editor.keyDown(key('ArrowRight'), keys)
    editor.keyDown(key('ArrowDown', { shiftKey: true }), keys)
    expect([editor.shapes.value[0].x1, editor.shapes.value[0].y1]).toEqual([51, 60])
    expect(editor.undoStack.value.length).toBe(states)
  })

  it('arrows without a selected shape are left to the view (they move the region)', () => {
    const { editor } = makeEditor()
    expect(editor.keyDown(key('ArrowLeft'), keys)).toBe(false)
  })

  it('tool keys choose and drop a tool, custom keys in either case, and show the toolbar', () => {
    const { editor, shown } = makeEditor()
    const custom = { ...keys, arrow: 'a' }
    editor.keyDown(key('A'), custom)
    expect(editor.activeTool.value).toBe('arrow')
    editor.keyDown(key('a'), custom)
    expect(editor.activeTool.value).toBe(null)
    expect(shown).toHaveBeenCalledTimes(2)
  })

  it('Delete removes the selected shape with an undo entry', () => {
    const { editor } = makeEditor()
    editor.chooseTool('rect')
    drawWith(editor, 50, 50, 100, 100)
    expect(editor.keyDown(key('Delete'), keys)).toBe(true)
    expect(editor.shapes.value).toEqual([])
    editor.undo()
    expect(editor.shapes.value).toHaveLength(1)
  })
})

describe('double-click', () => {
  it.each([
    ['inside with no tool outputs', 'shot', null, 200, 200, 'output'],
    ['with a tool does nothing', 'shot', 'rect', 200, 200, 'none'],
    ['outside does nothing', 'shot', null, 500, 200, 'none'],
    ['record purpose records', 'record', null, 200, 200, 'record'],
  ] as const)('%s', (_n, purpose, tool, x, y, want) => {
    const { editor } = makeEditor(undefined, purpose)
    if (tool) editor.chooseTool(tool)
    expect(editor.dblClick(x, y)).toBe(want)
  })

  it('on a text opens it instead of outputting', () => {
    const { editor } = makeEditor()
    editor.chooseTool('text')
    editor.press(100, 100)
    editor.setEditText('t')
    editor.chooseTool('text')
    expect(editor.dblClick(104, 104)).toBe('text')
    expect(editor.textEdit.value?.isNew).toBe(false)
  })
})

describe('annotation layer', () => {
  let fake: FakeCanvases
  let frames: FrameRequestCallback[]
  beforeEach(() => {
    fake = installFakeCanvas()
    frames = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => undefined)
  })
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('many changes in one frame redraw once, mapped to the selection at the device pixel ratio', async () => {
    vi.stubGlobal('devicePixelRatio', 2)
    const { editor } = makeEditor({ x: 100, y: 50, w: 200.4, h: 100 })
    const canvas = document.createElement('canvas')
    editor.layer.value = canvas
    editor.chooseTool('rect')
    editor.press(110, 60)
    for (let i = 0; i < 10; i++) editor.move(150 + i, 90)
    editor.release()
    await nextTick()
    expect(frames).toHaveLength(1)
    frames[0](0)
    const ctx = fake.contextOf(canvas)!
    expect([canvas.width, canvas.height]).toEqual([401, 200])
    expect(opsNamed(ctx, 'setTransform')).toEqual([['setTransform', 2, 0, 0, 2, -200, -100]])
    expect(opsNamed(ctx, 'clearRect')).toEqual([['clearRect', 100, 50, 200.4, 100]])
    // The new rectangle, then its dashed frame and four grips.
    expect(opsNamed(ctx, 'strokeRect')).toHaveLength(1 + 1 + 4)
    expect(opsNamed(ctx, 'fillRect')).toHaveLength(4)
  })

  it('a selection box changed in place is redrawn', async () => {
    const { editor, sel } = makeEditor()
    editor.layer.value = document.createElement('canvas')
    await nextTick()
    frames.splice(0).forEach((f) => f(0))
    sel.value!.x = 5
    await nextTick()
    expect(frames).toHaveLength(1)
  })

  it('the text under editing is not drawn on the layer', async () => {
    const { editor } = makeEditor()
    const canvas = document.createElement('canvas')
    editor.layer.value = canvas
    editor.chooseTool('text')
    editor.press(100, 100)
    editor.setEditText('x')
    editor.commitTextEdit()
    editor.openTextEdit(editor.shapes.value[0])
    await nextTick()
    frames.forEach((f) => f(0))
    expect(opsNamed(fake.contextOf(canvas)!, 'fillText')).toEqual([])
  })
})
