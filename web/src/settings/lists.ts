// Small pure helpers of the settings pages: lists typed into text areas, JPG qualities
// and the camera option lists.

import { camKeyBlue, camKeyGreen } from '../snip/record/camLook'

// Names typed one per line, or separated by commas (also full-width ones).
export function splitNames(text: string): string[] {
  return text
    .split(/[\n\r,，]/)
    .map((name) => name.trim())
    .filter((name) => name !== '')
}

export const jpgQualities = [60, 70, 80, 90, 100] as const

// The quality list, with a stored value that is none of its entries (the core keeps
// 50 to 100) added in order, so the list never shows a blank.
export function jpgQualityOptions(stored: number): number[] {
  const list: number[] = [...jpgQualities]
  if (Number.isFinite(stored) && !list.includes(stored)) list.push(stored)
  return list.sort((a, b) => a - b)
}

export const cameraSizes = { s: 140, m: 200, l: 280, xl: 380 } as const
export const keyStrengths = { weak: 0.25, mid: 0.5, strong: 0.75 } as const
export const CUSTOM_KEY_START = '#ffffff'

export type SizeEntry = { size: number; name: string | null }

// The four sizes, plus the current size as its own entry when it is 1pt or more away
// from each of them (a size set by scrolling on the camera bubble).
export function cameraSizeEntries(current: number | undefined): SizeEntry[] {
  const entries: SizeEntry[] = Object.entries(cameraSizes).map(([name, size]) => ({ name, size }))
  const size = typeof current === 'number' && Number.isFinite(current) ? current : 200
  if (entries.every((entry) => Math.abs(entry.size - size) >= 1)) entries.push({ name: null, size })
  return entries.sort((a, b) => a.size - b.size)
}

// The size entry that shows the current size.
export function cameraSizeValue(current: number | undefined): number {
  const size = typeof current === 'number' && Number.isFinite(current) ? current : 200
  return cameraSizeEntries(size).find((entry) => Math.abs(entry.size - size) < 1)?.size ?? size
}

export type KeyMode = 'off' | 'green' | 'blue' | 'custom'

export function keyMode(key: boolean, color: string): KeyMode {
  if (!key) return 'off'
  if (color === camKeyGreen) return 'green'
  if (color === camKeyBlue) return 'blue'
  return 'custom'
}

// What choosing a mode saves in the camera look.
export function keyModeChange(mode: KeyMode, color: string): { key: boolean; keyColor?: string } {
  switch (mode) {
    case 'off':
      return { key: false }
    case 'green':
      return { key: true, keyColor: camKeyGreen }
    case 'blue':
      return { key: true, keyColor: camKeyBlue }
    case 'custom':
      return { key: true, keyColor: color === camKeyGreen || color === camKeyBlue ? CUSTOM_KEY_START : color }
  }
}

// A preset side typed into a field: a whole number of pixels, or null when it is no
// number or outside 16 to 10000.
export function presetSide(text: string): number | null {
  if (text.trim() === '') return null
  const value = Math.round(Number(text))
  if (!Number.isFinite(value) || value < 16 || value > 10000) return null
  return value
}

export const MAX_PRESETS = 8
