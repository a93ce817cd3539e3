// Annotation editing of the capture overlay: shapes, selection, drags, the text editor,
// undo/redo, remembered tool styles and the live annotation layer.
// Wiring: the view calls `useAnnotEditor` once with getters for its selection, mode, images
// and scale; binds `layer` to the canvas inside the selection box; in the edit mode sends
// left presses to `press` (acting on its answer: "backToSelect" / "moveRegion" are region
// drags of the view), moves to `move`, releases to `release`, double-clicks to `dblClick`;
// passes `toolbar` / the toolbar handlers to ShotToolbar; calls `reset` on a new session.

import { computed, onScopeDispose, ref, shallowRef, watch, type Ref } from 'vue'
import { drawShapes, type MosaicSource } from '../../annot/draw'
import {
  annotTools,
  copyShape,
  copyShapes,
  dragGrip,
  gripAt,
  gripCursor,
  hitShape,
  isAnnotTool,
  moveShape,
  rectContains,
  shapeBounds,
  shapeGrips,
  shapeRect,
  snap45,
  stepFontSize,
  toolSizes,
  type AnnotShape,
  type AnnotTool,
  type Box,
  type GripName,
} from '../../annot/shapes'

export type DecodedImage = HTMLImageElement | HTMLCanvasElement | ImageBitmap

export function imageWidth(img: DecodedImage): number {
  return img instanceof HTMLImageElement ? img.naturalWidth : img.width
}

export interface ToolStyle {
  color: string
  size: number
  blur: boolean
  fs?: number
}

export interface TextEdit {
  shape: AnnotShape
  isNew: boolean
  text: string
}

type EditDrag =
  | { kind: 'shape'; id: number; x: number; y: number; from: AnnotShape; snap: AnnotShape[]; edit: boolean }
  | { kind: 'grip'; id: number; g: GripName; from: AnnotShape; snap: AnnotShape[] }
  | { kind: 'draw'; id: number; snap: AnnotShape[] }

export interface AnnotEditorInput {
  selection: () => Box | null
  // The edit mode of a region in the purpose "shot" (or "record" for double-clicks).
  editing: () => boolean
  purpose: () => string
  scale: () => number
  screenImage: () => DecodedImage | null
  subjectImage: () => DecodedImage | null
  useSubject: () => boolean
  // Choosing a tool shows the toolbar at once.
  showToolbar?: () => void
  storage?: () => Storage | null
}

export const STYLE_KEY = 'cv.annot.v1'
const UNDO_LIMIT = 50
const defaultStyle: ToolStyle = { color: '#ff3b30', size: 1, blur: false }

const isColor = (v: unknown): v is string => typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v)

// Remembered styles as stored; every member outside its allowed values is left out.
export function readToolStyles(raw: string | null): Partial<Record<AnnotTool, ToolStyle>> {
  let parsed: unknown
  try {
    parsed = raw === null ? null : JSON.parse(raw)
  } catch {
    return {}
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {}
  const out: Partial<Record<AnnotTool, ToolStyle>> = {}
  for (const [tool, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (!isAnnotTool(tool) || typeof value !== 'object' || value === null) continue
    const v = value as Record<string, unknown>
    const style: ToolStyle = { ...defaultStyle }
    if (isColor(v.color)) style.color = v.color.toLowerCase()
    if (v.size === 0 || v.size === 1 || v.size === 2) style.size = v.size
    if (typeof v.blur === 'boolean') style.blur = v.blur
    if (typeof v.fs === 'number' && Number.isFinite(v.fs) && v.fs >= 8 && v.fs <= 160) style.fs = v.fs
    out[tool] = style
  }
  return out
}

function defaultStorage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

export function useAnnotEditor(input: AnnotEditorInput) {
  const storage = input.storage ?? defaultStorage

  const shapes = shallowRef<AnnotShape[]>([])
  const undoStack = shallowRef<AnnotShape[][]>([])
  const redoStack = shallowRef<AnnotShape[][]>([])
  const selectedId = ref<number | null>(null)
  const activeTool = ref<AnnotTool | null>(null)
  const textEdit = ref<TextEdit | null>(null)
  const layer: Ref<HTMLCanvasElement | null> = ref(null)
  let nextId = 1
  let drag: EditDrag | null = null

  let toolStyles: Partial<Record<AnnotTool, ToolStyle>> = {}
  try {
    toolStyles = readToolStyles(storage()?.getItem(STYLE_KEY) ?? null)
  } catch {
    toolStyles = {}
  }
  const stylesVersion = ref(0)

  const toolStyle = (tool: AnnotTool): ToolStyle => {
    void stylesVersion.value
    return toolStyles[tool] ?? { ...defaultStyle }
  }

  function rememberStyle(tool: AnnotTool, change: Partial<ToolStyle>): void {
    toolStyles = { ...toolStyles, [tool]: { ...toolStyle(tool), ...change } }
    stylesVersion.value++
    try {
      storage()?.setItem(STYLE_KEY, JSON.stringify(toolStyles))
    } catch {
      // A full or refused storage only loses the memory of the style.
    }
  }

  const textFontSize = computed(() => {
    const st = toolStyle('text')
    return st.fs ?? toolSizes.text[st.size] ?? toolSizes.text[1]
  })

  const selectedShape = computed(() => shapes.value.find((s) => s.id === selectedId.value) ?? null)
  const shapeAtHand = computed(() => textEdit.value?.shape ?? selectedShape.value)
  const propsFor = computed<AnnotTool | null>(() => shapeAtHand.value?.tool ?? activeTool.value)

  const toolbar = computed(() => {
    const s = shapeAtHand.value
    if (!s) {
      const st = toolStyle(activeTool.value ?? 'rect')
      return {
        tool: activeTool.value,
        color: st.color,
        size: st.size,
        blur: st.blur,
        fontSize: textFontSize.value,
        propsFor: propsFor.value,
        canUndo: undoStack.value.length > 0,
        canRedo: redoStack.value.length > 0,
      }
    }
    const index = (toolSizes[s.tool] as readonly number[]).indexOf(s.size)
    return {
      tool: activeTool.value,
      color: s.color,
      size: index < 0 ? 1 : index,
      blur: s.blur === true,
      fontSize: s.tool === 'text' ? s.size : textFontSize.value,
      propsFor: propsFor.value,
      canUndo: undoStack.value.length > 0,
      canRedo: redoStack.value.length > 0,
    }
  })

  function pushUndo(list: AnnotShape[]): void {
    const next = [...undoStack.value, list]
    undoStack.value = next.length > UNDO_LIMIT ? next.slice(next.length - UNDO_LIMIT) : next
    redoStack.value = []
  }

  function undo(): void {
    const stack = undoStack.value
    if (stack.length === 0) return
    redoStack.value = [...redoStack.value, copyShapes(shapes.value)]
    shapes.value = stack[stack.length - 1]
    undoStack.value = stack.slice(0, -1)
    selectedId.value = null
  }

  function redo(): void {
    const stack = redoStack.value
    if (stack.length === 0) return
    undoStack.value = [...undoStack.value, copyShapes(shapes.value)]
    shapes.value = stack[stack.length - 1]
    redoStack.value = stack.slice(0, -1)
    selectedId.value = null
  }

  function replaceShape(id: number, make: (s: AnnotShape) => AnnotShape): void {
    shapes.value = shapes.value.map((s) => (s.id === id ? make(s) : s))
  }

  function changeShape(id: number, change: Partial<AnnotShape>, record = true): void {
    if (record) pushUndo(copyShapes(shapes.value))
    replaceShape(id, (s) => ({ ...s, ...change }))
  }

  function deleteSelected(): boolean {
    const id = selectedId.value
    if (id === null || !shapes.value.some((s) => s.id === id)) return false
    pushUndo(copyShapes(shapes.value))
    shapes.value = shapes.value.filter((s) => s.id !== id)
    selectedId.value = null
    return true
  }

  function openTextEdit(shape: AnnotShape, isNew = false): void {
    textEdit.value = { shape: copyShape(shape), isNew, text: shape.text ?? '' }
    selectedId.value = null
  }

  function setEditText(text: string): void {
    if (textEdit.value) textEdit.value = { ...textEdit.value, text }
  }

  function commitTextEdit(): void {
    const edit = textEdit.value
    if (!edit) return
    textEdit.value = null
    const text = edit.text.replace(/\s+$/u, '')
    if (edit.isNew) {
      if (text === '') return
      pushUndo(copyShapes(shapes.value))
      shapes.value = [...shapes.value, { ...edit.shape, text }]
      selectedId.value = edit.shape.id
      return
    }
    const stored = shapes.value.find((s) => s.id === edit.shape.id)
    if (!stored) return
    if (text === '') {
      pushUndo(copyShapes(shapes.value))
      shapes.value = shapes.value.filter((s) => s.id !== stored.id)
      return
    }
    if (text !== stored.text || edit.shape.color !== stored.color || edit.shape.size !== stored.size) {
      changeShape(stored.id, { text, color: edit.shape.color, size: edit.shape.size })
    }
    selectedId.value = stored.id
  }

  function chooseTool(tool: AnnotTool): void {
    commitTextEdit()
    activeTool.value = activeTool.value === tool ? null : tool
    selectedId.value = null
    input.showToolbar?.()
  }

  function setColor(c: string): void {
    const edit = textEdit.value
    if (edit) {
      textEdit.value = { ...edit, shape: { ...edit.shape, color: c } }
      rememberStyle('text', { color: c })
      return
    }
    const sel = selectedShape.value
    if (sel) changeShape(sel.id, { color: c })
    rememberStyle(sel?.tool ?? activeTool.value ?? 'rect', { color: c })
  }

  function stepFont(direction: number): void {
    const edit = textEdit.value
    const target = edit?.shape ?? selectedShape.value
    const size = stepFontSize(target?.tool === 'text' ? target.size : textFontSize.value, direction)
    if (edit) textEdit.value = { ...edit, shape: { ...edit.shape, size } }
    else if (target?.tool === 'text' && target.size !== size) changeShape(target.id, { size })
    rememberStyle('text', { fs: size })
  }

  function setSize(index: number): void {
    const sel = selectedShape.value
    if (sel) changeShape(sel.id, { size: toolSizes[sel.tool][index] })
    rememberStyle(sel?.tool ?? activeTool.value ?? 'rect', { size: index })
  }

  function setBlur(b: boolean): void {
    const sel = selectedShape.value
    if (sel?.tool === 'mosaic') changeShape(sel.id, { blur: b })
    rememberStyle('mosaic', { blur: b })
  }

  function reset(): void {
    shapes.value = []
    undoStack.value = []
    redoStack.value = []
    selectedId.value = null
    activeTool.value = null
    textEdit.value = null
    drag = null
  }

  // What the view does after an edit-mode press: nothing more, or one of its region drags.
  type PressResult = 'handled' | 'ignored' | 'backToSelect' | 'moveRegion'

  function shapeUnder(x: number, y: number): AnnotShape | null {
    const list = shapes.value
    if (activeTool.value === 'pen') {
      const sel = selectedShape.value
      return sel && hitShape([sel], x, y, false) === 0 ? sel : null
    }
    const index = hitShape(list, x, y, activeTool.value === null)
    return index < 0 ? null : list[index]
  }

  function press(x: number, y: number): PressResult {
    const sel = input.selection()
    if (!sel) return 'ignored'
    if (textEdit.value) {
      commitTextEdit()
      return 'handled'
    }
    const picked = selectedShape.value
    const grip = picked ? gripAt(picked, x, y) : null
    if (picked && grip) {
      drag = { kind: 'grip', id: picked.id, g: grip, from: copyShape(picked), snap: copyShapes(shapes.value) }
      return 'handled'
    }
    if (!rectContains(sel, x, y)) return shapes.value.length === 0 ? 'backToSelect' : 'ignored'
    const hit = shapeUnder(x, y)
    if (hit) {
      selectedId.value = hit.id
      drag = {
        kind: 'shape',
        id: hit.id,
        x,
        y,
        from: copyShape(hit),
        snap: copyShapes(shapes.value),
        edit: hit.tool === 'text' && activeTool.value === 'text',
      }
      return 'handled'
    }
    selectedId.value = null
    const tool = activeTool.value
    if (!tool) return 'moveRegion'
    const st = toolStyle(tool)
    const shape: AnnotShape = {
      id: nextId++,
      tool,
      color: st.color,
      size: tool === 'text' ? textFontSize.value : toolSizes[tool][st.size],
      x1: x,
      y1: y,
      x2: x,
      y2: y,
    }
    if (tool === 'text') {
      openTextEdit(shape, true)
      return 'handled'
    }
    if (tool === 'counter') {
      pushUndo(copyShapes(shapes.value))
      const top = Math.max(0, ...shapes.value.filter((s) => s.tool === 'counter').map((s) => s.n ?? 0))
      shapes.value = [...shapes.value, { ...shape, n: top + 1 }]
      return 'handled'
    }
    if (tool === 'pen') shape.points = [x, y]
    if (tool === 'mosaic') shape.blur = st.blur
    const snap = copyShapes(shapes.value)
    shapes.value = [...shapes.value, shape]
    drag = { kind: 'draw', id: shape.id, snap }
    return 'handled'
  }

  // Pointer move while one of this editor's drags runs; false when none does.
  function move(x: number, y: number, shift = false): boolean {
    const d = drag
    if (!d) return false
    if (d.kind === 'shape') {
      if (d.edit) {
        if (Math.hypot(x - d.x, y - d.y) < 3) return true
        d.edit = false
      }
      const moved = moveShape(d.from, x - d.x, y - d.y)
      replaceShape(d.id, () => moved)
    } else if (d.kind === 'grip') {
      const next = dragGrip(d.from, d.g, x, y, shift)
      replaceShape(d.id, () => next)
    } else {
      replaceShape(d.id, (s) => {
        if (s.tool === 'pen') {
          const pts = s.points ?? []
          if (pts[pts.length - 2] === x && pts[pts.length - 1] === y) return s
          return { ...s, points: [...pts, x, y] }
        }
        let px = x
        let py = y
        if (shift && (s.tool === 'line' || s.tool === 'arrow')) {
          ;({ x: px, y: py } = snap45(s.x1, s.y1, x, y))
        } else if (shift && (s.tool === 'rect' || s.tool === 'ellipse')) {
          const side = Math.max(Math.abs(x - s.x1), Math.abs(y - s.y1))
          px = s.x1 + Math.sign(x - s.x1) * side
          py = s.y1 + Math.sign(y - s.y1) * side
        }
        return { ...s, x2: px, y2: py }
      })
    }
    return true
  }

  function release(): boolean {
    const d = drag
    if (!d) return false
    drag = null
    const now = shapes.value.find((s) => s.id === d.id)
    if (!now) return true
    if (d.kind === 'draw') {
      const r = shapeRect(now)
      const tiny = now.tool === 'pen' ? (now.points?.length ?? 0) < 4 : Math.hypot(r.w, r.h) < 4
      if (tiny) {
        shapes.value = shapes.value.filter((s) => s.id !== d.id)
        return true
      }
      pushUndo(d.snap)
      if (now.tool !== 'pen') selectedId.value = now.id
    } else if (d.kind === 'shape') {
      if (d.edit) openTextEdit(now)
      else if (now.x1 !== d.from.x1 || now.y1 !== d.from.y1) pushUndo(d.snap)
    } else {
      const f = d.from
      if (now.x1 !== f.x1 || now.y1 !== f.y1 || now.x2 !== f.x2 || now.y2 !== f.y2 || now.size !== f.size) {
        pushUndo(d.snap)
      }
    }
    return true
  }

  const dragging = () => drag !== null

  // The pointer cursor over the layer while no drag runs; empty leaves the box's own.
  function hoverCursor(x: number, y: number): string {
    if (textEdit.value) return ''
    const sel = selectedShape.value
    const grip = sel ? gripAt(sel, x, y) : null
    if (grip) return gripCursor(grip)
    const box = input.selection()
    if (box && rectContains(box, x, y) && shapeUnder(x, y)) return 'move'
    return ''
  }

  // Double-click in the edit mode: "text" when a text opened, else what the view does.
  function dblClick(x: number, y: number): 'text' | 'output' | 'record' | 'none' {
    const box = input.selection()
    if (!input.editing() || activeTool.value || !box || !rectContains(box, x, y)) return 'none'
    const index = hitShape(shapes.value, x, y)
    const purpose = input.purpose()
    if (index >= 0 && shapes.value[index].tool === 'text' && purpose === 'shot') {
      openTextEdit(shapes.value[index])
      return 'text'
    }
    if (purpose === 'record') return 'record'
    return purpose === 'shot' ? 'output' : 'none'
  }

  function nudge(dx: number, dy: number): boolean {
    const sel = selectedShape.value
    if (!sel) return false
    replaceShape(sel.id, (s) => moveShape(s, dx, dy))
    return true
  }

  // Keys while the text editor is open: Ctrl+Enter commits, Ctrl with =, + or - steps the
  // font; every other key belongs to the field. True when the key was taken here.
  function textKeyDown(e: KeyboardEvent): boolean {
    if (!textEdit.value || !e.ctrlKey) return false
    if (e.key === 'Enter') commitTextEdit()
    else if (e.key === '=' || e.key === '+') stepFont(1)
    else if (e.key === '-') stepFont(-1)
    else return false
    e.preventDefault()
    return true
  }

  // Editing keys of the edit mode (the view tries these after its own Escape and colour
  // keys): undo/redo, font steps, tool keys, delete, and arrows on a selected shape.
  function keyDown(e: KeyboardEvent, keys: Record<string, string>): boolean {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
    if (e.ctrlKey) {
      if (key === 'z') {
        if (e.shiftKey) redo()
        else undo()
        return true
      }
      if ((key === '=' || key === '+' || key === '-') && propsFor.value === 'text') {
        stepFont(key === '-' ? -1 : 1)
        return true
      }
      return false
    }
    if (e.altKey || e.metaKey) return false
    const tool = annotTools.find((t) => (keys[t] ?? '').toLowerCase() === key)
    if (tool) {
      chooseTool(tool)
      return true
    }
    if (key === 'Backspace' || key === 'Delete') return deleteSelected()
    const arrows: Record<string, [number, number]> = {
      ArrowLeft: [-1, 0],
      ArrowRight: [1, 0],
      ArrowUp: [0, -1],
      ArrowDown: [0, 1],
    }
    const step = arrows[key]
    if (step && selectedShape.value) {
      e.preventDefault()
      const n = e.shiftKey ? 10 : 1
      return nudge(step[0] * n, step[1] * n)
    }
    return false
  }

  const mosaicSource = (): MosaicSource | null => {
    const sel = input.selection()
    const subject = input.subjectImage()
    if (sel && input.useSubject() && subject) {
      return { img: subject, ox: sel.x, oy: sel.y, k: imageWidth(subject) / Math.max(sel.w, 1e-9) }
    }
    const screen = input.screenImage()
    return screen ? { img: screen, ox: 0, oy: 0, k: input.scale() } : null
  }

  function redrawInk(): void {
    const canvas = layer.value
    const sel = input.selection()
    if (!canvas || !sel || !input.editing()) return
    const d = window.devicePixelRatio || 1
    canvas.width = Math.max(1, Math.round(sel.w * d))
    canvas.height = Math.max(1, Math.round(sel.h * d))
    const ctx = canvas.getContext('2d')
    if (!ctx) return
    ctx.setTransform(d, 0, 0, d, -sel.x * d, -sel.y * d)
    ctx.clearRect(sel.x, sel.y, sel.w, sel.h)
    const subject = input.subjectImage()
    if (input.useSubject() && subject) ctx.drawImage(subject, sel.x, sel.y, sel.w, sel.h)
    drawShapes(ctx, shapes.value, mosaicSource(), sel, textEdit.value?.shape.id ?? null)
    const picked = selectedShape.value
    if (!picked) return
    ctx.save()
    const b = shapeBounds(picked)
    ctx.setLineDash([4, 3])
    ctx.lineWidth = 1
    ctx.strokeStyle = '#4f7cff'
    ctx.strokeRect(b.x - 4, b.y - 4, b.w + 8, b.h + 8)
    ctx.setLineDash([])
    ctx.lineWidth = 1.5
    ctx.fillStyle = '#ffffff'
    for (const g of shapeGrips(picked)) {
      ctx.fillRect(g.x - 4, g.y - 4, 8, 8)
      ctx.strokeRect(g.x - 4, g.y - 4, 8, 8)
    }
    ctx.restore()
  }

  // At most one redraw per display frame, however many changes come in between.
  let frame: number | null = null
  function requestRedraw(): void {
    if (frame !== null) return
    frame = requestAnimationFrame(() => {
      frame = null
      redrawInk()
    })
  }
  watch(
    () => [
      shapes.value,
      input.selection(),
      selectedId.value,
      textEdit.value,
      input.useSubject(),
      input.editing(),
      input.screenImage(),
      input.subjectImage(),
      layer.value,
    ],
    requestRedraw,
    // Two levels: the view may change its selection box in place.
    { deep: 2 },
  )
  onScopeDispose(() => {
    if (frame !== null) cancelAnimationFrame(frame)
  })

  // The text field of the open editor: place, size and look in page units.
  const textFieldStyle = computed(() => {
    const edit = textEdit.value
    if (!edit) return null
    const s = edit.shape
    const lines = edit.text.split('\n')
    const width = Math.max(40, ...lines.map((line) => line.length * s.size * 0.62 + s.size))
    return {
      left: `${s.x1}px`,
      top: `${s.y1}px`,
      width: `${width}px`,
      height: `${lines.length * s.size * 1.3 + 4}px`,
      color: s.color,
      fontSize: `${s.size}px`,
      lineHeight: `${s.size * 1.3}px`,
    }
  })

  return {
    shapes,
    undoStack,
    redoStack,
    selectedId,
    activeTool,
    textEdit,
    layer,
    toolbar,
    propsFor,
    selectedShape,
    textFieldStyle,
    toolStyle,
    rememberStyle,
    pushUndo,
    undo,
    redo,
    changeShape,
    deleteSelected,
    chooseTool,
    setColor,
    stepFont,
    setSize,
    setBlur,
    openTextEdit,
    setEditText,
    commitTextEdit,
    press,
    move,
    release,
    dragging,
    hoverCursor,
    dblClick,
    textKeyDown,
    keyDown,
    mosaicSource,
    redrawInk,
    requestRedraw,
    reset,
  }
}

export type AnnotEditor = ReturnType<typeof useAnnotEditor>
