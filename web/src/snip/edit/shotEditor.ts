// The screenshot editor plugged into the overlay: annotation editing, the toolbar, the text
// field, the magnifier, colour copying and finishing, behind the overlay's editor hooks.
// Wiring: the overlay view calls `attachShotEditor(session, t)` once in its setup.

import { computed, defineComponent, h, ref, watch } from 'vue'
import { moveShape } from '../../annot/shapes'
import { snipCommands } from '../../ipc'
import type { OverlayEditor, OverlayParts, PointerInfo } from '../editor'
import { sizeLabel } from '../geometry'
import type { SnipSession } from '../session'
import AnnotTextField from './AnnotTextField.vue'
import { useShotFinish, type ShotState } from './finish'
import { shotEditKey } from './keys'
import Magnifier from './Magnifier.vue'
import { colorUnder, copyColor, magnifierVisible } from './magnifier'
import ShotToolbar from './ShotToolbar.vue'
import { toolbarActions } from './toolbarActions'
import { useAnnotEditor } from './useAnnotEditor'

type Translate = (key: string, values?: Record<string, unknown>) => string

// Transparent parts of a combined image show 8-unit squares.
const CHECKER = {
  backgroundColor: '#f2f2f2',
  backgroundImage: 'conic-gradient(#d9d9d9 25%, transparent 0 50%, #d9d9d9 0 75%, transparent 0)',
  backgroundSize: '16px 16px',
}

// A drag of the editor as the overlay stores it; the editor keeps the details itself.
const EDITOR_DRAG = { kind: 'draw' } as const

export function attachShotEditor(s: SnipSession, t: Translate) {
  const flash = (key: string, values?: Record<string, string>, duration?: number) =>
    s.showFlash(values ? t(key, values) : t(key), duration)
  const editing = () => s.mode.value === 'edit'

  const editor = useAnnotEditor({
    selection: () => s.selection.value,
    editing,
    purpose: () => s.purpose.value,
    scale: () => s.scale.value,
    screenImage: () => s.screenImage.value,
    subjectImage: () => s.subjectImage.value,
    useSubject: () => s.useSubject.value,
    showToolbar: () => s.showToolbarNow(),
  })
  // The overlay reads the tool for its crosshair and its "move the region" rule.
  watch(editor.activeTool, (tool) => (s.activeTool.value = tool), { immediate: true })

  const state = (): ShotState | null => {
    const p = s.payload.value
    if (!p) return null
    const o = s.options.value
    return {
      display: s.display,
      seq: p.seq,
      selection: s.selection.value,
      editing: editing() && s.purpose.value === 'shot',
      scale: s.scale.value,
      start: s.start.value,
      screenImage: s.screenImage.value,
      subjectImage: s.subjectImage.value,
      useSubject: s.useSubject.value,
      cursor: p.cursor,
      opts: {
        cursor: o.cursor,
        radius: o.radius,
        shadow: o.shadow,
        shadowColor: o.shadowColor,
        windowShadow: o.windowShadow,
      },
      shapes: editor.shapes.value,
      mosaic: editor.mosaicSource(),
    }
  }
  const finish = useShotFinish({
    state,
    commitText: editor.commitTextEdit,
    flash,
    exporting: s.exporting,
    restored: s.restored,
  })
  const cancel = () => void snipCommands.cancel().catch(() => undefined)
  const keys = () => s.options.value.keys as unknown as Record<string, string>

  // The pointer cursor over the layer while no drag runs.
  const layerCursor = ref('')

  const hooks: OverlayEditor = {
    hasShapes: () => editor.shapes.value.length > 0,
    reset: () => editor.reset(),
    leaveEdit: () => {
      editor.selectedId.value = null
      editor.textEdit.value = null
    },
    redraw: () => editor.requestRedraw(),
    textEditing: () => editor.textEdit.value !== null,
    textKey: (event) => void editor.textKeyDown(event),
    commitText: () => editor.commitTextEdit(),
    editKey: (event) => shotEditKey(event, editor, finish, keys()),
    moveSelectedShape: (dx, dy) => {
      const sel = editor.selectedShape.value
      if (!sel) return false
      const moved = moveShape(sel, dx, dy)
      editor.changeShape(sel.id, moved, false)
      return true
    },
    editPress: (p: PointerInfo) => {
      const result = editor.press(p.x, p.y)
      if (editor.dragging()) s.drag.value = { ...EDITOR_DRAG }
      // "backToSelect" and "moveRegion" are the overlay's own region drags.
      return result === 'handled' || result === 'ignored'
    },
    editDragMove: (_drag, p) => void editor.move(p.x, p.y, p.shift),
    editDragEnd: () => void editor.release(),
    editHover: (p) => (layerCursor.value = editor.hoverCursor(p.x, p.y)),
    doubleClick: (p) => {
      if (s.purpose.value !== 'shot') return
      if (editor.dblClick(p.x, p.y) === 'output') void finish.outputShot('done')
    },
    copyColor: (close) => {
      if (!s.screenImage.value) return
      copyColor(colorUnder(s.screenImage.value, s.pointer.value, s.scale.value), s.options.value.colorFormat, close, flash)
    },
  }

  const checkered = () => s.checker.value && s.useSubject.value

  const parts: OverlayParts = {
    layer: defineComponent({
      name: 'AnnotLayer',
      setup() {
        return () =>
          h('canvas', {
            ref: (el: unknown) => (editor.layer.value = (el as HTMLCanvasElement | null) ?? null),
            class: ['annot-layer', { checker: checkered() }],
            style: {
              position: 'absolute',
              left: '0',
              top: '0',
              width: '100%',
              height: '100%',
              cursor: layerCursor.value || (editor.activeTool.value ? 'crosshair' : 'move'),
              ...(checkered() ? CHECKER : {}),
            },
          })
      },
    }),
    textEditor: defineComponent({
      name: 'AnnotTextSlot',
      setup() {
        return () => h(AnnotTextField, { editor })
      },
    }),
    toolbar: defineComponent({
      name: 'ShotToolbarSlot',
      setup() {
        const actions = toolbarActions(editor, finish, cancel)
        const listeners = Object.fromEntries(
          Object.entries(actions).map(([name, fn]) => [`on${name[0].toUpperCase()}${name.slice(1)}`, fn]),
        )
        return () =>
          h(ShotToolbar, { ...editor.toolbar.value, keys: keys(), busy: s.exporting.value, ...listeners })
      },
    }),
    magnifier: defineComponent({
      name: 'MagnifierSlot',
      setup() {
        const shown = computed(
          () =>
            s.screenImage.value !== null &&
            magnifierVisible({
              imageReady: s.screenImage.value !== null,
              purpose: s.purpose.value,
              mode: s.mode.value,
              pointer: s.pointer.value,
              start: s.start.value,
              picks: s.picks.value.length,
              resizing: s.drag.value?.kind === 'resize',
            }),
        )
        return () => {
          const image = s.screenImage.value
          if (!shown.value || !image) return null
          const sel = s.selection.value
          return h(Magnifier, {
            image,
            pointer: s.pointer.value,
            scale: s.scale.value,
            format: s.options.value.colorFormat,
            sizeLabel: sel && sel.w > 0 ? sizeLabel(sel, s.scale.value) : null,
            purpose: s.purpose.value,
          })
        }
      },
    }),
  }

  s.attachEditor(hooks, parts)
  return { editor, finish }
}
