// The pin library's derived values: the tiles' time labels, counts and badges.

export interface PinsListItem {
  id: string
  kind: 'image' | 'text' | string
  w: number
  h: number
  scale: number
  at: number
  text?: string | null
  html?: string | null
  open: boolean
  through: boolean
}

const two = (n: number) => String(n).padStart(2, '0')

// Today: the local time only; any other day: month/day and the time.
export function timeLabel(at: number, now: number = Date.now()): string {
  const d = new Date(at)
  const today = new Date(now)
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`
  const sameDay =
    d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate()
  return sameDay ? time : `${d.getMonth() + 1}/${d.getDate()} ${time}`
}

export type Badge = 'through' | 'open' | null

// Click-through wins over pinned.
export function badgeOf(item: PinsListItem): Badge {
  if (item.through) return 'through'
  return item.open ? 'open' : null
}

export interface Counts {
  total: number
  open: number
  through: number
}

export function countsOf(list: readonly PinsListItem[]): Counts {
  return {
    total: list.length,
    open: list.filter((item) => item.open).length,
    through: list.filter((item) => item.through).length,
  }
}

// Which header buttons apply.
export function headerButtons(c: Counts): { throughOff: boolean; closeAll: boolean; clear: boolean } {
  return { throughOff: c.through > 0, closeAll: c.open > 0, clear: c.total > c.open }
}
