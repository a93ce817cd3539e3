import { describe, expect, it } from 'vitest'
import { shownFeatures } from './features'

describe('shownFeatures', () => {
  it('without record the record and audio cards are absent', () => {
    const ids = shownFeatures({ record: false, longShot: true }).map((f) => f.id)
    expect(ids).not.toContain('record')
    expect(ids).not.toContain('audio')
  })

  it('without menubarDivider the menubar card is absent, and without videoConvert the convert card', () => {
    const ids = shownFeatures({ record: true, longShot: true }).map((f) => f.id)
    expect(ids).not.toContain('menubar')
    expect(ids).not.toContain('convert')
    expect(ids).toContain('record')
  })

  it('with every capability all eighteen show, in order', () => {
    const ids = shownFeatures({ record: true, longShot: true, videoConvert: true, menubarDivider: true }).map((f) => f.id)
    expect(ids).toEqual([
      'lookup', 'input', 'capture', 'image', 'snip', 'modes', 'annot', 'long', 'frame', 'ocr', 'pin', 'color',
      'record', 'audio', 'clip', 'video', 'convert', 'menubar',
    ])
  })

  it('a missing capability record leaves only the features that need none', () => {
    expect(shownFeatures(undefined).map((f) => f.id)).not.toContain('long')
  })
})
