import { describe, expect, it } from 'vitest'
import {
  cameraSizeEntries,
  cameraSizeValue,
  jpgQualityOptions,
  keyMode,
  keyModeChange,
  presetSide,
  splitNames,
  type KeyMode,
} from './lists'

describe('splitNames', () => {
  const cases: [string, string, string[]][] = [
    ['commas, full-width commas and a blank line', 'Terminal, iTerm2，Warp\n\n', ['Terminal', 'iTerm2', 'Warp']],
    ['one name per line, trimmed', '  a \n b\r\nc  ', ['a', 'b', 'c']],
    ['nothing but separators', ' ,，\n', []],
    ['names with inner spaces stay whole', 'Keychain Access', ['Keychain Access']],
  ]
  it.each(cases)('%s', (_name, text, names) => {
    expect(splitNames(text)).toEqual(names)
  })
})

describe('jpgQualityOptions', () => {
  const cases: [string, number, number[]][] = [
    ['a listed value adds nothing', 90, [60, 70, 80, 90, 100]],
    ['a stored 55 is shown in order, not as a blank', 55, [55, 60, 70, 80, 90, 100]],
    ['a stored 50', 50, [50, 60, 70, 80, 90, 100]],
    ['a stored 85 between entries', 85, [60, 70, 80, 85, 90, 100]],
  ]
  it.each(cases)('%s', (_name, stored, list) => {
    expect(jpgQualityOptions(stored)).toEqual(list)
  })
})

describe('cameraSizeEntries', () => {
  it('a bubble size of 245 adds its own entry between Medium and Large', () => {
    expect(cameraSizeEntries(245)).toEqual([
      { name: 's', size: 140 },
      { name: 'm', size: 200 },
      { name: null, size: 245 },
      { name: 'l', size: 280 },
      { name: 'xl', size: 380 },
    ])
  })

  const near: [string, number | undefined, number, number][] = [
    ['a listed size adds nothing', 280, 4, 280],
    ['less than 1pt away counts as the listed size', 200.6, 4, 200],
    ['1pt away is a size of its own', 201, 5, 201],
    ['a missing size counts as 200', undefined, 4, 200],
    ['a size below all sorts first', 100, 5, 100],
  ]
  it.each(near)('%s', (_name, size, count, shown) => {
    expect(cameraSizeEntries(size)).toHaveLength(count)
    expect(cameraSizeValue(size)).toBe(shown)
  })
})

describe('key modes', () => {
  const shown: [string, boolean, string, KeyMode][] = [
    ['off whatever the colour', false, '#0047bb', 'off'],
    ['green screen', true, '#00b140', 'green'],
    ['blue screen', true, '#0047bb', 'blue'],
    ['any other colour is custom', true, '#ff00ff', 'custom'],
  ]
  it.each(shown)('shows %s', (_name, key, color, mode) => {
    expect(keyMode(key, color)).toBe(mode)
  })

  const chosen: [string, KeyMode, string, ReturnType<typeof keyModeChange>][] = [
    ['off keeps the colour', 'off', '#123456', { key: false }],
    ['green', 'green', '#123456', { key: true, keyColor: '#00b140' }],
    ['blue', 'blue', '#00b140', { key: true, keyColor: '#0047bb' }],
    ['custom from green starts from white', 'custom', '#00b140', { key: true, keyColor: '#ffffff' }],
    ['custom from blue starts from white', 'custom', '#0047bb', { key: true, keyColor: '#ffffff' }],
    ['custom from custom keeps the chosen colour', 'custom', '#123456', { key: true, keyColor: '#123456' }],
  ]
  it.each(chosen)('choosing %s', (_name, mode, color, change) => {
    expect(keyModeChange(mode, color)).toEqual(change)
  })
})

describe('presetSide', () => {
  const cases: [string, string, number | null][] = [
    ['below 16 is refused', '12', null],
    ['above 10000 is refused', '20000', null],
    ['a fraction is rounded', '399.6', 400],
    ['the lower edge', '16', 16],
    ['the upper edge', '10000', 10000],
    ['15.5 rounds to 16', '15.5', 16],
    ['no number', 'abc', null],
    ['empty', '', null],
  ]
  it.each(cases)('%s', (_name, text, side) => {
    expect(presetSide(text)).toBe(side)
  })
})
