// Colour texts of the overlay's colour picker and the time stamp that names output files.
// The overlay's magnifier and finishing code, and every window that saves a file, call these.

const hex2 = (v: number) => Math.round(v).toString(16).toUpperCase().padStart(2, '0')

export function hexColor(r: number, g: number, b: number): string {
  return `#${hex2(r)}${hex2(g)}${hex2(b)}`
}

function hsl(r: number, g: number, b: number): [number, number, number] {
  const rn = r / 255
  const gn = g / 255
  const bn = b / 255
  const max = Math.max(rn, gn, bn)
  const min = Math.min(rn, gn, bn)
  const l = (max + min) / 2
  if (max === min) return [0, 0, Math.round(l * 100)]
  const d = max - min
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min)
  let h: number
  if (max === rn) h = 60 * ((gn - bn) / d + (gn < bn ? 6 : 0))
  else if (max === gn) h = 60 * ((bn - rn) / d + 2)
  else h = 60 * ((rn - gn) / d + 4)
  return [Math.round(h), Math.round(s * 100), Math.round(l * 100)]
}

export function formatColor(r: number, g: number, b: number, format: string): string {
  if (format === 'rgb') return `rgb(${r}, ${g}, ${b})`
  if (format === 'hsl') {
    const [h, s, l] = hsl(r, g, b)
    return `hsl(${h}, ${s}%, ${l}%)`
  }
  return hexColor(r, g, b)
}

const two = (v: number) => String(v).padStart(2, '0')

export function timeStamp(date: Date = new Date()): string {
  const day = `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`
  const time = `${two(date.getHours())}.${two(date.getMinutes())}.${two(date.getSeconds())}`
  return `${day} ${time}`
}
