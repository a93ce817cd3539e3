import { describe, expect, it } from 'vitest'
import { annotKeyChoices, annotToolRows, assignAnnotKey } from './annot'
import { defaultRecord } from './testing'

const keys = () => defaultRecord().shot.keys

describe('assignAnnotKey', () => {
  it("giving the arrow the pen's key moves the arrow's old key to the pen", () => {
    const next = assignAnnotKey(keys(), 'arrow', '5')
    expect(next.arrow).toBe('5')
    expect(next.pen).toBe('4')
  })

  it('a free key leaves every other tool alone', () => {
    const next = assignAnnotKey(keys(), 'rect', 'z')
    expect(next).toEqual({ ...keys(), rect: 'z' })
  })

  it('choosing the key a tool already has changes nothing', () => {
    expect(assignAnnotKey(keys(), 'ocr', 'o')).toEqual(keys())
  })

  it('keys stay unique after any assignment', () => {
    for (const row of annotToolRows) {
      for (const key of annotKeyChoices) {
        const values = Object.values(assignAnnotKey(keys(), row.tool, key))
        expect(new Set(values).size).toBe(values.length)
      }
    }
  })
})

describe('annotation key choices', () => {
  it('offers 35 keys and never c, the fixed colour-pick key', () => {
    expect(annotKeyChoices).toHaveLength(35)
    expect(annotKeyChoices).not.toContain('c')
  })

  it('lists the thirteen tools, drawing tools first', () => {
    expect(annotToolRows.map((row) => row.tool)).toEqual([
      'rect', 'ellipse', 'line', 'arrow', 'pen', 'mosaic', 'text', 'counter', 'highlight', 'pin', 'ocr', 'translate', 'long',
    ])
  })
})
