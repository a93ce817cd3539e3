// What the scrolling-capture card derives from the core's progress record.

export interface LongUpdate {
  seq: number
  phase: string
  width: number
  height: number
  scale: number
  reason: string | null
  version: number
}

// A record the card can use, or none when the core answered something else (null, a broken object).
export function asLongUpdate(value: unknown): LongUpdate | null {
  if (typeof value !== 'object' || value === null) return null
  const v = value as Record<string, unknown>
  if (typeof v.seq !== 'number' || typeof v.phase !== 'string' || typeof v.version !== 'number') return null
  return {
    seq: v.seq,
    phase: v.phase,
    width: typeof v.width === 'number' ? v.width : 0,
    height: typeof v.height === 'number' ? v.height : 0,
    scale: typeof v.scale === 'number' ? v.scale : 0,
    reason: typeof v.reason === 'string' ? v.reason : null,
    version: v.version,
  }
}

// The image of the record: the running tail or the whole result. The query changes with the version and
// the phase, so every update loads a fresh image.
export function longImagePath(record: LongUpdate | null): { path: string; query: string } | null {
  if (!record || record.version === 0) return null
  const path = record.phase === 'running' ? 'long/preview' : 'long/full'
  return { path, query: `s=${record.seq}-${record.version}-${record.phase}` }
}

export function sizeText(record: LongUpdate | null): string {
  return record && record.width !== 0 ? `${record.width} × ${record.height}` : ''
}

// The catalogue key explaining an early stop; none for a normal end.
export function reasonKey(record: LongUpdate | null): string | null {
  const reason = record?.reason
  if (!reason || reason === 'bottom' || reason === 'user') return null
  return `desktop.long.reason.${reason}`
}
