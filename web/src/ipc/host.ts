// The few services the pages take from the window host itself rather than from the
// core: the application version, the own window's position and scale, a native context
// menu, file drops on the web view and drag regions.

import type { Point } from './records'
import {
  callHost,
  DRAG_REGION_ATTR,
  FILE_DROP_EVENTS,
  HostOp,
  subscribeCoreEvent,
} from './transport'

export function appVersion(): Promise<string> {
  return callHost(HostOp.appVersion).then((value) => String(value ?? ''))
}

// In physical pixels of the screen, like the pointer positions of the window system.
export function windowOuterPosition(): Promise<Point> {
  return callHost(HostOp.outerPosition).then((value) => toPoint(value))
}

export function windowScaleFactor(): Promise<number> {
  return callHost(HostOp.scaleFactor).then((value) => {
    const scale = Number(value)
    return Number.isFinite(scale) && scale > 0 ? scale : 1
  })
}

// Context menu -------------------------------------------------------------------

export type MenuEntry =
  | { kind: 'item'; text: string; accelerator?: string; enabled?: boolean; run: () => void }
  | { kind: 'check'; text: string; checked: boolean; enabled?: boolean; run: () => void }
  | { kind: 'submenu'; text: string; enabled?: boolean; items: MenuEntry[] }
  | { kind: 'separator' }

interface SentMenuItem {
  type: MenuEntry['kind']
  id?: string
  text?: string
  accelerator?: string
  enabled?: boolean
  checked?: boolean
  items?: SentMenuItem[]
}

// The host gets plain items with ids and answers the id of the chosen one (or null);
// the page then runs that item's operation itself.
export async function popupMenu(entries: MenuEntry[]): Promise<void> {
  const actions = new Map<string, () => void>()
  const describe = (list: MenuEntry[]): SentMenuItem[] =>
    list.map((entry) => {
      switch (entry.kind) {
        case 'separator':
          return { type: 'separator' }
        case 'submenu':
          return {
            type: 'submenu',
            text: entry.text,
            enabled: entry.enabled ?? true,
            items: describe(entry.items),
          }
        case 'check': {
          const id = String(actions.size + 1)
          actions.set(id, entry.run)
          return {
            type: 'check',
            id,
            text: entry.text,
            checked: entry.checked,
            enabled: entry.enabled ?? true,
          }
        }
        case 'item': {
          const id = String(actions.size + 1)
          actions.set(id, entry.run)
          const item: SentMenuItem = { type: 'item', id, text: entry.text, enabled: entry.enabled ?? true }
          if (entry.accelerator) item.accelerator = entry.accelerator
          return item
        }
      }
    })
  const chosen = await callHost(HostOp.menuPopup, { items: describe(entries) })
  if (chosen === null || chosen === undefined) return
  actions.get(String(chosen))?.()
}

// File drops ---------------------------------------------------------------------

export type FileDropEvent =
  | { type: 'enter'; paths: string[]; position: Point }
  | { type: 'over'; position: Point }
  | { type: 'drop'; paths: string[]; position: Point }
  | { type: 'leave' }

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

function toPoint(value: unknown): Point {
  const x = isObject(value) ? Number(value.x) : NaN
  const y = isObject(value) ? Number(value.y) : NaN
  return { x: Number.isFinite(x) ? x : 0, y: Number.isFinite(y) ? y : 0 }
}

function toPaths(value: unknown): string[] {
  if (!isObject(value) || !Array.isArray(value.paths)) return []
  return value.paths.filter((path): path is string => typeof path === 'string')
}

function toDropEvent(type: keyof typeof FILE_DROP_EVENTS, payload: unknown): FileDropEvent {
  const position = toPoint(isObject(payload) ? payload.position : undefined)
  switch (type) {
    case 'enter':
      return { type, paths: toPaths(payload), position }
    case 'drop':
      return { type, paths: toPaths(payload), position }
    case 'over':
      return { type, position }
    case 'leave':
      return { type }
  }
}

let dropsRouted: Promise<unknown> | null = null

// Resolves with one operation that removes all four subscriptions.
export async function listenFileDrop(handler: (event: FileDropEvent) => void): Promise<() => void> {
  if (!dropsRouted) {
    dropsRouted = callHost(HostOp.dragDrop).catch((error: unknown) => {
      dropsRouted = null
      throw error
    })
  }
  await dropsRouted
  const types = Object.keys(FILE_DROP_EVENTS) as (keyof typeof FILE_DROP_EVENTS)[]
  const results = await Promise.allSettled(
    types.map((type) =>
      subscribeCoreEvent(FILE_DROP_EVENTS[type], (event) => handler(toDropEvent(type, event.payload))),
    ),
  )
  const removers = results.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []))
  const failed = results.find((result) => result.status === 'rejected')
  if (failed) {
    removers.forEach((remove) => remove())
    throw failed.reason
  }
  return () => removers.forEach((remove) => remove())
}

// Drag regions -------------------------------------------------------------------

// A left press directly on a marked element moves the window; controls inside it are
// other targets and never start a move. The second press of a double click maximises
// or restores instead.
export function installDragRegions(root: Document = document): () => void {
  const onMouseDown = (event: MouseEvent): void => {
    if (event.button !== 0) return
    const target = event.target
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTR)) return
    const op = event.detail === 2 ? HostOp.toggleMaximize : HostOp.startDragging
    callHost(op).catch(() => undefined)
  }
  root.addEventListener('mousedown', onMouseDown)
  return () => root.removeEventListener('mousedown', onMouseDown)
}
