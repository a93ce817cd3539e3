// Test support for the OCR card, panel and image window: the English texts, a fake
// core whose recognitions and service calls the test answers one by one, and the
// "snip" image of the last recognition.

import { flushPromises } from '@vue/test-utils'
import { vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, type FakeCore } from '../ipc/fakeCore'
import type { OcrLine } from './layout'

export { CoreFailure }

export function enTexts() {
  return createI18n({
    legacy: false,
    locale: 'en',
    messages: { en } as never,
    missingWarn: false,
    fallbackWarn: false,
  })
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises()
}

// Replaces ResizeObserver (until vi.unstubAllGlobals) with one the test fires by hand:
// each observer created adds its callback to the returned list.
export function stubResizeObserver(): (() => void)[] {
  const callbacks: (() => void)[] = []
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private readonly run: () => void) {
        callbacks.push(() => this.run())
      }
      observe() {}
      disconnect() {}
    },
  )
  return callbacks
}

export interface Recognition {
  body: Uint8Array
  // Whether the page handed the host a file-backed body (which the host cannot read).
  sentBlob: boolean
  answer(lines: unknown): Promise<void>
  fail(error: unknown): Promise<void>
}

export interface OcrCore extends FakeCore {
  // Every ocr_image request, answered when the test says so.
  recognitions: Recognition[]
  // Addresses of the "snip" scheme the page fetched.
  snipFetches: string[]
  // Service calls by path, in order.
  api(path?: string): Record<string, unknown>[]
  // Answer a service path; a CoreFailure rejects it.
  answerApi(path: string, reply: unknown | ((body: unknown) => unknown)): void
}

export const SNIP_IMAGE = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3])

export function installOcrCore(): OcrCore {
  const core = installFakeCore()
  const fakeFetch = globalThis.fetch
  const recognitions: Recognition[] = []
  const snipFetches: string[] = []
  const apiAnswers = new Map<string, unknown | ((body: unknown) => unknown)>()

  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      if (url.startsWith('snip://')) {
        snipFetches.push(url)
        return new Response(new Blob([SNIP_IMAGE]))
      }
      if (url.endsWith('/ocr_image')) {
        const body = new Uint8Array(await new Response(init?.body ?? null).arrayBuffer())
        return new Promise<Response>((resolve) => {
          const settle = async (envelope: unknown) => {
            resolve(new Response(JSON.stringify(envelope)))
            await flush()
          }
          recognitions.push({
            body,
            sentBlob: init?.body instanceof Blob,
            answer: (lines) => settle({ ok: true, value: lines }),
            fail: (error) => settle({ ok: false, error }),
          })
        })
      }
      return fakeFetch(url, init as RequestInit)
    }),
  )

  core.answer('api_call', (args: Record<string, unknown>) => {
    const reply = apiAnswers.get(String(args.path))
    return typeof reply === 'function' ? (reply as (body: unknown) => unknown)(args.body) : (reply ?? null)
  })
  core.answer('get_settings', { settings: testSettings(), shortcutErrors: [] })
  core.answer('platform_info', { os: 'linux', osVersion: '12', keyStyle: 'pc', capabilities: { localTranslate: false } })
  core.answer('account_get', { signedIn: true, member: null, refreshedAt: 1 })

  return Object.assign(core, {
    recognitions,
    snipFetches,
    api: (path?: string) =>
      core
        .commands()
        .filter((c) => c.cmd === 'api_call' && (path === undefined || c.args.path === path))
        .map((c) => c.args),
    answerApi: (path: string, reply: unknown) => {
      apiAnswers.set(path, reply)
    },
  })
}

export function testSettings(change: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    uiLang: 'en',
    translate: 'cloud',
    sourceLang: 'en',
    targetLang: 'zh-Hans',
    mergeLines: true,
    shortcuts: { capture: 'Alt+T' },
    ...change,
  }
}

// A full-width line of body text in row `n`.
export const line = (text: string, n: number, w = 0.9): OcrLine => ({ text, x: 0.05, y: 0.05 + n * 0.06, w, h: 0.04 })

// Three paragraphs: two lines, one short line ending a sentence, then two lines.
export const threeParagraphs: OcrLine[] = [
  line('The quick brown', 0),
  line('fox jumps.', 1),
  line('A second one.', 3),
  line('Third paragraph', 5),
  line('ends here', 6),
]
