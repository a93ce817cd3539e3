// The colour and the letter that stand for a member without a picture.

export const avatarPalette = [
  '#e8590c',
  '#d6336c',
  '#ae3ec9',
  '#7048e8',
  '#4263eb',
  '#1c7ed6',
  '#1098ad',
  '#0ca678',
  '#2f9e44',
  '#e67700',
] as const

// FNV-1a over whole code points, so a seed hashes the same whatever its UTF-16 form.
export function avatarColor(seed: unknown): string {
  const text = seed === null || seed === undefined ? '' : String(seed)
  let hash = 2166136261
  for (const char of text) {
    hash ^= char.codePointAt(0) ?? 0
    hash = Math.imul(hash, 16777619) >>> 0
  }
  return avatarPalette[hash % avatarPalette.length]
}

// The first code point, so an emoji stays whole.
export function avatarInitial(name: unknown): string {
  const text = typeof name === 'string' ? name.trim() : ''
  const first = text.codePointAt(0)
  return first === undefined ? '?' : String.fromCodePoint(first).toUpperCase()
}
