import { describe, expect, it } from 'vitest'
import { avatarColor, avatarInitial, avatarPalette } from './avatar'

describe('avatarColor', () => {
  const cases: [string, unknown, string][] = [
    ['the text abc gives the second entry', 'abc', '#d6336c'],
    ['the empty text gives the second entry', '', '#d6336c'],
    ['a missing seed counts as empty', undefined, '#d6336c'],
  ]
  it.each(cases)('%s', (_name, seed, colour) => {
    expect(avatarColor(seed)).toBe(colour)
  })

  it('a number and its decimal text give the same colour', () => {
    expect(avatarColor(42)).toBe(avatarColor('42'))
  })

  it('hashes whole code points, not UTF-16 units', () => {
    // FNV-1a of the single code point U+1F600, by hand.
    let hash = 2166136261
    hash ^= 0x1f600
    hash = Math.imul(hash, 16777619) >>> 0
    expect(avatarColor('😀')).toBe(avatarPalette[hash % 10])
  })
})

describe('avatarInitial', () => {
  const cases: [string, unknown, string][] = [
    ['upper-cased first letter', 'alice', 'A'],
    ['white space trimmed first', '  bob ', 'B'],
    ['a whole emoji, not half of it', '😀smile', '😀'],
    ['only spaces give ?', '   ', '?'],
    ['empty gives ?', '', '?'],
    ['missing gives ?', undefined, '?'],
    ['CJK stays as it is', '李雷', '李'],
  ]
  it.each(cases)('%s', (_name, name, initial) => {
    expect(avatarInitial(name)).toBe(initial)
  })
})
