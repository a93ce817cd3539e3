// Test stand-in for 2D canvas contexts, which happy-dom does not have: every canvas gets
// a context that records its calls and property writes in order, so a test can check
// what was drawn. `toBlob` answers a PNG-typed blob whose bytes name the canvas size.

import { vi } from 'vitest'

export type Op = [string, ...unknown[]]

export interface FakeContext {
  canvas: HTMLCanvasElement
  ops: Op[]
  // Property values as last written (font, fillStyle, ...).
  state: Record<string, unknown>
}

export interface FakeCanvases {
  // Every context handed out, in creation order.
  contexts: FakeContext[]
  contextOf(canvas: HTMLCanvasElement): FakeContext | undefined
  // Pixel answered by getImageData, by default opaque black.
  pixel: [number, number, number, number]
  // When set, toBlob answers null (an encoder that refuses).
  failEncode: boolean
}

// Contexts cached by the code under test outlive one test; they read the newest fake.
let current: FakeCanvases | null = null
const everContexts: FakeContext[] = []

// Every context made since the test file started, cached ones included.
export const everyContext = (): readonly FakeContext[] => everContexts

export function installFakeCanvas(): FakeCanvases {
  const byCanvas = new Map<HTMLCanvasElement, FakeContext>()
  const fake: FakeCanvases = {
    contexts: [],
    contextOf: (canvas) => byCanvas.get(canvas),
    pixel: [0, 0, 0, 255],
    failEncode: false,
  }
  current = fake

  function make(canvas: HTMLCanvasElement): FakeContext {
    const record: FakeContext = { canvas, ops: [], state: {} }
    const stack: Record<string, unknown>[] = []
    const target = {} as Record<string | symbol, unknown>
    const proxy = new Proxy(target, {
      get(_t, key) {
        if (key === 'canvas') return canvas
        if (key === '__fake') return record
        if (typeof key === 'symbol') return undefined
        if (key === 'measureText') {
          return (text: string) => {
            record.ops.push(['measureText', text])
            const size = Number(/(\d+(?:\.\d+)?)px/.exec(String(record.state.font ?? ''))?.[1] ?? 10)
            return { width: text.length * size * 0.5 }
          }
        }
        if (key === 'getImageData') {
          return (...args: unknown[]) => {
            record.ops.push(['getImageData', ...args])
            return { data: new Uint8ClampedArray((current ?? fake).pixel), width: 1, height: 1 }
          }
        }
        if (key === 'save') return () => (record.ops.push(['save']), stack.push({ ...record.state }))
        if (key === 'restore')
          return () => {
            record.ops.push(['restore'])
            record.state = stack.pop() ?? record.state
          }
        if (key in record.state) return record.state[key]
        return (...args: unknown[]) => {
          record.ops.push([key, ...args])
        }
      },
      set(_t, key, value) {
        if (typeof key === 'string') {
          record.state[key] = value
          record.ops.push([`=${key}`, value])
        }
        return true
      },
    })
    byCanvas.set(canvas, record)
    fake.contexts.push(record)
    everContexts.push(record)
    return Object.assign(record, { proxy }) as FakeContext
  }

  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    const existing = byCanvas.get(this) ?? make(this)
    return (existing as FakeContext & { proxy: unknown }).proxy as never
  } as never)
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (
    this: HTMLCanvasElement,
    callback: BlobCallback,
  ) {
    const canvas = this
    setTimeout(() =>
      callback(fake.failEncode ? null : new Blob([`png ${canvas.width}x${canvas.height}`], { type: 'image/png' })),
    )
  })
  return fake
}

// The value last written to a property, whatever save/restore did afterwards.
export function lastSet(ctx: FakeContext, prop: string): unknown {
  const op = [...ctx.ops].reverse().find((o) => o[0] === `=${prop}`)
  return op ? op[1] : undefined
}

export const opsNamed = (ctx: FakeContext, name: string): Op[] => ctx.ops.filter((op) => op[0] === name)
