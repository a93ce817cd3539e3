// Keys of the edit mode in the purpose "shot", after the view's own Escape, capturing,
// Ctrl-default and colour ("c") rows: undo/redo, font steps, Ctrl+C / Ctrl+S, tool keys,
// Enter, Space, the pin / OCR / translate / scrolling keys, Delete and arrows on a shape.
// Wiring: while the editor's text field is open the view calls `editor.textKeyDown` only;
// otherwise `shotEditKey`; false means the key is the view's (arrows then move the region).

import { annotTools } from '../../annot/shapes'
import type { AnnotEditor } from './useAnnotEditor'
import type { HandOn, OutputAction, ShotFinish } from './finish'

export type EditKeys = Record<string, string>

export type KeyDeed = { output: OutputAction } | { handOn: HandOn } | null

// The output or hand-on action of a key in the edit mode, or null.
export function outputKeyAction(e: KeyboardEvent, keys: EditKeys): KeyDeed {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
  if (e.ctrlKey) {
    if (key === 'c') return { output: 'copyKeep' }
    if (key === 's') return { output: 'saveAs' }
    return null
  }
  if (e.altKey || e.metaKey) return null
  if (key === 'Enter') return { output: 'copy' }
  if (key === ' ') return { output: 'save' }
  for (const kind of ['translate', 'pin', 'ocr', 'long'] as const) {
    if ((keys[kind] ?? '').toLowerCase() === key) return { handOn: kind }
  }
  return null
}

export function shotEditKey(e: KeyboardEvent, editor: AnnotEditor, finish: ShotFinish, keys: EditKeys): boolean {
  if (e.ctrlKey) e.preventDefault()
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
  const isTool = !e.ctrlKey && annotTools.some((t) => (keys[t] ?? '').toLowerCase() === key)
  if (e.ctrlKey || isTool) {
    if (editor.keyDown(e, keys)) return true
  }
  const deed = outputKeyAction(e, keys)
  if (deed) {
    // Every output closes the overlay: a key left unhandled would come back to the hidden window.
    e.preventDefault()
    if ('output' in deed) void finish.outputShot(deed.output)
    else void finish.handOn(deed.handOn)
    return true
  }
  if (e.ctrlKey) return false
  return editor.keyDown(e, keys)
}
