// The toolbar's events bound to the editor and the finishing code, for `v-on`.
// Wiring: <ShotToolbar v-bind="editor.toolbar.value" :keys="opts.keys"
//   :busy="finish.exporting.value" v-on="toolbarActions(editor, finish, cancel)" />
// where cancel sends `snip_cancel`.

import type { AnnotTool } from '../../annot/shapes'
import type { ShotFinish } from './finish'
import type { AnnotEditor } from './useAnnotEditor'

export function toolbarActions(editor: AnnotEditor, finish: ShotFinish, cancel: () => void) {
  return {
    tool: (tool: AnnotTool) => editor.chooseTool(tool),
    color: (color: string) => editor.setColor(color),
    size: (index: number) => editor.setSize(index),
    font: (direction: -1 | 1) => editor.stepFont(direction),
    blur: (blur: boolean) => editor.setBlur(blur),
    undo: () => editor.undo(),
    redo: () => editor.redo(),
    translate: () => void finish.handOn('translate'),
    pin: () => void finish.handOn('pin'),
    ocr: () => void finish.handOn('ocr'),
    long: () => void finish.handOn('long'),
    saveAs: () => void finish.outputShot('saveAs'),
    save: () => void finish.outputShot('save'),
    copy: () => void finish.outputShot('copy'),
    cancel,
  }
}
