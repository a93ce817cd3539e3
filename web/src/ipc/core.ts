// The two primitives every view uses to reach the core: a named command and a named
// event. The wire itself is in transport.ts.

import type { CommandName, CoreEventName, JsonCommandName, RawCommandName } from './names'
import {
  sendCommand,
  sendRawCommand,
  subscribeCoreEvent,
  type CoreEventHandler,
  type RawBody,
  type RawHeaders,
} from './transport'

const RAW_COMMANDS: ReadonlySet<string> = new Set<RawCommandName>([
  'shot_output',
  'shot_ocr',
  'shot_pin',
  'shot_translate',
  'frame_output',
  'video_frame',
  'ocr_image',
])

function isRawBody(value: unknown): value is RawBody {
  return (
    value instanceof Uint8Array ||
    value instanceof ArrayBuffer ||
    (typeof Blob !== 'undefined' && value instanceof Blob)
  )
}

// Resolves with the core's reply and rejects with its error value (a text or an
// object, see errors.ts). A command without arguments sends an empty object.
export function invokeCommand<T = unknown>(name: JsonCommandName, args?: object): Promise<T>
export function invokeCommand<T = unknown>(
  name: RawCommandName,
  body: RawBody | null | undefined,
  headers?: RawHeaders,
): Promise<T>
export function invokeCommand<T = unknown>(
  name: CommandName,
  argsOrBody?: object | RawBody | null,
  headers?: RawHeaders,
): Promise<T> {
  if (RAW_COMMANDS.has(name) || isRawBody(argsOrBody)) {
    const body = isRawBody(argsOrBody) ? argsOrBody : null
    return sendRawCommand(name, body, headers) as Promise<T>
  }
  return sendCommand(name, argsOrBody ?? {}) as Promise<T>
}

// Resolves once the core delivers the event to this window, with the operation that
// removes the handler again. Handlers of one name run in arrival order.
export function listenEvent<T = unknown>(
  name: CoreEventName,
  handler: CoreEventHandler<T>,
): Promise<() => void> {
  return subscribeCoreEvent(name, handler)
}
