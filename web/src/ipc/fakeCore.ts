// A stand-in for the native host in tests: it answers the script message handler "kr"
// and the raw-body fetches the way the host does, and records what the page sent.

import { vi } from 'vitest'

export interface Posted {
  cmd?: string
  host?: string
  args: Record<string, unknown>
}

export interface RawSent {
  url: string
  method: string
  headers: Record<string, string>
  body: Uint8Array
}

type Answer = (args: Record<string, unknown>) => unknown

export class CoreFailure {
  constructor(readonly error: unknown) {}
}

export interface FakeCore {
  posted: Posted[]
  raw: RawSent[]
  // Answer a command or host operation; returning a CoreFailure rejects it.
  answer(name: string, reply: Answer | unknown): void
  // Keep a command or host operation unanswered until the returned function is called.
  hold(name: string): (value?: unknown) => void
  commands(): Posted[]
  hostCalls(op?: string): Posted[]
}

export function installFakeCore(): FakeCore {
  const answers = new Map<string, Answer>()
  const held = new Map<string, Promise<unknown>>()
  const posted: Posted[] = []
  const raw: RawSent[] = []

  const reply = async (name: string, args: Record<string, unknown>) => {
    const wait = held.get(name)
    if (wait) await wait
    const answer = answers.get(name)
    const value = answer ? answer(args) : null
    if (value instanceof CoreFailure) return { ok: false, error: value.error }
    return { ok: true, value }
  }

  const postMessage = vi.fn(async (message: Posted) => {
    posted.push(message)
    return reply(message.cmd ?? message.host ?? '', message.args)
  })
  window.webkit = { messageHandlers: { kr: { postMessage } } }

  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const body = new Uint8Array(await new Response(init.body ?? null).arrayBuffer())
      const headers = { ...(init.headers as Record<string, string>) }
      raw.push({ url, method: init.method ?? 'GET', headers, body })
      const name = url.replace('kr-ipc://localhost/', '')
      const envelope = body.length === 0 ? { ok: false, error: 'no image' } : await reply(name, {})
      return new Response(JSON.stringify(envelope))
    }),
  )

  return {
    posted,
    raw,
    answer(name, value) {
      answers.set(name, typeof value === 'function' ? (value as Answer) : () => value)
    },
    hold(name) {
      let release: (value?: unknown) => void = () => undefined
      held.set(
        name,
        new Promise((resolve) => {
          release = resolve
        }),
      )
      return (value) => {
        held.delete(name)
        release(value)
      }
    },
    commands: () => posted.filter((message) => message.cmd !== undefined),
    hostCalls: (op) =>
      posted.filter((message) => message.host !== undefined && (op === undefined || message.host === op)),
  }
}

// Let every pending promise callback run.
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0))
}
