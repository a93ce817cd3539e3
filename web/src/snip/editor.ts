// What the overlay asks of the annotation editor, magnifier, finishing and record bar.
// The overlay owns choosing and adjusting the region; these hooks own everything drawn
// on it and everything sent from it. Each hook is optional: without one the overlay
// behaves as if there were no shapes, no tool and nothing to output.

import type { Component } from 'vue'
import type { SnipPayload } from './payload'

// A drag of the editor (moving or reshaping a shape, drawing one). The overlay only
// stores it and passes pointer moves and the release back.
export interface EditDrag {
  kind: 'shape' | 'grip' | 'draw'
  [field: string]: unknown
}

export interface PointerInfo {
  x: number
  y: number
  shift: boolean
  cmd: boolean
  event?: Event
}

export interface OverlayEditor {
  // Shapes exist: going back to choosing is then refused.
  hasShapes?(): boolean
  // A new session or a reset: drop shapes, stacks, selected shape, tool and text editor.
  reset?(): void
  // Leaving the edit mode: drop the selected shape and an open text (not the shapes).
  leaveEdit?(): void
  // A new session's options arrived (the record purpose takes its options from them).
  takeSession?(payload: SnipPayload): void
  // The selection, images or mode changed: repaint the annotation layer.
  redraw?(): void
  // The text editor is open: keys go to it.
  textEditing?(): boolean
  // Keys while the text editor is open (⌘Enter commits, ⌘=/+/- steps the font).
  textKey?(event: KeyboardEvent, cmd: boolean): void
  // Commit an open text (a press on a region handle does this).
  commitText?(): void
  // Keys of the edit mode of "shot": ⌘Z, ⌘C, ⌘S, tools, Enter, space, translate, pin,
  // ocr, long, Backspace/Delete. True when the key was used.
  editKey?(event: KeyboardEvent, cmd: boolean): boolean
  // Arrow keys move the selected shape; false when none is selected.
  moveSelectedShape?(dx: number, dy: number): boolean
  // A left press in the edit mode. Return true when the editor took it (text commit,
  // grip, shape, new drawing); false lets the overlay start moving the region or go
  // back to choosing.
  editPress?(p: PointerInfo, insideSelection: boolean): boolean
  editDragMove?(drag: EditDrag, p: PointerInfo): void
  editDragEnd?(drag: EditDrag, p: PointerInfo): void
  // Pointer moves without a drag in the edit mode (the pointer cursor over shapes).
  editHover?(p: PointerInfo): void
  doubleClick?(p: PointerInfo): void
  // Copy the colour under the pointer; `close` ends the capture ("color" purpose).
  copyColor?(close: boolean): void
  // "Enter" in the record purpose.
  startRecord?(): void
  // The tip line of the record purpose.
  recordTip?(): string
}

// Components mounted into the overlay's slots; each gets the session as `session`.
export interface OverlayParts {
  layer?: Component // annotation canvas, inside the selection box (edit mode)
  textEditor?: Component // text field of a text shape
  toolbar?: Component // screenshot toolbar ("shot")
  recordBar?: Component // record bar ("record")
  magnifier?: Component
}
