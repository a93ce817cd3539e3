// The wire between the pages and the native window host. Everything that knows how a
// call, a raw body, an event or a resource address crosses into the host lives in this
// file, so the host side and the page side change it in one place.
//
// JSON commands and host operations go through the script message handler "kr", whose
// reply is the JSON text of the envelope {ok: true, value} or {ok: false, error} (a text,
// because WebKit's own reply conversion does not keep the order of object members). Raw-body commands are
// POSTs to the private scheme "kr-ipc". Events arrive by the host evaluating
// window.__KR__.emit(name, payload).

export type Envelope = { ok: true; value?: unknown } | { ok: false; error: unknown }

export type RawBody = Uint8Array | ArrayBuffer | Blob

export const RAW_HEADER_NAMES = ['x-action', 'x-box', 'x-stamp'] as const
export type RawHeaderName = (typeof RAW_HEADER_NAMES)[number]
export type RawHeaders = Partial<Record<RawHeaderName, string | null | undefined>>

export interface CoreEvent<T = unknown> {
  event: string
  payload: T
}
export type CoreEventHandler<T = unknown> = (event: CoreEvent<T>) => unknown

interface KrMessageHandler {
  postMessage(message: unknown): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kr?: KrMessageHandler } }
    __KR__?: { emit(name: string, payload?: unknown): void }
  }
}

// Window-host operations; the host checks each against the window's permission set.
export const HostOp = {
  appVersion: 'app|version',
  outerPosition: 'window|outer_position',
  scaleFactor: 'window|scale_factor',
  startDragging: 'window|start_dragging',
  toggleMaximize: 'window|internal_toggle_maximize',
  menuPopup: 'menu|popup',
  eventListen: 'event|listen',
  eventUnlisten: 'event|unlisten',
  dragDrop: 'webview|drag_drop',
  mediaBase: 'media|base',
} as const
export type HostOpName = (typeof HostOp)[keyof typeof HostOp]

// Elements carrying this attribute move the window when pressed directly.
export const DRAG_REGION_ATTR = 'data-kr-drag-region'

// After "webview|drag_drop", file drags on the web view arrive as these core events.
export const FILE_DROP_EVENTS = {
  enter: 'kr://drag-enter',
  over: 'kr://drag-over',
  drop: 'kr://drag-drop',
  leave: 'kr://drag-leave',
} as const

const SNIP_BASE = 'snip://localhost/'
const FILE_BASE = 'kr-file://localhost/'
const RAW_BASE = 'kr-ipc://localhost/'

const NO_BRIDGE = 'core bridge unavailable'
const BAD_REPLY = 'bad reply from the core'

// The resource path travels as one URI component, so "screen/0" becomes screen%2F0.
export function snipUrl(path: string): string {
  return SNIP_BASE + encodeURIComponent(path)
}

export function fileUrl(path: string): string {
  return FILE_BASE + encodeURIComponent(path)
}

// Media for <video> come from the core's loopback server (the web view's media player reads
// no custom scheme); its base is asked for once per page. Images keep using fileUrl.
let mediaBase: Promise<string> | null = null

export function mediaUrl(path: string): Promise<string> {
  if (!mediaBase) {
    mediaBase = callHost(HostOp.mediaBase).then(
      (base) => String(base ?? ''),
      (error: unknown) => {
        mediaBase = null
        throw error
      },
    )
  }
  return mediaBase.then((base) => base + encodeURIComponent(path))
}

// Tests: forget the base asked for.
export function resetMediaBase(): void {
  mediaBase = null
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

// Callers see error values as the core wrote them (a text or an object), never an
// Error wrapper; failures of the bridge itself become plain texts.
function asErrorValue(reason: unknown): unknown {
  if (reason instanceof Error) return reason.message
  return reason ?? 'failed'
}

function settle(raw: unknown): unknown {
  let reply = raw
  if (typeof raw === 'string') {
    try {
      reply = JSON.parse(raw)
    } catch {
      throw BAD_REPLY
    }
  }
  if (isObject(reply) && reply.ok === true) return reply.value ?? null
  if (isObject(reply) && reply.ok === false) throw asErrorValue(reply.error)
  throw BAD_REPLY
}

// Arguments go through JSON first: that is the contract, it drops undefined members,
// and reactive proxies from the views cannot be posted as they are.
function plainJson(value: unknown): unknown {
  return JSON.parse(JSON.stringify(value ?? {}))
}

function post(message: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.kr
  if (!handler) return Promise.reject(NO_BRIDGE)
  let sent: Promise<unknown>
  try {
    sent = Promise.resolve(handler.postMessage(message))
  } catch (error) {
    return Promise.reject(asErrorValue(error))
  }
  return sent.then(settle, (error: unknown) => {
    throw asErrorValue(error)
  })
}

export function sendCommand(name: string, args?: object): Promise<unknown> {
  let plain: unknown
  try {
    plain = plainJson(args)
  } catch (error) {
    return Promise.reject(asErrorValue(error))
  }
  return post({ cmd: name, args: plain })
}

export function callHost(op: HostOpName, args?: object): Promise<unknown> {
  let plain: unknown
  try {
    plain = plainJson(args)
  } catch (error) {
    return Promise.reject(asErrorValue(error))
  }
  return post({ host: op, args: plain })
}

export async function sendRawCommand(
  name: string,
  body: RawBody | null | undefined,
  headers: RawHeaders = {},
): Promise<unknown> {
  const sent: Record<string, string> = {}
  for (const key of RAW_HEADER_NAMES) {
    const value = headers[key]
    if (value !== undefined && value !== null) sent[key] = value
  }
  let response: Response
  try {
    // WebKit crashes reading a file-backed body of a custom-scheme request, so a Blob (a dropped or pasted
    // file among them) always goes as its bytes.
    const bytes = body instanceof Blob ? new Uint8Array(await body.arrayBuffer()) : body
    // An empty body is still sent: the core answers it with "no image".
    response = await fetch(RAW_BASE + name, {
      method: 'POST',
      body: (bytes ?? new Uint8Array(0)) as BodyInit,
      headers: sent,
    })
  } catch (error) {
    throw asErrorValue(error)
  }
  let reply: unknown
  try {
    reply = await response.json()
  } catch {
    throw BAD_REPLY
  }
  return settle(reply)
}

// Event registry. The core sends an event only to windows that listen to it, so the
// first handler of a name subscribes in the host and the last one to go unsubscribes.

interface Registration {
  handler: CoreEventHandler
  active: boolean
}

const registrations = new Map<string, Registration[]>()
const subscriptions = new Map<string, Promise<unknown>>()

function report(name: string, error: unknown): void {
  console.error(`handler of ${name} failed:`, error)
}

function emit(name: string, payload?: unknown): void {
  const list = registrations.get(name)
  if (!list) return
  for (const entry of list.slice()) {
    // A handler removed by an earlier handler of the same event no longer runs.
    if (!entry.active) continue
    try {
      const result = entry.handler({ event: name, payload: payload ?? null })
      if (result instanceof Promise) result.catch((error: unknown) => report(name, error))
    } catch (error) {
      report(name, error)
    }
  }
}

function drop(name: string, entry: Registration, unsubscribe: boolean): void {
  if (!entry.active) return
  entry.active = false
  const list = registrations.get(name)
  if (!list) return
  const at = list.indexOf(entry)
  if (at >= 0) list.splice(at, 1)
  if (list.length > 0) return
  registrations.delete(name)
  subscriptions.delete(name)
  if (unsubscribe) callHost(HostOp.eventUnlisten, { event: name }).catch(() => undefined)
}

export async function subscribeCoreEvent<T = unknown>(
  name: string,
  handler: CoreEventHandler<T>,
): Promise<() => void> {
  const entry: Registration = { handler: handler as CoreEventHandler, active: true }
  let list = registrations.get(name)
  if (!list) {
    list = []
    registrations.set(name, list)
  }
  list.push(entry)
  let subscribed = subscriptions.get(name)
  if (!subscribed) {
    subscribed = callHost(HostOp.eventListen, { event: name })
    subscriptions.set(name, subscribed)
  }
  try {
    await subscribed
  } catch (error) {
    drop(name, entry, false)
    throw error
  }
  return () => drop(name, entry, true)
}

window.__KR__ = { emit }
