// Clock texts of the player: 0:07, 12:30, 1:02:05, with tenths 1:05.3.
const two = (n: number) => String(n).padStart(2, '0')

export function formatClock(seconds: number, tenths = false): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = Math.floor(s % 60)
  const tail = tenths ? `.${Math.floor((s % 1) * 10)}` : ''
  return h > 0 ? `${h}:${two(m)}:${two(sec)}${tail}` : `${m}:${two(sec)}${tail}`
}
