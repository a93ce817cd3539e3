import { describe, expect, it } from 'vitest'
import { shortcutLabel } from './label'

describe('shortcutLabel, mac style', () => {
  const cases: [string, string, string][] = [
    ['one modifier', 'Alt+D', '⌥D'],
    ['symbols sorted ⌃ ⌥ ⇧ ⌘ whatever the stored order', 'Super+Shift+Slash', '⇧⌘/'],
    ['all four modifiers', 'Control+Alt+Shift+Super+K', '⌃⌥⇧⌘K'],
    ['reversed input order', 'Super+Shift+Alt+Control+K', '⌃⌥⇧⌘K'],
    ['CmdOrCtrl is the command symbol', 'CmdOrCtrl+Space', '⌘Space'],
    ['Option and Ctrl spellings', 'Option+Ctrl+1', '⌃⌥1'],
    ['a word that is no modifier sorts first in its own order', 'Shift+Hyper+Meta+A', 'HyperMeta⇧A'],
    ['punctuation keys become their character', 'Alt+Quote', "⌥'"],
    ['backquote', 'Alt+Backquote', '⌥`'],
    ['a bare function key', 'F5', 'F5'],
    ['empty text gives an empty label', '', ''],
    ['doubled plus signs lose their empty parts', 'Alt++D', '⌥D'],
  ]
  it.each(cases)('%s: %s', (_name, accelerator, label) => {
    expect(shortcutLabel(accelerator, 'mac')).toBe(label)
  })

  it('an unknown style is read as mac', () => {
    expect(shortcutLabel('Alt+D', 'other')).toBe('⌥D')
  })
})

describe('shortcutLabel, pc style with Linux key names', () => {
  const cases: [string, string, string][] = [
    ['words keep their order', 'Control+Alt+K', 'Ctrl+Alt+K'],
    ['CmdOrCtrl is Ctrl on this platform', 'CmdOrCtrl+Space', 'Ctrl+Space'],
    ['the logo key is Super, not Win', 'Super+Space', 'Super+Space'],
    ['Command is the logo key too', 'Command+Shift+Minus', 'Super+Shift+-'],
    ['Option is Alt', 'Option+Period', 'Alt+.'],
    ['Ctrl stays Ctrl', 'Ctrl+Shift+Equal', 'Ctrl+Shift+='],
    ['brackets', 'Alt+BracketLeft', 'Alt+['],
    ['empty parts dropped', '+Alt++Comma', 'Alt+,'],
    ['empty text', '', ''],
  ]
  it.each(cases)('%s: %s', (_name, accelerator, label) => {
    expect(shortcutLabel(accelerator, 'pc')).toBe(label)
  })
})
